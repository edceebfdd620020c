// The calls of the platform interface whose Windows form is not built yet:
// callers' identities and the service's folders (tokens and security
// descriptors), the local connections (named pipes), and the Linux forms of
// starting programs and of the approval window's display access. Each
// fails with kind other, so a program that reaches one stops with a clear
// error instead of doing the wrong thing. The rest of the tree builds and
// its portable tests run meanwhile.

#include <utility>

#include "platform/display_access.h"
#include "platform/launch.h"
#include "platform/service_socket.h"
#include "platform/walled.h"
#include "platform/x11_access.h"

// After the headers above, which bring in Asio and with it winsock2.h.
#include <windows.h>

namespace platform {

namespace {

IoError not_built(std::string_view what) { return io_error(IoKind::Other, std::string(what) + ": not built for Windows yet"); }

template <class T = void>
std::expected<T, IoError> fail(std::string_view what) {
  return std::unexpected(not_built(what));
}

}  // namespace


namespace walled {

std::uint32_t login_session(std::int32_t, std::uint32_t, const LoginRecords&) { return 0; }
std::uint32_t session_scope_of(std::int32_t, std::uint32_t, const LoginRecords&) { return 0; }
std::uint32_t peer_session_scope(local::Stream&, std::uint32_t, const LoginRecords&) { return 0; }
Result<std::uint32_t> peer_uid(local::Stream&) { return fail<std::uint32_t>("read a peer's account"); }
PersonRule login_range(const Path&) { return {}; }
std::string account_sid(const Account& account) { return std::to_string(account.uid); }
Result<Account> find_account(std::string_view) { return fail<Account>("look up an account"); }
Result<Account> find_account_by_uid(std::uint32_t) { return fail<Account>("look up an account"); }
Result<std::uint32_t> find_group(std::string_view) { return fail<std::uint32_t>("look up a group"); }
Result<Privileges> own_privileges() { return fail<Privileges>("read the process's privileges"); }
Result<bool> is_closed(const Path&, std::uint32_t, bool) { return fail<bool>("check a folder's access"); }
Result<void> create_closed_dir(const Path&, std::optional<std::uint32_t>) { return fail("create a closed folder"); }

}  // namespace walled

namespace service_socket {

Result<void> make_root_folder(const Path&, std::uint32_t) { return fail("make the service's folder"); }
Result<Listener> listen_first(const Path&, unsigned, std::optional<std::uint32_t>, int) {
  return fail<Listener>("listen");
}
Result<std::string> request_line(const Path&, std::string_view, std::uint32_t, std::chrono::milliseconds,
                                 std::size_t) {
  return fail<std::string>("send a request to a service");
}

}  // namespace service_socket

namespace launch {

Result<Process> start(const Invocation&) { return fail<Process>("start a program"); }

}  // namespace launch

namespace display_access {

Result<Display> find_session_display(std::uint32_t, const std::filesystem::path&, const std::filesystem::path&) {
  return fail<Display>("find a session's display");
}
std::optional<std::filesystem::path> find_session_cgroup(std::uint32_t, const std::filesystem::path&,
                                                         const std::filesystem::path&) {
  return std::nullopt;
}
Result<void> grant(const Display&, std::uint32_t) { return fail("grant the display"); }
Result<void> revoke(const Display&, std::uint32_t) { return fail("revoke the display"); }
Result<std::vector<AclEntry>> read_acl(const std::filesystem::path&) {
  return fail<std::vector<AclEntry>>("read an access list");
}

}  // namespace display_access

namespace x11_access {

Result<void> add_local_user(const Server&, std::string_view) { return fail("change a display's access list"); }
Result<void> remove_local_user(const Server&, std::string_view) { return fail("change a display's access list"); }
Result<std::vector<std::string>> list_entries(const Server&) {
  return fail<std::vector<std::string>>("read a display's access list");
}

}  // namespace x11_access

}  // namespace platform
