// The service's pipes on Windows are made by walled::create_pipe and served
// by local::Acceptor; what is left here is how long an accept loop pauses
// after a failed accept.

#include "platform/service_socket.h"
#include "platform/win/walled.h"

#include "win.h"

namespace platform::service_socket {

std::chrono::milliseconds accept_error_pause(int error) {
  switch (static_cast<DWORD>(error)) {
    // The client went before it was served: only its instance failed, and
    // the next one is waiting already.
    case ERROR_NO_DATA:
    case ERROR_BROKEN_PIPE:
    case ERROR_PIPE_NOT_CONNECTED:
      return std::chrono::milliseconds(0);
    // The next instance could not be made, or something unexpected: the
    // loop tries again after a pause, never spinning.
    default:
      return std::chrono::milliseconds(100);
  }
}

}  // namespace platform::service_socket
