#include "service/window.h"

#include <optional>
#include <string>

#include "bridge/broker/sessions.h"
#include "service/answers.h"
#include "service/questions.h"
#include "service/host_state.h"
#include "service/random_id.h"

namespace host {

namespace {

/// Whether a question waits that needs the window on its own desktop.
bool needs_own_desktop(const Approvals& approvals) {
  if (!approvals.questions.empty()) return true;
  for (const auto& [grouped, candidate] : approvals.pairings) {
    if (!approvals.declined.contains(trust_key(grouped))) return true;
  }
  for (const auto& ask : approvals.foreign_asks) {
    if (ask.marked) return true;
  }
  return false;
}

// Records a launch at `now` and has the launcher start the window. The
// reason when the launch failed for good: `give_up` is then set. A launcher
// still busy with an earlier launch takes the launch back, to be tried
// again.
std::optional<std::string> launch_window(HostState& host, const Person& person, Approvals& approvals,
                                         std::uint64_t now, bool own, std::uint32_t flags) {
  approvals.launch_times.push_back(now);
  approvals.window = WindowState{WindowState::Launching{now}};
  approvals.own_desktop = own;
  approvals.always_own_desktop = (flags & kOwnDesktopFlag) != 0;

  std::expected<void, platform::IoError> launched;
  if (auto nonce = random_hex_id(*person.random)) {
    {
      std::lock_guard lock(host.launches_mutex);
      std::erase_if(host.launches, [&](const auto& entry) { return entry.second == person.sid; });
      host.launches.emplace(*nonce, person.sid);
    }
    const std::uint32_t options = (own ? kOwnDesktopFlag : 0) | (flags & (kAssistiveWindowFlag | kAssistiveInputFlag));
    launched = (*host.window_client.launcher)(person.sid, *approvals.session, *nonce, options);
  } else {
    launched = std::unexpected(nonce.error());
  }
  if (launched) {
    approvals.last_launch_accepted = true;
    return std::nullopt;
  }
  approvals.window = WindowState{};
  if (launched.error().code == static_cast<int>(::host::kLaunchAlreadyRunning)) {
    approvals.launch_times.pop_back();
    return std::nullopt;
  }
  approvals.last_launch_accepted = false;
  approvals.give_up = true;
  return "the launch failed: " + launched.error().message;
}

// The line to tell for `line`: none when it was the last told, in the same
// session, so that a cause is told once however often launching stops on it.
std::optional<std::string> first_telling(Approvals& approvals, std::string line) {
  const ToldGiveUp told{std::move(line), *approvals.session};
  if (approvals.told == told) return std::nullopt;
  approvals.told = told;
  return told.line;
}

}  // namespace

void ensure_window(HostState& host, const Person& person) {
  // The console line, without the program's name, when the person is to be
  // told why no window comes.
  std::optional<std::string> tell;
  {
    auto approvals = person.approvals->lock();
    const std::uint64_t now = person.steady->now_ms();
    if (approvals->told && approvals->told->session != approvals->session) approvals->told.reset();

    if (const auto* launching = std::get_if<WindowState::Launching>(&approvals->window.value)) {
      const std::uint64_t elapsed = now > launching->since_ms ? now - launching->since_ms : 0;
      if (elapsed <= kPendingLaunchMs) return;
      approvals->window = WindowState{};
    }
    if (!std::holds_alternative<WindowState::None>(approvals->window.value) || approvals->give_up) return;

    const std::uint32_t flags = host.window_client.policy_flags ? host.window_client.policy_flags() : kOwnDesktopFlag;
    const bool policy_own = (flags & kOwnDesktopFlag) != 0;
    bool own = true;
    if (!needs_own_desktop(*approvals)) {
      if (!next_question(person, *approvals, policy_own, policy_own)) return;
      own = policy_own;
    }
    if (!approvals->session) return;
    if (*approvals->session == 0) {
      // Session 0 stands for a person in no login session, where the
      // launcher starts no window: nothing is launched, and what waits
      // keeps waiting until a connection from a login session records it.
      tell = first_telling(*approvals, "no approval window for uid " + person.sid +
                                           ": it has no login session; messages that need the person's approval "
                                           "wait until it has one");
    } else {
      std::optional<std::string> failed;
      auto& times = approvals->launch_times;
      while (!times.empty() && now > times.front() && now - times.front() > kLaunchWindowMs) times.pop_front();
      if (times.size() >= kLaunchesPerWindow) {
        approvals->give_up = true;
        // The launcher answers as soon as a launch is under way, so a window
        // program that is missing or cannot reach the display shows only as
        // windows that never connect. When none of these launches brought
        // one, the control app is told, as for a launcher that failed at
        // once; windows that came and were closed leave no notice, and a
        // refused newest launch was told with its own cause.
        const auto connected = approvals->window_connected_ms;
        if (approvals->last_launch_accepted && (!connected || *connected < times.front())) {
          failed = std::to_string(times.size()) + " launches within a minute brought no window";
        }
      } else {
        failed = launch_window(host, person, *approvals, now, own, flags);
      }
      if (failed) {
        tell = first_telling(*approvals, "gave up starting the approval window for uid " + person.sid + ": " + *failed);
      }
    }
  }
  if (!tell) return;
  bridge::broker::note_approval_window_failed(*person.broker);
  if (host.window_client.console) host.window_client.console("mirelot_broker: " + *tell + "\n");
}

void window_connected(Approvals& approvals, std::uint64_t now) {
  approvals.window = WindowState{WindowState::Connected{}};
  approvals.window_connected_ms = now;
  approvals.told.reset();
}

}  // namespace host
