// The service's accept loops run on the service thread, apart from the
// lanes that serve the connections and the people's tasks: a lane held up by
// a person's synchronous work does not keep clients from being accepted.

#include "service/run.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/own_endpoint.h"
#include "platform/service.h"
#include "support/line_client.h"
#include "support/temp_dir.h"

namespace host {
namespace {

using namespace std::chrono_literals;
using testing_support::LineClient;

std::string fresh_id() {
  std::string id;
  std::mt19937_64 random{std::random_device()()};
  for (int i = 0; i < 32; ++i) id.push_back("0123456789abcdef"[random() % 16]);
  return id;
}

// The greeting limit is taken in the accept loop itself: with every permit
// held by a silent client, the next client is closed at once, on the service
// thread alone. Here the first lane, where half the silent clients' tasks
// and every person's tasks run, is held up once the run listens.
TEST(ServiceThread, AHeldUpFirstLaneKeepsNoClientFromBeingAccepted) {
  testing_support::TempDir dir;
  bridge::async::Lanes lanes(2);

  auto host_state = make_host_state(dir / "broker", "service", "Desk", WindowClient{});
  auto rules = std::make_shared<AdmissionRules>();
  rules->hello_timeout = 60s;
  rules->runtime = lanes.executor(0);
  std::promise<std::filesystem::path> listening;
  auto run = [&]() -> asio::awaitable<std::uint32_t> {
    const auto executor = co_await asio::this_coro::executor;
    auto broker = platform::transport::create_server(executor, fresh_id(), dir / "broker-endpoint");
    auto consent = platform::transport::create_server(executor, fresh_id(), dir / "consent-endpoint");
    if (!broker || !consent) {
      listening.set_value({});
      co_return 1;
    }
    listening.set_value(broker->name);
    ServiceLog log;
    co_return co_await serve_until_stopped(std::move(broker->acceptor), std::move(consent->acceptor), host_state,
                                           rules, lanes, log);
  };
  auto served = std::async(std::launch::async, [&] { return run_on_service_thread(run); });
  // A test that ends early still stops the run, whose end it then waits for.
  struct StopAtEnd {
    std::future<std::uint32_t>& served;
    ~StopAtEnd() {
      if (served.valid() && served.wait_for(0s) != std::future_status::ready) platform::service::stop_signal().raise();
    }
  } stop_at_end{served};
  const std::filesystem::path endpoint = listening.get_future().get();
  ASSERT_FALSE(endpoint.empty());

  // The first lane is held up from now until the run is stopped.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  asio::post(lanes.executor(0), [released] { released.wait(); });
  struct Release {
    std::promise<void>& promise;
    bool done = false;
    ~Release() {
      if (!done) promise.set_value();
    }
  } release_at_end{release};

  std::vector<LineClient> silent;
  for (std::size_t i = 0; i < kGreetingPermits; ++i) {
    auto client = LineClient::connect(endpoint);
    ASSERT_TRUE(client) << "client " << i;
    silent.push_back(std::move(*client));
  }
  auto over = LineClient::connect(endpoint);
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->closed_by_broker(10s)) << "the client past the greeting limit was not accepted";

  // Their tasks end with their connections, and the run with the stop.
  silent.clear();
  over.reset();
  platform::service::stop_signal().raise();
  release.set_value();
  release_at_end.done = true;
  ASSERT_EQ(served.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(served.get(), kExitStopped);
}

}  // namespace
}  // namespace host
