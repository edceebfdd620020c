#pragma once
// What the caller rules of platform/walled.h are given on Windows: nothing.
// A person is an account of a person's shape, and a caller's session is its
// token's, so neither rule has anything to set.

namespace platform::walled {

/// Who counts as a person: every account of a person's shape.
struct PersonRule {
  bool operator==(const PersonRule&) const = default;
};

/// Where a caller's login session is read: from its token, so nowhere else.
struct LoginRecords {};

}  // namespace platform::walled
