// The service run on Windows: the process checks that it is the broker
// service's own account holding only the one privilege, that its folders are
// closed to everyone but the system, the Administrators and itself, and then
// serves the two named pipes with their security descriptors.
#include "service/run.h"

#ifdef _WIN32

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/win/service.h"
#include "platform/win/walled.h"
#include "service/folders.h"
#include "service/policy.h"

namespace host {

namespace {

namespace walled = platform::walled;

constexpr std::string_view kBrokerPipe = "\\\\.\\pipe\\mirelot-broker";
constexpr std::string_view kConsentPipe = "\\\\.\\pipe\\mirelot-consent";
// The one privilege the service may hold.
constexpr std::string_view kOnlyPrivilege = "SeChangeNotifyPrivilege";
// The approval window runs at system integrity.
constexpr std::uint32_t kWindowIntegrity = 0x4000;

// `readers` with the system's reading in place of every empty one.
SystemReaders with_system_readers(SystemReaders readers) {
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

asio::awaitable<std::uint32_t> run_service(ServiceSetup setup, bridge::async::Lanes& lanes) {
  const SystemReaders readers = with_system_readers(std::move(setup.readers));

  // Nothing is logged before the folders are known to be the service's own.
  auto sid = readers.own_sid();
  if (!sid || *sid != walled::kBrokerServiceSid) co_return kExitNotOwnAccount;
  // Every privilege in the token counts, enabled or not.
  auto held = readers.own_privileges();
  const std::vector<std::string> privileges = held ? std::move(*held) : std::vector<std::string>();
  if (privileges.empty()) co_return kExitPrivileged;
  for (const auto& name : privileges) {
    if (name != kOnlyPrivilege) co_return kExitPrivileged;
  }
  // An empty root (ProgramData not set) fails here too.
  auto broker_folder = prepare_broker_folder(setup.data_root, *sid, readers.folder_security);
  if (!broker_folder) co_return kExitFolders;

  ServiceLog log = open_service_log(*broker_folder / "service.log");
  log_line(log, format_started_line(*sid, joined(privileges)));

  WindowClient client;
  client.account = std::string(walled::kLocalServiceSid);
  client.account_sid = std::string(walled::kLocalServiceSid);
  client.launcher = std::make_shared<const Launcher>(
      [](std::uint32_t session, const std::string& nonce, std::uint32_t flags) {
        return platform::service::start_launcher(session, nonce, flags);
      });
  client.policy_flags = [files = setup.policy] { return window_policy_flags(files); };
  client.integrity = kWindowIntegrity;
  client.identify = readers.window_identity;
  auto host = make_host_state(*broker_folder, *sid, computer_name(), std::move(client));

  auto rules = std::make_shared<AdmissionRules>();
  rules->policy = setup.policy;
  rules->hello_timeout = setup.hello_timeout;
  rules->event_tick = setup.event_tick;
  rules->runtime = lanes.executor(0);
  rules->identify = readers.person_identity;
  rules->folder_closed = [read = readers.folder_security, service = *sid](const Path& folder) {
    return check_folder_closed(folder, service, read);
  };
  rules->records_session_zero = false;

  // Both first instances are tried before either result counts: a pipe of
  // either name held by anyone means another instance serves.
  const std::string broker_sddl = broker_pipe_sddl(*sid);
  const std::string consent_sddl = consent_pipe_sddl(*sid);
  // The first instances are made on the first lane; each next one is made
  // on the lane its client's task will run on.
  const auto executor = lanes.executor(0);
  auto broker_pipe = walled::create_pipe(executor, kBrokerPipe, broker_sddl, true);
  auto consent_pipe = walled::create_pipe(executor, kConsentPipe, consent_sddl, true);
  if (!broker_pipe || !consent_pipe) {
    log_line(log, "could not take the pipes");
    co_return kExitSockets;
  }
  platform::local::Acceptor broker(std::move(*broker_pipe), std::string(kBrokerPipe), broker_sddl);
  platform::local::Acceptor consent(std::move(*consent_pipe), std::string(kConsentPipe), consent_sddl);
  co_return co_await serve_until_stopped(std::move(broker), std::move(consent), std::move(host), std::move(rules),
                                         lanes, log);
}

}  // namespace host

#endif
