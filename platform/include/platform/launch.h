#pragma once
// Watching other programs for the launcher: the program's own file, a
// started process waited on with or without a time bound, and a wait for a
// process by its id. How a program is started is each system's own
// (platform/posix/launch.h, platform/win/window_token.h).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/handle.h"
#include "platform/io_error.h"

namespace platform::launch {

template <class T>
using Result = std::expected<T, IoError>;

/// The path of the running program's own file.
Result<std::filesystem::path> own_program();

/// A started process. Closing it (dropping the object) never waits: a
/// process that has not been waited for is reaped in the background once it
/// ends, so it leaves no zombie behind.
class Process {
 public:
  Process() = default;
  /// The process `pid`, watched through `watch` (which names it for as long
  /// as it is held, even after it ended).
  Process(std::uint32_t pid, OwnedHandle watch) : pid_(pid), watch_(std::move(watch)) {}
  Process(Process&& other) noexcept
      : pid_(std::exchange(other.pid_, 0)), watch_(std::move(other.watch_)), exit_code_(other.exit_code_) {}
  Process& operator=(Process&& other) noexcept {
    if (this != &other) {
      close();
      pid_ = std::exchange(other.pid_, 0);
      watch_ = std::move(other.watch_);
      exit_code_ = other.exit_code_;
    }
    return *this;
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  std::uint32_t pid() const { return pid_; }

  /// Waits up to `bound` for the process to end. Its exit code when it
  /// ended (128 + the signal's number when a signal ended it); nothing when
  /// the wait did not see it end (it still runs after `bound`, or the wait
  /// itself failed); an error when it ended but its exit code cannot be read.
  /// Once a code has been given, later calls give it again.
  Result<std::optional<std::uint32_t>> wait(std::chrono::milliseconds bound);

  /// Kills the process, and the processes of its process group, and waits
  /// for it to go.
  Result<void> kill();

 private:
  void close();
  // Waits for the process's end and keeps its exit code.
  Result<std::uint32_t> reap();

  std::uint32_t pid_ = 0;
  OwnedHandle watch_;
  std::optional<std::uint32_t> exit_code_;
};

/// Waits, without a time limit, until the process `pid` has ended. Returns
/// at once when `pid` is 0 or names no running process.
void wait_for_pid(std::uint32_t pid);

}  // namespace platform::launch
