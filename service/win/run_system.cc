// The service run on Windows: the process checks that it is the broker
// service's own account holding only the one privilege, that its folders are
// closed to everyone but the system, the Administrators and itself, and then
// serves the two named pipes with their security descriptors.
#include "service/win/run_system.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/endpoints.h"
#include "platform/fs.h"
#include "platform/service.h"
#include "platform/rules/service.h"
#include "platform/win/service.h"
#include "service/run.h"
#include "service/win/folders.h"

namespace host {

namespace {

namespace walled = platform::walled;

// The one privilege the service may hold.
constexpr std::string_view kOnlyPrivilege = "SeChangeNotifyPrivilege";
// The approval window runs at system integrity.
constexpr std::uint32_t kWindowIntegrity = 0x4000;

// `readers` with the system's reading in place of every empty one.
SystemSetup with_system_readers(SystemSetup readers) {
  if (!readers.own_sid) readers.own_sid = walled::process_user_sid;
  if (!readers.own_privileges) readers.own_privileges = walled::token_privileges;
  if (!readers.folder_security) readers.folder_security = [](const Path& path) { return walled::object_security(path); };
  if (!readers.person_identity) readers.person_identity = walled::pipe_client_identity;
  if (!readers.window_identity) readers.window_identity = walled::pipe_client_identity;
  return readers;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) {
    if (!text.empty()) text += ' ';
    text += name;
  }
  return text;
}

}  // namespace

ServiceSetup setup_from_environment() {
  ServiceSetup setup;
  setup.data_root = data_root();
  return setup;
}

// The readers, and the service's own SID once checked.
struct RunSystem::State {
  SystemSetup readers;
  std::string sid;
};

RunSystem::RunSystem(const ServiceSetup& setup)
    : state_(std::make_unique<State>(
          State{with_system_readers(setup.system ? *setup.system : SystemSetup{}), std::string()})) {}

RunSystem::~RunSystem() = default;

std::expected<OwnAccount, RunFailure> RunSystem::check_self() {
  const SystemSetup& readers = state_->readers;
  auto sid = readers.own_sid();
  if (!sid || *sid != platform::endpoints::broker_account()) return std::unexpected(RunFailure{kExitNotOwnAccount, {}});
  // Every privilege in the token counts, enabled or not.
  auto held = readers.own_privileges();
  const std::vector<std::string> privileges = held ? std::move(*held) : std::vector<std::string>();
  if (privileges.empty()) return std::unexpected(RunFailure{kExitPrivileged, {}});
  for (const auto& name : privileges) {
    if (name != kOnlyPrivilege) return std::unexpected(RunFailure{kExitPrivileged, {}});
  }
  state_->sid = *sid;
  return OwnAccount{*sid, joined(privileges)};
}

std::expected<std::filesystem::path, RunFailure> RunSystem::prepare_broker_folder(const std::filesystem::path& root) {
  // An empty root (ProgramData not set) fails here too.
  auto folder = host::prepare_broker_folder(root, state_->sid, state_->readers.folder_security);
  if (!folder) return std::unexpected(RunFailure{kExitFolders, {}});
  return *folder;
}

std::expected<void, RunFailure> RunSystem::claim_endpoints() {
  // The first pipe instances are the only mark, made once the log is open:
  // whoever holds a pipe's name, another instance or not, is logged there.
  return {};
}

void RunSystem::fill_window_client(WindowClient& client) {
  client.account = std::string(walled::kLocalServiceSid);
  client.account_sid = std::string(walled::kLocalServiceSid);
  client.launcher = std::make_shared<const Launcher>(
      [](const std::string&, std::uint32_t session, const std::string& nonce, std::uint32_t flags) {
        return platform::service::start_launcher(session, nonce, flags);
      });
  client.integrity = kWindowIntegrity;
  client.identify = state_->readers.window_identity;
}

void RunSystem::fill_admission_rules(AdmissionRules& rules) {
  rules.identify = state_->readers.person_identity;
  rules.folder_closed = [read = state_->readers.folder_security, service = state_->sid](const Path& folder) {
    return check_folder_closed(folder, service, read);
  };
  rules.records_session_zero = false;
}

asio::awaitable<std::expected<Endpoints, RunFailure>> RunSystem::listen_first(bridge::async::Lanes& lanes) {
  // Both first instances are tried before either result counts: a pipe of
  // either name held by anyone means another instance serves.
  const std::string broker_name = platform::fs::path_to_utf8(platform::endpoints::broker());
  const std::string consent_name = platform::fs::path_to_utf8(platform::endpoints::consent());
  const std::string broker_sddl = broker_pipe_sddl(state_->sid);
  const std::string consent_sddl = consent_pipe_sddl(state_->sid);
  // The first instances are made on the first lane; each next one is made
  // on the lane its client's task will run on.
  const auto executor = lanes.executor(0);
  auto broker_pipe = walled::create_pipe(executor, broker_name, broker_sddl, true);
  auto consent_pipe = walled::create_pipe(executor, consent_name, consent_sddl, true);
  if (!broker_pipe || !consent_pipe) {
    co_return std::unexpected(RunFailure{kExitSockets, {}, "could not take the pipes"});
  }
  co_return Endpoints{platform::local::Acceptor(std::move(*broker_pipe), broker_name, broker_sddl),
                      platform::local::Acceptor(std::move(*consent_pipe), consent_name, consent_sddl)};
}

std::expected<std::string, platform::IoError> prepare_data_root(const ServiceSetup& setup) {
  // The root is closed for the broker service's SID, which the system
  // derives from the service's name: no account is looked up. Success is
  // silent, a root set aside included.
  auto prepared = prepare_folders(setup.data_root, platform::endpoints::broker_account());
  if (!prepared) return std::unexpected(prepared.error());
  return std::string();
}

}  // namespace host
