#pragma once
// An operating-system failure as a value: what kind of failure, the OS code
// behind it (0 when none), and a message fit to show a person.

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

enum class IoKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  Interrupted,
  TimedOut,
  UnexpectedEof,
  Other,
};

struct IoError {
  IoKind kind = IoKind::Other;
  int code = 0;  // errno on Linux, the system error code on Windows; 0 for failures that have no OS code
  std::string message;

  /// The display text: the message, with the OS code when there is one.
  std::string text() const;

  bool operator==(const IoError&) const = default;
};

/// An error built from an errno value; `context` (may be empty) is put before
/// the system's description, e.g. "open state.json: No such file or directory".
IoError io_error_from_errno(int err, std::string_view context = {});

/// An error built from the system's own error code, as the system category
/// of std::error_code carries it (errno on Linux, a system error code on
/// Windows): its kind, the code, and the system's message for that code
/// after `context` (may be empty).
IoError io_error_from_system(int code, std::string_view context = {});

/// An error without an OS code.
IoError io_error(IoKind kind, std::string message);

}  // namespace platform
