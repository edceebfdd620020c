#pragma once
// Who is at the other end of a local connection, and who counts as a person.
//
// A caller is known by what the system recorded for its connection, never by
// anything it says, and named by its account: one opaque text, the same for
// every connection of that account. Who counts as a person and where a
// caller's login session is read are each system's own (`PersonRule`,
// `LoginRecords`: platform/walled_types.h of that system); shared code only
// holds them and hands them back here.
//
// Each system's own vocabulary (platform/posix/walled.h,
// platform/win/walled.h) is seen by that system's build only. The text rules
// these decisions are made with are in platform/rules/walled.h.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/io_error.h"
#include "platform/local_stream.h"
// PersonRule and LoginRecords, as the system being built has them.
#include "platform/walled_types.h"

namespace platform::walled {

using Path = std::filesystem::path;
template <class T>
using Result = std::expected<T, IoError>;

/// The integrity level every caller gets on a system without integrity
/// levels (Linux): the system level, so rules written for integrity levels
/// let every caller through and the account rules decide alone.
inline constexpr std::uint32_t kNoIntegrityLevels = 0x4000;

/// Who a connection's client is, read from the system at the time of the
/// call; every decision about the caller is made on this data.
struct ClientIdentity {
  /// The caller's account as one opaque text: the person's identifier and
  /// the name of the person's folder.
  std::string sid;
  /// On Linux always kNoIntegrityLevels (see there); on Windows the last
  /// sub-authority of the token's integrity label (0x2000 medium, 0x3000
  /// high, 0x4000 system).
  std::uint32_t integrity = kNoIntegrityLevels;
  /// The client's login session (as the system numbers them), or 0 when it
  /// has none.
  std::uint32_t session = 0;
  /// Always false on a system without restricted tokens and app containers
  /// (Linux).
  bool restricted = false;
  bool app_container = false;

  bool operator==(const ClientIdentity&) const = default;
};

/// The identity of the peer of the connection `stream` (either end: a
/// server learns its client, a client learns the process that made the
/// listening endpoint), its login session read from `records`.
Result<ClientIdentity> client_identity(local::Stream& stream, const LoginRecords& records = {});

/// The account of the client of the connection `stream` as the system tells
/// it at accept, before the client has written a byte, as `client_identity`
/// would name it: on Linux from the socket's credentials; none on Windows,
/// where a pipe's client is known only once it has written. An error when
/// the system tells it and it could not be read.
Result<std::optional<std::string>> account_at_accept(local::Stream& stream);

/// The session the approval window's connection counts in, when it serves
/// the person `person_sid`: on Linux the person's login session that the
/// window's process was placed in (0 when `person_sid` names no account
/// there), read from `records`; on Windows the session of the caller's
/// token, `caller.session`.
std::uint32_t window_session(local::Stream& stream, const ClientIdentity& caller, std::string_view person_sid,
                             const LoginRecords& records);

/// Whether the listening end of the connection `stream` was made by the
/// account named `account`: on Linux an account name, the peer's account;
/// on Windows a SID text equal, byte for byte, to the pipe's owner. False
/// when either cannot be told.
bool made_by_account(local::Stream& stream, std::string_view account);

/// Whether the caller whose account is `sid` (as `client_identity` names
/// it) is a person by `rule`: on Linux a login account that is none of the
/// service's own; on Windows, where `rule` holds nothing, an account of a
/// person's shape, which no system, service or LocalService account has.
/// Any other text is not a person.
bool is_person(std::string_view sid, const PersonRule& rule);

}  // namespace platform::walled
