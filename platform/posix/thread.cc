/*
 * Starts a detached thread under a name cut to 15 bytes. A thread the system cannot create comes
 * back as an IoError built from the std::system_error code.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <string>
#include <system_error>
#include <thread>

namespace platform {

std::expected<void, IoError> start_thread(std::string_view name, std::function<void()> body) {
  // Linux keeps 15 bytes of a thread's name.
  std::string short_name(name.substr(0, 15));
  try {
    std::thread thread([short_name = std::move(short_name), body = std::move(body)] {
      pthread_setname_np(pthread_self(), short_name.c_str());
      body();
    });
    // Detached, so nothing waits for the body, and whatever it uses must outlive it.
    thread.detach();
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(io_error_from_errno(e.code().value(), "start a thread"));
  }
}

}  // namespace platform
