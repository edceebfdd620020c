#pragma once
// The service run of mirelot_broker: its self-checks, the two listening
// sockets, the accept loops and the stop.
//
// The broker serves as a system account of its own (`mirelot` by default),
// with no capability and not as root. It listens on `broker.sock` (every
// person's clients; mode 0666, the peer's credentials decide) and on
// `consent.sock` (the approval window; mode 0660 with the window account's
// group, and the peer's uid is checked too) in the run folder. It writes
// four lines to service.log and nothing else: "started as {}, holding {}",
// "listening", "could not take the pipes" and "stopped".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "bridge/async/lanes.h"
#include "platform/registry.h"
#include "platform/walled.h"
#include "service/event_task.h"

namespace host {

/// The service's exit codes.
inline constexpr std::uint32_t kExitStopped = 0;
inline constexpr std::uint32_t kExitNotOwnAccount = 10;
inline constexpr std::uint32_t kExitPrivileged = 11;
inline constexpr std::uint32_t kExitFolders = 12;
inline constexpr std::uint32_t kExitSockets = 13;
inline constexpr std::uint32_t kExitRuntime = 14;

/// Where the service finds its folders, accounts and policy. The defaults
/// are the installed system's; `setup_from_environment` lets a whole-program
/// test put its own paths and accounts in their place.
struct ServiceSetup {
  /// The data root (see `data_root`).
  std::filesystem::path data_root = "/var/lib/mirelot";
  /// Where broker.sock, consent.sock and the launcher's socket lie.
  std::filesystem::path run_dir = "/run/mirelot";
  /// The launcher's socket folder, which only root can write.
  std::filesystem::path launcher_dir = "/run/mirelot-launcher";
  /// The account the broker runs as.
  std::string broker_account = "mirelot";
  /// The account the approval window's connection must come from.
  std::string window_account = "mirelot-consent";
  /// The policy and settings files.
  platform::registry::Files policy;
  /// Where the login range of people is read.
  std::filesystem::path login_defs = "/etc/login.defs";
  /// Where callers' login sessions are read.
  platform::walled::LoginRecords login_records;
  /// The account the launcher runs as.
  std::uint32_t launcher_uid = 0;
  /// How long a broker-socket client has for its first line; also the
  /// window's.
  std::chrono::milliseconds hello_timeout{3000};
  /// The period of each person's event task.
  std::chrono::milliseconds event_tick = kEventTaskTick;

  std::filesystem::path broker_socket() const { return run_dir / "broker.sock"; }
  std::filesystem::path consent_socket() const { return run_dir / "consent.sock"; }
  std::filesystem::path launcher_socket() const { return launcher_dir / "launcher.sock"; }
};

/// The installed defaults, each replaced by its environment variable when
/// that is set: `ProgramData` (the data root is `$ProgramData/Mirelot`),
/// `MIRELOT_RUN_DIR`, `MIRELOT_LAUNCHER_DIR`, `MIRELOT_BROKER_ACCOUNT`,
/// `MIRELOT_WINDOW_ACCOUNT`, `MIRELOT_CONFIG_DIR` (the folder of policy.json and settings.json,
/// /etc/mirelot by default), and `MIRELOT_PROC_DIR`, `MIRELOT_SESSIONS_DIR`
/// and `MIRELOT_USERS_DIR` (the login records, see `LoginRecords`).
/// `MIRELOT_EVENT_TICK_MS` shortens the event task's period for tests of the
/// whole program; a value that is not a whole number from 1 to the default
/// is ignored.
ServiceSetup setup_from_environment();

/// The service run: the self-checks (10: not the broker's account; 11: root
/// or a capability held; 12: the folders), the log, the sockets (13: one is
/// served by another instance or cannot be made), then serving until the
/// process's stop signal fires; 0 after every person's tracked tasks were
/// aborted and awaited. Runs on a strand of the first lane; each connection
/// is served on the next of `lanes` in turn, on a strand of that lane, and
/// each person's task gets a strand of its own of the first lane.
asio::awaitable<std::uint32_t> run_service(ServiceSetup setup, bridge::async::Lanes& lanes);

/// The service body: builds the runtime, one lane per core and at least two
/// (14 when it cannot), runs
/// `run_service` on it until it returns, ends every task still running and
/// gives the code.
std::uint32_t run_service_body(const ServiceSetup& setup);

}  // namespace host
