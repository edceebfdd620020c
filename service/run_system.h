#pragma once
// What differs by system in one service run, behind one set of calls that
// `run_service` makes in order: the self-check of the process's own account
// and privileges, the broker folder, the claim on the endpoints, the
// approval window's account and how it is started, how callers are known,
// and the first instances of the two endpoints. Each system's half
// (service/posix/, service/win/) defines them and `SystemSetup`, what that
// system reads beyond `ServiceSetup`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "bridge/async/lanes.h"
#include "platform/io_error.h"
#include "platform/local_stream.h"
#include "service/admission.h"
#include "service/host_state.h"

namespace host {

struct ServiceSetup;
/// What one system's service reads beyond `ServiceSetup`; defined in that
/// system's half (service/posix/run_system.h, service/win/run_system.h).
struct SystemSetup;

/// A step that ends the run: the exit code, the line for standard error
/// (none when empty), and the line for service.log (none when empty; only a
/// step after the log is open has one).
struct RunFailure {
  std::uint32_t code = 0;
  std::string reason;
  std::string logged = {};
};

/// The service's account as its self-check found it: the opaque text the
/// host state and the started line carry ("started as {}, holding {}"),
/// and what it holds, as that line says it.
struct OwnAccount {
  std::string account;
  std::string holding;
};

/// The first instances of the broker's and the window's endpoints.
struct Endpoints {
  platform::local::Acceptor broker;
  platform::local::Acceptor consent;
};

/// One service run's system half, made from the setup.
class RunSystem {
 public:
  explicit RunSystem(const ServiceSetup& setup);
  ~RunSystem();
  RunSystem(const RunSystem&) = delete;
  RunSystem& operator=(const RunSystem&) = delete;

  /// The self-check: 10 when the process is not the broker's account, 11
  /// when it holds more than it may.
  std::expected<OwnAccount, RunFailure> check_self();

  /// The broker folder in the data root, made when missing; 12 when the
  /// root is missing or a folder is not closed. After `check_self`.
  std::expected<std::filesystem::path, RunFailure> prepare_broker_folder(const std::filesystem::path& root);

  /// Marks both endpoints as this run's before the log is opened, so that a
  /// second start while another instance serves ends (13) without writing
  /// to that instance's log. On Linux this takes each socket's lock; it fails
  /// only when another instance holds one, and any other failure is left
  /// for `listen_first` to report. On Windows the first instances are the
  /// mark, and a squatter on a pipe's name cannot be told from another
  /// instance: nothing is taken here.
  std::expected<void, RunFailure> claim_endpoints();

  /// Fills in the approval window's account, how it is started and how its
  /// connection is known.
  void fill_window_client(WindowClient& client);

  /// Fills in who is a person, how a caller is known and how a person's
  /// folder is checked.
  void fill_admission_rules(AdmissionRules& rules);

  /// Takes the first instances of both endpoints, whose accepts then wait
  /// on the calling coroutine's executor (the service thread); a connection
  /// they give belongs to a lane (on Windows the first instances are made on
  /// the first of `lanes` for that reason); 13 when either is served by
  /// another instance or cannot be made, with the line for the log. What
  /// marks them as taken (on Linux each socket's lock and file) is held
  /// until this object ends, so it must outlive the serving. On Linux it
  /// also says on standard error where the broker listens.
  asio::awaitable<std::expected<Endpoints, RunFailure>> listen_first(bridge::async::Lanes& lanes);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// The work of "--prepare-folders": makes the data root of `setup` closed to
/// the broker's account. On success, what the program then writes to
/// standard error: on Linux the line saying that an old root was set aside,
/// when one was; otherwise nothing (empty).
std::expected<std::string, platform::IoError> prepare_data_root(const ServiceSetup& setup);

}  // namespace host
