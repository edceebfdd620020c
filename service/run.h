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
#include <memory>
#include <span>
#include <string_view>
#include <functional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "bridge/async/lanes.h"
#include "platform/local_stream.h"
#include "platform/registry.h"
#include "platform/rules/walled.h"
#include "platform/walled.h"
#include "service/admission.h"
#include "service/event_task.h"
#include "service/host_state.h"
#include "service/service_log.h"

namespace host {

/// The service's exit codes.
inline constexpr std::uint32_t kExitStopped = 0;
inline constexpr std::uint32_t kExitNotOwnAccount = 10;
inline constexpr std::uint32_t kExitPrivileged = 11;
inline constexpr std::uint32_t kExitFolders = 12;
inline constexpr std::uint32_t kExitSockets = 13;
inline constexpr std::uint32_t kExitRuntime = 14;

/// What the Windows service reads of the system to check itself, its
/// folders and its callers, each through one thin call. An empty function
/// reads the system (`walled::process_user_sid`, `walled::token_privileges`,
/// `walled::object_security`, `walled::pipe_client_identity`); only test
/// programs of the whole service put fed data here, where Wine cannot give
/// what Windows would (a service SID, a privilege list, a folder's security,
/// the approval window's account and integrity). Linux reads none of them.
struct SystemReaders {
  using Socket = platform::local::Stream;
  template <class T>
  using Result = platform::walled::Result<T>;
  std::function<Result<std::string>()> own_sid;
  std::function<Result<std::vector<std::string>>()> own_privileges;
  std::function<Result<platform::walled::ObjectSecurity>(const std::filesystem::path&)> folder_security;
  /// The caller of a broker-pipe connection.
  std::function<Result<platform::walled::ClientIdentity>(Socket&)> person_identity;
  /// The caller of a consent-pipe connection.
  std::function<Result<platform::walled::ClientIdentity>(Socket&)> window_identity;
};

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
  /// Windows: what the self-checks, the folders' checks and the admissions
  /// read (see there).
  SystemReaders readers;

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
///
/// On Windows only `ProgramData` counts: the data root is
/// `%ProgramData%\Mirelot`, or empty when the variable is not set; the
/// policy is read from the registry and the readers are the system's.
ServiceSetup setup_from_environment();

/// The service run: the self-checks (10: not the broker's account; 11: root
/// or a capability held; 12: the folders), the log, the sockets (13: one is
/// served by another instance or cannot be made), then serving until the
/// process's stop signal fires; 0 after every person's tracked tasks were
/// aborted and awaited. Runs on a strand of the first lane; each connection
/// is served on the next of `lanes` in turn, on a strand of that lane, and
/// each person's task gets a strand of its own of the first lane.
///
/// On Windows: 10 when the process's user SID is not the broker service SID,
/// 11 when its privileges are not exactly "SeChangeNotifyPrivilege", 12 when
/// `data_root` is empty (`ProgramData` not set) or a folder is not closed;
/// the pipes `\\.\pipe\mirelot-broker` and `\\.\pipe\mirelot-consent`
/// (13 when either first instance cannot be made).
asio::awaitable<std::uint32_t> run_service(ServiceSetup setup, bridge::async::Lanes& lanes);

/// The security descriptors of the Windows service's pipes, for the
/// service's own SID `sid`: owned by the service, a protected access list,
/// all access for the service, and 0x120083 (read and write data, read
/// attributes, read control, synchronize; no new instances) for the
/// Authenticated Users on the broker pipe and for LocalService (the
/// approval window) on the consent pipe.
std::string broker_pipe_sddl(std::string_view sid);
std::string consent_pipe_sddl(std::string_view sid);

/// The program's service run: hands the process to the service manager as
/// "MirelotBroker" with `run_service_body` of `setup` as its body, and gives
/// the exit code: on Linux the service's own code (see
/// `platform::service::exit_status`), on Windows 0 once the service has
/// stopped. When the hand-over fails (a Windows program that the service
/// manager did not start), one line on standard error and 1.
int run_program(std::span<const std::string> args, const ServiceSetup& setup);

/// The serving phase of the run, the same on both systems: reports the
/// service running, logs "listening", accepts the clients of both
/// `broker` and `consent` until the process's stop signal fires, then
/// closes both, aborts and awaits every person's tracked tasks, logs
/// "stopped" and gives 0.
asio::awaitable<std::uint32_t> serve_until_stopped(platform::local::Acceptor broker, platform::local::Acceptor consent,
                                                   std::shared_ptr<HostState> host,
                                                   std::shared_ptr<const AdmissionRules> rules,
                                                   bridge::async::Lanes& lanes, ServiceLog& log);

/// The service body: builds the runtime, one lane per core and at least two
/// (14 when it cannot), runs
/// `run_service` on it until it returns, ends every task still running and
/// gives the code.
std::uint32_t run_service_body(const ServiceSetup& setup);

}  // namespace host
