// The broker service under the real service manager of Wine, as a person's
// clients see it: installed as MirelotBroker, started, serving a session over
// \\.\pipe\mirelot-broker, asking the person through a window on
// \\.\pipe\mirelot-consent, stopped with its code in the stopped report (read
// the moment it comes: the manager forgets it once the process is gone).
//
// The program under test is the service with the identity data that Wine
// cannot give fed in (see support/win/broker_fed_identity.cc); each self-check
// is also run against what Wine itself reports, which is no service's own.
#include "bridge/protocol/protocol.h"
#include "platform/win/service.h"
#include "platform/win/walled.h"
#include "support/line_client.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/win/win_services.h"

namespace {

namespace protocol = bridge::protocol;
using testing_support::LineClient;

const std::filesystem::path kBrokerPipe = "\\\\.\\pipe\\mirelot-broker";
const std::filesystem::path kConsentPipe = "\\\\.\\pipe\\mirelot-consent";

std::filesystem::path own_folder() {
  std::wstring own(MAX_PATH, L'\0');
  own.resize(GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size())));
  return std::filesystem::path(own).parent_path();
}

std::wstring broker_command(const std::filesystem::path& folder, const std::wstring& left_to_system) {
  return L"\"" + std::filesystem::path(MIRELOT_BROKER_FED_PROGRAM).wstring() + L"\" \"" + folder.wstring() + L"\" " +
         left_to_system;
}

// The service manager can take several seconds to start a service, and now
// and then fails a start outright; a start is tried up to three times.
std::expected<void, platform::IoError> start(std::string_view name) {
  auto started = platform::service::start_service(name, {});
  for (int tries = 1; tries < 3 && !started && started.error().code != 1056; ++tries) {
    started = platform::service::start_service(name, {});
  }
  return started;
}

std::string whole(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// A session of the person: greeted, then registered as `name`.
std::optional<LineClient> session(const std::string& name) {
  auto client = LineClient::connect(kBrokerPipe);
  EXPECT_TRUE(client);
  if (!client) return std::nullopt;
  client->send_line(R"({"role":"session"})");
  auto welcome = client->read_line();
  auto* line = std::get_if<LineClient::Line>(&welcome);
  EXPECT_TRUE(line && line->bytes == R"({"reply":"welcome","role":"session"})");
  auto registered = testing_support::as<protocol::Reply::Registered>(
      client->request({protocol::Request::Register{name, bridge::records::Tool::Codex}}));
  EXPECT_TRUE(registered && registered->name == name);
  return client;
}

TEST(BrokerServiceUnderWine, ServesAPersonAsksTheWindowAndStopsWithItsCode) {
  testing_support::TempDir tmp;
  ASSERT_TRUE(std::filesystem::create_directory(tmp / "Mirelot"));
  const auto log = tmp / "Mirelot" / "broker" / "service.log";
  const auto window_args = tmp / "launcher.out";
  const testing_support::MachineLock lock(testing_support::kServicesLock);
  // The window's launcher: a stand-in that notes its start arguments and
  // stays start pending until released.
  testing_support::InstalledService launcher(
      L"MirelotLauncher", L"\"" + (own_folder() / "mirelot_service_standin.exe").wstring() + L"\" \"" +
                              window_args.wstring() + L"\" hold");
  ASSERT_TRUE(launcher.installed()) << GetLastError();
  testing_support::InstalledService broker(L"MirelotBroker", broker_command(tmp.path(), L"none"));
  ASSERT_TRUE(broker.installed()) << GetLastError();
  auto started = start("MirelotBroker");
  ASSERT_TRUE(started) << started.error().text();

  const std::string sid(platform::walled::kBrokerServiceSid);
  EXPECT_EQ(testing_support::lines_of(log, 2),
            (std::vector<std::string>{"started as " + sid + ", holding SeChangeNotifyPrivilege", "listening"}));

  auto alpha = session("alpha");
  auto beta = session("beta");
  ASSERT_TRUE(alpha && beta);
  // Automatic delivery starts off: the message waits for the person.
  auto sent = testing_support::as<protocol::Reply::Sent>(
      alpha->request({protocol::Request::Send{"beta", std::nullopt, "look at this"}}));
  ASSERT_TRUE(sent);
  EXPECT_TRUE(std::holds_alternative<protocol::SentState::Waiting>(sent->state.value));
  auto before = testing_support::as<protocol::Reply::Delivery>(beta->request({protocol::Request::ReadInbox{}}));
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->messages.empty());

  // The window is launched with a nonce, connects, and the person's yes
  // makes the message ready.
  const auto launched = testing_support::lines_of(window_args, 4);
  ASSERT_EQ(launched.size(), 4u);
  EXPECT_EQ(launched[0], "MirelotLauncher");
  const std::string nonce = launched[2];
  auto window = LineClient::connect(kConsentPipe);
  ASSERT_TRUE(window);
  window->send_line(R"({"nonce":")" + nonce + R"("})");
  window->send_line(R"({"op":"next"})");
  auto shown = window->read_line();
  auto* question = std::get_if<LineClient::Line>(&shown);
  ASSERT_TRUE(question);
  EXPECT_NE(question->bytes.find(sent->id), std::string::npos) << question->bytes;
  window->send_line(R"({"op":"answer","id":")" + sent->id + R"(","yes":true})");
  auto done = window->read_line();
  auto* answered = std::get_if<LineClient::Line>(&done);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->bytes, R"({"reply":"done"})");
  window->close();
  std::ofstream(tmp / "launcher.out.release").put('\n');

  auto after = testing_support::as<protocol::Reply::Delivery>(beta->request({protocol::Request::ReadInbox{}}));
  ASSERT_TRUE(after);
  ASSERT_EQ(after->messages.size(), 1u);
  EXPECT_EQ(after->messages[0].id, sent->id);

  ASSERT_TRUE(broker.stop()) << GetLastError();
  EXPECT_TRUE(testing_support::stopped_with(broker, 0, 0));
  EXPECT_EQ(testing_support::lines_of(log, 3).back(), "stopped");
  launcher.stopped();
}

