/*
 * Tests LinkHandle, which keeps the last computer list a link helper reported and queues LinkDown
 * messages for that helper. update replaces the snapshot that computers, find_computer, controller
 * and is_marked read. post and send push onto a queue that a helper takes with attach. A later
 * attach closes the earlier receiver once that receiver has drained what was queued for it, and
 * posts made while no receiver exists are dropped. Copies of one handle share the queue, and the
 * last test drives it from several threads at once.
 */
#include "bridge/link/link_port.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/async_runtime.h"

namespace bridge::link {
namespace {

// Dereferences without a check; each text used below is exactly 20 valid symbols.
Serial serial(std::string_view text) { return *identity::parse_serial(text); }

const Serial kHere = serial("HERE0000000000000000");
const Serial kReported = serial("REP00000000000000000");
const Serial kA = serial("AAAA0000000000000000");
const Serial kB = serial("BBBB0000000000000000");

// The defaults describe a connected, nearby, unmarked computer, which is the only kind that
// controller() returns.
LinkComputer row(const Serial& s, std::string name, bool connected = true, bool over_internet = false,
                 bool marked = false) {
  return {s, std::move(name), connected, over_internet, marked};
}

// The kind "k" is arbitrary; the port carries it as given and does not check it.
LinkDown send_to(const Serial& to, std::string body) { return LinkDown{LinkDown::Send{to, "k", std::move(body)}}; }

// Everything queued for one link helper, up to the point where its queue is
// empty; `closed` tells whether the queue has ended.
std::vector<LinkDown> drain(async::QueueReceiver<LinkDown>& receiver, bool* closed = nullptr) {
  std::vector<LinkDown> got;
  while (auto down = receiver.try_receive()) got.push_back(std::move(*down));
  if (closed) *closed = receiver.closed();
  return got;
}

// Before any update, no computer is listed and an unknown serial counts as marked. Both serials
// equal the constructor's. A post made before attach is not kept for a receiver attached
// afterward.
TEST(LinkPort, FreshHandle) {
  LinkHandle link(kHere);
  EXPECT_TRUE(link.computers().empty());
  EXPECT_TRUE(link.is_marked(kA));
  EXPECT_EQ(link.own_serial(), kHere);
  EXPECT_EQ(link.serial(), kHere);
  EXPECT_EQ(link.controller(), std::nullopt);
  EXPECT_EQ(link.find_computer(kA), std::nullopt);
  link.post(send_to(kA, "lost"));
  auto helper = link.attach();
  EXPECT_TRUE(drain(helper).empty());
}

// update replaces the whole list rather than merging into it. own_serial follows the reported
// value while serial() keeps the constructor's, and computers() leaves out the marked flag. A
// serial that drops off the list reads as marked again.
TEST(LinkPort, UpdateReplacesTheListOwnSerialAndComputerInControl) {
  LinkHandle link(kHere);
  link.update(kReported, {row(kA, "a", true, false, true), row(kB, "b", false, true, false)}, kA);
  EXPECT_EQ(link.own_serial(), kReported);
  EXPECT_EQ(link.serial(), kHere);
  EXPECT_EQ(link.computers(), (std::vector<LinkedComputer>{{kA, "a", true, false}, {kB, "b", false, true}}));
  EXPECT_TRUE(link.is_marked(kA));
  EXPECT_FALSE(link.is_marked(kB));
  link.update(kReported, {row(kB, "b")}, std::nullopt);
  EXPECT_EQ(link.computers(), (std::vector<LinkedComputer>{{kB, "b", true, false}}));
  EXPECT_TRUE(link.is_marked(kA));  // no longer listed
}

// controller() looks up the in-control serial in the list and returns its row only when that row
// is connected, not over the internet and not marked. An in-control value of nullopt clears it
// whatever the rows hold.
TEST(LinkPort, ControllerOnlyWhenListedConnectedNearAndUnmarked) {
  struct Case {
    const char* what;
    bool listed, connected, over_internet, marked, expected;
  };
  const Case cases[] = {
      {"connected, near, unmarked", true, true, false, false, true},
      {"over the internet", true, true, true, false, false},
      {"marked", true, true, false, true, false},
      {"not connected", true, false, false, false, false},
      {"not listed", false, true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LinkHandle link(kHere);
    std::vector<LinkComputer> rows = {row(kB, "b")};
    if (c.listed) rows.push_back(row(kA, "a", c.connected, c.over_internet, c.marked));
    link.update(kReported, rows, kA);
    // rows.back() is kA's row whenever kA was listed, because it is pushed after kB.
    const std::optional<LinkComputer> expected = c.expected ? std::optional(rows.back()) : std::nullopt;
    EXPECT_EQ(link.controller(), expected);
    link.update(kReported, rows, std::nullopt);
    EXPECT_EQ(link.controller(), std::nullopt);
  }
}

// find_computer takes the first row with a matching serial, so a later duplicate with different
// data is ignored.
TEST(LinkPort, FindComputerGivesTheFirstOfTwoRowsWithOneSerial) {
  LinkHandle link(kHere);
  link.update(kReported, {row(kA, "first"), row(kA, "second", false)}, std::nullopt);
  EXPECT_EQ(link.find_computer(kA), row(kA, "first"));
}

TEST(LinkPort, NamesComeBackAsDisplayNames) {
  const std::string invisible = "lap\u200Btop";
  const std::string long_name(70, 'x');
  LinkHandle link(kHere);
  link.update(kReported, {row(kA, invisible), row(kB, long_name)}, std::nullopt);
  auto rows = link.computers();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "laptop");
  EXPECT_EQ(rows[1].name, std::string(64, 'x'));
  EXPECT_EQ(link.find_computer(kA)->name, "laptop");
  EXPECT_EQ(link.find_computer(kB)->name, std::string(64, 'x'));
}

// Messages queued before the second attach stay with the first receiver, which reports closed
// after draining them. Only later posts reach the second receiver, which stays open.
TEST(LinkPort, ASecondLinkHelperTakesOverAfterTheFirstGotWhatWasQueuedForIt) {
  LinkHandle link(kHere);
  auto first = link.attach();
  link.post(send_to(kA, "1"));
  link.post(LinkDown{LinkDown::BringThePointerBack{}});
  auto second = link.attach();
  link.post(send_to(kA, "2"));
  bool first_closed = false, second_closed = true;
  EXPECT_EQ(drain(first, &first_closed), (std::vector{send_to(kA, "1"), LinkDown{LinkDown::BringThePointerBack{}}}));
  EXPECT_TRUE(first_closed);
  EXPECT_EQ(drain(second, &second_closed), (std::vector{send_to(kA, "2")}));
  EXPECT_FALSE(second_closed);
}

TEST(LinkPort, PostsAreLostWhileNoLinkHelperIsThere) {
  LinkHandle link(kHere);
  { auto gone = link.attach(); }
  link.post(send_to(kA, "lost"));
  auto next = link.attach();
  link.post(send_to(kA, "kept"));
  EXPECT_EQ(drain(next), (std::vector{send_to(kA, "kept")}));
}

TEST(LinkPort, SendPostsDuringTheCall) {
  LinkHandle link(kHere);
  Link& port = link;
  auto helper = link.attach();
  // Both messages are queued at the moment send is called, whether or not the returned task is
  // ever awaited. Awaiting the second one on a one-thread runtime gives true.
  auto never_awaited = port.send(kA, std::string(kBridgeChannel), "frame");
  auto awaited = port.send(kB, std::string(kConsentChannel), "ask");
  EXPECT_EQ(drain(helper), (std::vector{LinkDown{LinkDown::Send{kA, std::string(kBridgeChannel), "frame"}},
                                        LinkDown{LinkDown::Send{kB, std::string(kConsentChannel), "ask"}}}));
  async::testing::Runtime rt(1);
  EXPECT_TRUE(rt.run(std::move(awaited)));
}

// Copies of one handle post from several threads while the link helper
// streams: every message arrives once, each thread's in its order.
TEST(LinkPort, ConcurrentPostsKeepEachPostersOrder) {
  constexpr int kThreads = 4, kEach = 500;
  LinkHandle link(kHere);
  auto helper = link.attach();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([copy = link, t] {
      for (int i = 0; i < kEach; ++i) copy.post(send_to(kA, std::to_string(t) + ":" + std::to_string(i)));
    });
  }
  std::vector<int> next(kThreads, 0);
  int got = 0;
  // Polls try_receive instead of blocking, since the posting threads may still be running. The
  // loop stops after all 2000 messages, whose bodies are "thread:index".
  while (got < kThreads * kEach) {
    auto down = helper.try_receive();
    if (!down) continue;
    const auto& body = std::get<LinkDown::Send>(down->value).body;
    const int t = std::stoi(body.substr(0, body.find(':')));
    // Each thread's indexes must arrive in order 0, 1, 2 and so on, though messages from different
    // threads may interleave.
    EXPECT_EQ(std::stoi(body.substr(body.find(':') + 1)), next[t]++);
    ++got;
  }
  // Joining after the loop cannot hang: receiving every message shows that each thread has
  // finished posting.
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace bridge::link
