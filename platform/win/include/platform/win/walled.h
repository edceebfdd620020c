#pragma once
#ifndef _WIN32
#error "platform/win/walled.h is Windows-only"
#endif
// Caller identity on Windows. A caller is known by the token of the pipe's
// client, read by impersonating it; objects carry security descriptors
// written as SDDL text. Each read from the system fills plain data
// (ClientIdentity, an object's SDDL text), and the decisions are made on
// that data.
//
// The second half works on Windows types: token information buffers, SIDs,
// and the reading of a token into a ClientIdentity. The reading is split
// from the system calls that fetch the data, so what a token says can be
// given as data where the system cannot make such a token (a low integrity
// level, a restricted token, an app container).

// Asio, through the contract header, brings in winsock2.h, which must come
// before windows.h.
#include "platform/rules/walled.h"
#include "platform/walled.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::walled {

/// The SID of LocalService, the account the approval window runs as.
inline constexpr std::string_view kLocalServiceSid = "S-1-5-19";

/// The SID text of the broker service's own account: the per-service SID of
/// the service "MirelotBroker", which the system derives from the service's
/// name alone. The client checks that the service pipe's owner is this SID.
inline constexpr std::string_view kBrokerServiceSid = "S-1-5-80-4052287146-3033079126-3585959872-495165128-3931917779";

/// The user SID of this process's token, as text.
Result<std::string> process_user_sid();

/// The names of every privilege in this process's token, in token order,
/// enabled or not.
Result<std::vector<std::string>> token_privileges();

/// The identity of the client of the connected pipe server `pipe`: its
/// token, read while impersonating it on the calling thread. A failed return
/// to the process's own identity ends the process at once: nothing may run
/// on a thread that still acts as someone else.
Result<ClientIdentity> pipe_client_identity(local::Stream& pipe);

/// The SID text of the owner of the pipe open at `pipe` (either end): on the
/// client side, the account that made the pipe.
Result<std::string> pipe_owner_sid(local::Stream& pipe);

/// A new pipe server instance `name` (e.g. "\\.\pipe\mirelot-broker"):
/// duplex, overlapped, byte mode, remote clients rejected, 255 instances,
/// buffers of 64 KiB each way. Its security descriptor is made from `sddl`;
/// none gives the default security of this process. With `first_instance`,
/// the creation fails when a pipe of that name exists already, made by
/// anyone. The instance waits for a client on `executor`.
Result<local::Stream> create_pipe(const asio::any_io_executor& executor, std::string_view name,
                                  std::optional<std::string_view> sddl, bool first_instance);

/// Creates the folder `path` with the security descriptor made from `sddl`.
/// Fails when something is already there or the parent is missing; no
/// parent is created.
Result<void> create_dir_with_sddl(const Path& path, std::string_view sddl);

/// The object at `path` itself, never what a reparse point leads to.
Result<ObjectSecurity> object_security(const Path& path);

/// `is_closed` for the object at `path`; an error when it cannot be read.
Result<bool> is_closed(const Path& path, std::string_view allowed_sid, bool require_protected);

// ---------------------------------------------------------------------------
// Windows types.

/// One piece of token information as GetTokenInformation fills it: zeroed,
/// aligned to 8 bytes, its size rounded up to whole 8-byte units.
class TokenBuffer {
 public:
  TokenBuffer() = default;
  explicit TokenBuffer(std::size_t size) : words_((size + 7) / 8), size_(size) {}

  void* data() { return words_.data(); }
  const void* data() const { return words_.data(); }
  /// The size GetTokenInformation asked for.
  std::size_t size() const { return size_; }
  template <class T>
  const T& as() const {
    return *static_cast<const T*>(data());
  }

 private:
  std::vector<std::uint64_t> words_;
  std::size_t size_ = 0;
};

/// The information `kind` of `token`, which must be open for TOKEN_QUERY.
Result<TokenBuffer> token_information(HANDLE token, TOKEN_INFORMATION_CLASS kind);

/// The string form of `sid` ("S-1-5-21-..."), as UTF-8.
Result<std::string> sid_to_string(PSID sid);

/// What a ClientIdentity is read from: the token's information by kind, and
/// whether the token is restricted. Over a real token in
/// `pipe_client_identity`; tests give data instead.
struct TokenSource {
  std::function<Result<TokenBuffer>(TOKEN_INFORMATION_CLASS)> information;
  std::function<bool()> restricted;
};

/// The identity a token describes: its user SID as text, the last
/// sub-authority of its integrity label, its session, whether it is
/// restricted and whether it belongs to an app container. Any piece that
/// cannot be read fails the whole reading.
Result<ClientIdentity> identity_of_token(const TokenSource& token);

/// A TokenSource over the open `token`.
TokenSource token_source(HANDLE token);

/// The names of the privileges in `privileges` (a TOKEN_PRIVILEGES), in
/// order, whatever their attributes (enabled, disabled, removed): each LUID
/// looked up on this computer. One that cannot be looked up fails the whole
/// list.
Result<std::vector<std::string>> privilege_names(const TOKEN_PRIVILEGES& privileges);

}  // namespace platform::walled
