#pragma once
// FIFOs under a file's name, for the tests that check a reader never waits on
// one.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <utility>
#include <vector>

namespace testing_support {

/// Makes a FIFO at `path` (mode 0600); false when it cannot.
inline bool make_fifo(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

/// Calls `f` on a thread of its own and gives its result. When `f` has not
/// returned within `limit`, the test fails and each of `fifos` is opened for
/// writing and closed again until `f` returns: a reader blocked on one of them
/// then sees the end of its input, so a fault shows as a failure instead of a
/// test that never ends.
template <class F>
auto call_without_hanging(F f, const std::vector<std::filesystem::path>& fifos,
                          std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto result = std::async(std::launch::async, std::move(f));
  if (result.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "blocked on a FIFO";
    while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      for (const auto& fifo : fifos) {
        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    }
  }
  return result.get();
}

}  // namespace testing_support
