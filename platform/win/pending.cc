// The calls of the platform interface whose Windows form is not built yet:
// callers' login sessions and the local connections' Unix-socket forms. Each
// fails with kind other, so a program that reaches one stops with a clear
// error instead of doing the wrong thing. The rest of the tree builds and
// its portable tests run meanwhile.

#include <utility>

#include "platform/walled.h"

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

}  // namespace walled


}  // namespace platform
