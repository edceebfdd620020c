// The service glue's pure half, the same on every platform: status reports,
// control codes, the launcher's start arguments and the stop signal.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "platform/rules/service.h"
#include "platform/service.h"

namespace platform::service {
namespace {

TEST(ServiceGlue, StatusReportsAndControls) {
  // A stopped report carries 1066 in its fourth field and the code in its fifth only when the code
  // is nonzero. Pending reports carry their checkpoint and a 15000 wait hint. Only the running
  // report has 5 in its third field.
  EXPECT_EQ(stopped_report(0), (StatusReport{0x10, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(stopped_report(21), (StatusReport{0x10, 1, 0, 1066, 21, 0, 0}));
  EXPECT_EQ(start_pending_report(1), (StatusReport{0x10, 2, 0, 0, 0, 1, 15000}));
  EXPECT_EQ(stop_pending_report(7), (StatusReport{0x10, 3, 0, 0, 0, 7, 15000}));
  EXPECT_EQ(running_report(), (StatusReport{0x10, 4, 5, 0, 0, 0, 0}));

  struct Case {
    std::uint32_t control;
    ControlAction action;
  };
  // Controls 1 and 5 ask to stop, 4 neither stops nor returns a value, and the other codes tried
  // return 120.
  const Case cases[] = {
      {1, {true, 0}}, {5, {true, 0}}, {4, {false, 0}}, {2, {false, 120}}, {3, {false, 120}}, {0, {false, 120}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    EXPECT_EQ(control_action(c.control), c.action);
  }
  // SIGTERM and SIGINT map to the stop control, while other signals map to none.
  EXPECT_EQ(control_for_signal(SIGTERM), kControlStop);
  EXPECT_EQ(control_for_signal(SIGINT), kControlStop);
  EXPECT_EQ(control_for_signal(SIGABRT), std::nullopt);
}

TEST(ServiceGlue, LauncherStartArguments) {
  const std::string nonce = "0123456789abcdef0123456789abcdef";
  // The pid and nonce pass through as given, and the third argument holds three 0-or-1 flags:
  // 0x100 sets only a1, while 0x10101 sets all three.
  EXPECT_EQ(launcher_start_args(12, nonce, 0x100), (std::vector<std::string>{"12", nonce, "o0a1i0"}));
  EXPECT_EQ(launcher_start_args(99999, nonce, 0x10101), (std::vector<std::string>{"99999", nonce, "o1a1i1"}));
}

TEST(ServiceGlue, StopSignalStoresOnePermit) {
  StopSignal stop;
  // Until a raise, a take fails and a timed wait ends false.
  EXPECT_FALSE(stop.try_take());
  EXPECT_FALSE(stop.wait_for(std::chrono::milliseconds(1)));
  stop.raise();
  // Raises do not add up: two raises store one permit, which the wait consumes.
  stop.raise();
  EXPECT_TRUE(stop.raised());
  stop.wait();  // a raise before the wait ends it at once
  EXPECT_FALSE(stop.try_take());

  int heard = 0;
  stop.raise();
  // Setting a listener while a permit is stored calls it at once, and each later raise calls it
  // again. An empty listener stops the calls.
  stop.set_listener([&] { ++heard; });  // a stored permit is told at once
  EXPECT_EQ(heard, 1);
  stop.raise();
  EXPECT_EQ(heard, 2);
  EXPECT_TRUE(stop.try_take());
  stop.set_listener({});
  stop.raise();
  EXPECT_EQ(heard, 2);

  // A raise from another thread wakes a blocked timed wait, which then returns true.
  std::thread waker([&] { stop.raise(); });
  EXPECT_TRUE(stop.wait_for(std::chrono::seconds(10)));
  waker.join();
}

}  // namespace
}  // namespace platform::service
