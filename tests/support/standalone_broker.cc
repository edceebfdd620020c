// mirelot_test_broker: a standalone broker for tests of whole programs.
//
//   mirelot_test_broker <person folder> [--walled] [--link]
//                       [--hello-timeout-ms N] [--ask-wait-ms N]
//
// Opens the person's broker on the folder, serves it on its own socket and
// writes bridge/session.json and bridge/control.json, which name the socket
// and the tokens; a test waits for control.json and connects. Prints
// nothing. SIGTERM or SIGINT stops it: its tasks end, the socket file and the
// access files are removed, and it exits with 0. A start that fails prints
// the error on stderr and exits with 1; a wrong command line exits with 2.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/signal_set.hpp>

#include <charconv>
#include <csignal>
#include <cstdint>
#include <future>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/async/lanes.h"
#include "bridge/broker/broker.h"
#include "bridge/records/identity.h"
#include "bridge/local/local.h"
#include "platform/environment.h"
#include "platform/fs.h"
#include "support/folder_privacy.h"

namespace {

using namespace bridge;

bool read_ms(std::string_view text, std::uint64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = platform::environment::arguments(argc, argv);
  if (args.empty()) {
    std::cerr << "usage: mirelot_test_broker <person folder> [--walled] [--link] [--hello-timeout-ms N] "
                 "[--ask-wait-ms N]\n";
    return 2;
  }
  auto settings = broker::default_settings(platform::fs::path_from_utf8(args[0]), "Test computer");
  settings.walled = false;
  local::ServeOptions options;
  bool with_link = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    std::uint64_t ms = 0;
    if (arg == "--walled") {
      settings.walled = true;
    } else if (arg == "--link") {
      with_link = true;
    } else if (arg == "--hello-timeout-ms" && i + 1 < args.size() && read_ms(args[i + 1], ms)) {
      settings.limits.hello_timeout = broker::Duration::of_ms(ms);
      ++i;
    } else if (arg == "--ask-wait-ms" && i + 1 < args.size() && read_ms(args[i + 1], ms)) {
      options.ask_wait = std::chrono::milliseconds(ms);
      ++i;
    } else {
      std::cerr << "mirelot_test_broker: unknown argument " << arg << "\n";
      return 2;
    }
  }
  if (with_link) {
    auto serial = identity::load_computer_serial(settings.root);
    if (!serial) {
      std::cerr << "mirelot_test_broker: " << serial.error().text() << "\n";
      return 1;
    }
    settings.link = link::LinkHandle(*serial);
  }

  // Connections are spread over the lanes, as a served broker's are.
  async::Lanes lanes(4);
  options.connection_executor = [&lanes] { return lanes.next(); };
  broker::Environment environment;
  environment.folder_privacy = testing_support::test_folder_privacy();
  auto started = local::Standalone::start(lanes.executor(), std::move(settings), std::move(environment), options);
  if (!started) {
    std::cerr << "mirelot_test_broker: " << started.error().text() << "\n";
    return 1;
  }
  std::unique_ptr<local::Standalone> standalone = std::move(*started);

  std::promise<void> stopped;
  asio::signal_set stop_signals(lanes.executor(), SIGTERM, SIGINT);
  stop_signals.async_wait([&](std::error_code, int) {
    asio::co_spawn(
        lanes.executor(),
        [&]() -> asio::awaitable<void> {
          co_await standalone->stop();
          stopped.set_value();
        },
        asio::detached);
  });
  stopped.get_future().wait();
  lanes.stop();
  return 0;
}
