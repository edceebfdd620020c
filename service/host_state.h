#pragma once
// The service's shared state: made once per service run and shared by every
// connection on the broker and consent sockets, every person's event task
// and every approval-window launch.
//
// `people` is an async mutex because a person's start runs whole while it is
// held; it is released before anything of a person is locked. `launches` is a
// plain mutex held only for short updates, taken inside a person's
// `Approvals` lock and never across a wait.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "bridge/async/mutex.h"
#include "bridge/async/permits.h"
#include "platform/io_error.h"
#include "platform/local_stream.h"
#include "platform/walled.h"
#include "service/person.h"

namespace host {

/// The launcher's answer when a launch is already under way.
inline constexpr std::uint32_t kLaunchAlreadyRunning = 1056;

/// Starts the approval window for a person: the person's account (for the
/// error's text), login session, the launch's single-use nonce and the
/// packed window options (o in bit 0, a in bit 8, i in bit 16). Success, or
/// the error of the start, whose message is whole as the console shows it;
/// error code 1056 (`host::kLaunchAlreadyRunning`) when the launcher is
/// still busy with an earlier launch: try again later.
using Launcher = std::function<std::expected<void, platform::IoError>(
    const std::string& person, std::uint32_t session, const std::string& nonce, std::uint32_t flags)>;

/// What the approval window must be and how it is started.
struct WindowClient {
  /// The account the window's connection must come from (`mirelot-consent`
  /// by default, a setting).
  std::string account;
  /// That account's identifier (`walled::account_sid`), which the consent
  /// socket's peer must carry; empty when the account does not exist, which
  /// no caller matches, so no window is ever admitted.
  std::string account_sid;
  /// Starts the launcher; shared by every person's launches.
  std::shared_ptr<const Launcher> launcher;
  /// The window options as the policy values stand, read at each call.
  std::function<std::uint32_t()> policy_flags;
  /// The lowest integrity the window's connection may carry: the system
  /// level. Linux has no integrity levels and every caller reads as that
  /// level, so here the account alone decides.
  std::uint32_t integrity = platform::walled::kNoIntegrityLevels;
  /// Where the window's login session is read: the launcher places the
  /// window in the person's session scope.
  platform::walled::LoginRecords login_records;
  /// Where a line for the person at the console goes when launching stops
  /// without a window (beside the control app's notice); empty: nowhere.
  /// On Linux standard error, where no service manager shows why; on
  /// Windows the service manager's records stand for it.
  std::function<void(const std::string&)> console;
  /// Reads who the window's connection comes from; the system's reading
  /// (`walled::client_identity` with `login_records`) when empty.
  std::function<platform::walled::Result<platform::walled::ClientIdentity>(platform::local::Stream&)> identify;
};

/// Broker-socket connections not yet identified, at most.
inline constexpr std::size_t kGreetingPermits = 16;
/// Of those, the most one account may hold, when its account is known at
/// accept: one account's silent connections cannot take every place.
inline constexpr std::size_t kGreetingPermitsPerAccount = 8;

/// The greeting places each account known at accept holds; an account
/// holding none has no entry.
class GreetingShares {
 public:
  /// Counts one more place for `account`: false, counting nothing, when it
  /// holds kGreetingPermitsPerAccount already.
  bool try_take(const std::string& account);
  /// Gives back one place of `account`.
  void give_back(const std::string& account);

 private:
  std::mutex mutex_;
  std::map<std::string, std::size_t> held_;
};

/// What a broker-socket client holds until it is admitted or refused: one of
/// the greeting places and, when its account was known at accept, one of
/// that account's share. Both go back on `release` or destruction.
class Greeting {
 public:
  Greeting(bridge::async::Permit place, std::shared_ptr<GreetingShares> shares, std::string account);
  Greeting(Greeting&&) noexcept = default;
  Greeting& operator=(Greeting&&) = delete;
  ~Greeting() { release(); }

  /// Gives both back now; later calls do nothing.
  void release();

 private:
  bridge::async::Permit place_;
  std::shared_ptr<GreetingShares> shares_;
  std::string account_;
};
/// People one service serves, at most.
inline constexpr std::size_t kMaxPeople = 64;

/// The service's shared state. Its plain fields never change after
/// construction.
struct HostState {
  /// The broker folder, which holds the person folders and service.log.
  const std::filesystem::path broker_folder;
  /// The account the service runs as (`mirelot` by default).
  const std::string service_sid;
  /// This computer's display name.
  const std::string computer_name;
  const WindowClient window_client;
  /// Broker-socket connections that have not yet been identified.
  const bridge::async::Permits greeting{kGreetingPermits};
  /// The places of `greeting` each account known at accept holds.
  const std::shared_ptr<GreetingShares> greeting_shares = std::make_shared<GreetingShares>();
  /// The people this service serves, by person identifier (the uid as
  /// decimal text); an entry stays until the service stops.
  bridge::async::Mutex<std::map<std::string, Person>> people;
  /// Window launches whose window has not connected yet: nonce to person.
  std::mutex launches_mutex;
  std::map<std::string, std::string> launches;

  HostState(std::filesystem::path broker_folder, std::string service_sid, std::string computer_name,
            WindowClient window_client);
  HostState(const HostState&) = delete;
  HostState& operator=(const HostState&) = delete;
};

/// A new shared host state with `greeting` at 16 permits and no people or
/// launches.
std::shared_ptr<HostState> make_host_state(std::filesystem::path broker_folder, std::string service_sid,
                                           std::string computer_name, WindowClient window_client);

}  // namespace host