// A person's client that sends a request and never reads the reply: the
// service's stop does not wait for that read. It reports STOPPED within the
// wait hint of its stop-pending reports, with 0.
TEST(BrokerServiceUnderWine, AReplyLeftUnreadDoesNotHoldTheStop) {
  testing_support::TempDir tmp;
  ASSERT_TRUE(std::filesystem::create_directory(tmp / "Mirelot"));
  const auto log = tmp / "Mirelot" / "broker" / "service.log";
  const testing_support::MachineLock lock(testing_support::kServicesLock);
  testing_support::InstalledService broker(L"MirelotBroker", broker_command(tmp.path(), L"none"));
  ASSERT_TRUE(broker.installed()) << GetLastError();
  auto started = start("MirelotBroker");
  ASSERT_TRUE(started) << started.error().text();
  ASSERT_EQ(testing_support::lines_of(log, 2).size(), 2u);

  auto alpha = session("alpha");
  ASSERT_TRUE(alpha);
  ASSERT_TRUE(alpha->send_line(R"({"op":"ping"})"));
  // The reply is written within a moment, and then waits for a read that
  // never comes.
  std::this_thread::sleep_for(std::chrono::seconds(1));

  ASSERT_TRUE(broker.stop()) << GetLastError();
  EXPECT_TRUE(testing_support::stopped_with(broker, 0, 0,
                                            std::chrono::milliseconds(platform::service::kPendingWaitHintMs)));
  EXPECT_EQ(testing_support::lines_of(log, 3).back(), "stopped");
}

// Wine's own answers are no service's: the process runs as the user, holds
// every privilege, and a folder's security is made up from its mode bits.
// Each check, left to read the system, ends the run with its code before the
// log is touched.
TEST(BrokerServiceUnderWine, SelfCheckThatFailsEndsWithItsCodeAndLeavesTheLogAlone) {
  struct Case {
    std::wstring left_to_system;
    std::uint32_t code;
  };
  const Case cases[] = {{L"own-sid", 10}, {L"privileges", 11}, {L"folders", 12}};
  const testing_support::MachineLock lock(testing_support::kServicesLock);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    testing_support::TempDir tmp;
    const auto broker_folder = tmp / "Mirelot" / "broker";
    ASSERT_TRUE(std::filesystem::create_directories(broker_folder));
    std::ofstream(broker_folder / "service.log", std::ios::binary) << "from before\n";
    testing_support::InstalledService broker(L"MirelotBroker", broker_command(tmp.path(), c.left_to_system));
    ASSERT_TRUE(broker.installed()) << GetLastError();
    auto started = start("MirelotBroker");
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_TRUE(testing_support::stopped_with(broker, 1066, c.code));
    EXPECT_EQ(whole(broker_folder / "service.log"), "from before\n");
  }
}

}  // namespace
