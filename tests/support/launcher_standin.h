#pragma once
// A scripted launcher for tests of the window start: records every start it
// is asked for (login session, nonce, options) and answers each from a
// script, success when the script has run out.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/io_error.h"
#include "service/host_state.h"

namespace testing_support {

class LauncherStandIn {
 public:
  struct Start {
    std::uint32_t session = 0;
    std::string nonce;
    std::uint32_t flags = 0;
    bool operator==(const Start&) const = default;
  };
  using Answer = std::expected<void, platform::IoError>;

  /// Success.
  static Answer ok() { return {}; }
  /// The launcher is still busy with an earlier launch.
  static Answer busy() {
    return std::unexpected(platform::IoError{platform::IoKind::AlreadyExists,
                                             static_cast<int>(::host::kLaunchAlreadyRunning),
                                             "a launch is already under way"});
  }
  /// Any other failure.
  static Answer failed() {
    return std::unexpected(platform::IoError{platform::IoKind::PermissionDenied, 5, "access denied"});
  }

  /// The next starts are answered with `answers`, in order.
  void script(std::vector<Answer> answers) {
    std::lock_guard lock(state_->mutex);
    for (auto& a : answers) state_->script.push_back(std::move(a));
  }

  /// Every start asked for so far.
  std::vector<Start> starts() const {
    std::lock_guard lock(state_->mutex);
    return state_->starts;
  }

  /// The callable the host keeps as its launcher.
  std::shared_ptr<const host::Launcher> launcher() const {
    auto state = state_;
    return std::make_shared<const host::Launcher>(
        [state](const std::string&, std::uint32_t session, const std::string& nonce, std::uint32_t flags) -> Answer {
          std::lock_guard lock(state->mutex);
          state->starts.push_back(Start{session, nonce, flags});
          if (state->script.empty()) return {};
          Answer a = std::move(state->script.front());
          state->script.pop_front();
          return a;
        });
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::deque<Answer> script;
    std::vector<Start> starts;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace testing_support
