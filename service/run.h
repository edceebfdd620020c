#pragma once
// The service run of mirelot_broker: its self-checks, the two listening
// endpoints, the accept loops and the stop, one sequence on both systems
// with each system's steps behind run_system.h.
//
// The broker serves as a system account of its own, holding nothing more
// than it needs. On Linux that is `mirelot` by default, with no capability
// and not as root; it listens on `broker.sock` (every person's clients;
// mode 0666, the peer's credentials decide) and on `consent.sock` (the
// approval window; mode 0660 with the window account's group, and the
// peer's uid is checked too) in the run folder. It writes four lines to
// service.log and nothing else: "started as {}, holding {}", "listening",
// "could not take the pipes" (on Linux "could not take the sockets") and
// "stopped". On Linux a start while another broker holds the sockets ends
// before the log is opened, so the serving broker's log is left as it is.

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
#include "service/admission.h"
#include "service/event_task.h"
#include "service/folders.h"
#include "service/host_state.h"
#include "service/run_system.h"
#include "service/service_log.h"

namespace host {

/// The service's exit codes.
inline constexpr std::uint32_t kExitStopped = 0;
inline constexpr std::uint32_t kExitNotOwnAccount = 10;
inline constexpr std::uint32_t kExitPrivileged = 11;
inline constexpr std::uint32_t kExitFolders = 12;
inline constexpr std::uint32_t kExitSockets = 13;
inline constexpr std::uint32_t kExitRuntime = 14;

/// Where the service finds its folders and policy, and how long it waits.
/// The defaults are the installed system's; `setup_from_environment` lets a
/// whole-program test put its own in their place.
struct ServiceSetup {
  /// The data root (see `data_root`).
  std::filesystem::path data_root = default_data_root();
  /// The policy and settings values.
  platform::registry::Files policy;
  /// How long a broker-endpoint client has for its first line; also the
  /// window's.
  std::chrono::milliseconds hello_timeout{3000};
  /// The period of each person's event task.
  std::chrono::milliseconds event_tick = kEventTaskTick;
  /// What this system reads beyond the above (see run_system.h); the
  /// installed system's when empty.
  std::shared_ptr<SystemSetup> system;
};

/// The installed defaults, with what the environment may change for tests
/// of the whole program. On both systems `ProgramData` sets the data root
/// (`$ProgramData/Mirelot`). On Linux also `MIRELOT_RUN_DIR`,
/// `MIRELOT_LAUNCHER_DIR`, `MIRELOT_BROKER_ACCOUNT`, `MIRELOT_WINDOW_ACCOUNT`,
/// `MIRELOT_CONFIG_DIR` (the folder of policy.json and settings.json,
/// /etc/mirelot by default), and `MIRELOT_PROC_DIR`, `MIRELOT_SESSIONS_DIR`
/// and `MIRELOT_USERS_DIR` (the login records, see `LoginRecords`);
/// `MIRELOT_EVENT_TICK_MS` shortens the event task's period, and a value that
/// is not a whole number from 1 to the default is ignored. On Windows the
/// data root is empty when `ProgramData` is not set; the policy is read
/// from the registry and the readers are the system's.
ServiceSetup setup_from_environment();

/// The service run: the self-checks (10: not the broker's account; 11: root
/// or a capability held; 12: the folders), on Linux the sockets' locks (13:
/// another instance holds one), the log, the sockets (13: one is served by
/// another instance or cannot be made), then serving until the
/// process's stop signal fires; 0 after every person's tracked tasks were
/// aborted and awaited. Runs on the service thread (`run_on_service_thread`),
/// with the accept loops; each connection is served on the next of `lanes`
/// in turn, on a strand of that lane, and each person's task gets a strand
/// of its own of the first lane.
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

/// Runs `run` on a runtime of the calling thread (the service thread) until
/// it gives its code, and gives that code; 14 when it ended with an
/// exception. What the run starts on the lanes runs there.
std::uint32_t run_on_service_thread(const std::function<asio::awaitable<std::uint32_t>()>& run);

/// The service body: builds the runtime, one lane per core and at least two
/// (14 when it cannot), runs `run_service` on the service thread until it
/// returns, ends every task still running and gives the code.
std::uint32_t run_service_body(const ServiceSetup& setup);

}  // namespace host
