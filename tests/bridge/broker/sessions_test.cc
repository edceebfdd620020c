// Sessions registering and leaving, the session list per kind of client,
// notices, usage, the approval window's failure notice and the control
// app's asks.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/async_runtime.h"
#include "bridge/broker/sessions.h"
#include "bridge/broker/link.h"
#include "support/broker_entries.h"
#include "support/broker_fixture.h"

namespace bridge::broker {
namespace {

using records::Tool;
using testing_support::BrokerFixture;
using testing_support::events_of;

// Fixture around a BrokerFixture. Its two helpers keep the tests short: one registers a session,
// the other reads a session record by name under the state lock.
class BrokerSessionsTest : public ::testing::Test {
 protected:
  // Forwards to handle_register with the tool defaulting to Claude. The result is either the name
  // actually assigned or the refusal code.
  std::expected<std::string, RefusalCode> reg(const std::string& name, std::uint64_t connection,
                                              Tool tool = Tool::Claude) {
    return handle_register(*f.broker, name, tool, connection);
  }
  // Looks the session up with at(), so a name that was never registered throws instead of
  // returning a blank record.
  const records::Session& session(const std::string& name) { return f.broker->state.lock()->sessions.at(name); }

  BrokerFixture f;
};

// Numbering starts at 2 and picks the lowest suffix not yet used by any known session, online or
// not.
TEST_F(BrokerSessionsTest, ClashingNamesGetTheFirstFreeNumberedName) {
  EXPECT_EQ(reg("reviewer", 1), "reviewer");
  EXPECT_EQ(reg("reviewer", 2), "reviewer-2");
  EXPECT_EQ(reg("reviewer", 3), "reviewer-3");
  // reviewer-2 goes offline: its name still counts as taken.
  session_closed(*f.broker, "reviewer-2", 2);
  EXPECT_EQ(reg("reviewer", 4), "reviewer-4");
  // Taking over an offline session by its own name works.
  EXPECT_EQ(reg("reviewer-2", 5), "reviewer-2");
  // Taking a session over replaces its connection with the new connection, here 5.
  EXPECT_EQ(session("reviewer-2").connection, 5u);
}

TEST_F(BrokerSessionsTest, NewSessionIsOnlineWithAutomaticDeliveryOffAndIsAnnounced) {
  f.set_computers({BrokerFixture::computer(1, "laptop")});
  // Drains the events raised by set_computers so that only the registration's events are compared
  // below.
  f.take_events();
  // Moves the clock off its start so the expected last-seen time can only have come from the clock
  // at registration.
  f.clock.advance(1'234);
  ASSERT_EQ(reg("writer", 7, Tool::Cursor), "writer");
  const auto& s = session("writer");
  EXPECT_EQ(s, (records::Session{"writer", Tool::Cursor, false, f.clock.now_ms(), 7}));
  EXPECT_EQ(f.take_events(), events_of(BridgeEvent::SessionsChanged{}));
  auto queued = testing_support::take_queued(f);
  ASSERT_EQ(queued.size(), 1u);
  // The queued Sessions wire message carries the new session's row. This is what the linked
  // computers are sent.
  EXPECT_EQ(std::get<wire::Wire::Sessions>(queued[0].wire.value).list,
            (std::vector<records::WireSession>{{"writer", Tool::Cursor, true, false}}));
  // Registration is written to the store straight away, not only held in memory.
  auto saved = store::load_state(f.broker->state.lock()->store);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->sessions.size(), 1u);
  // Registration signals the wake flag. try_take both checks and clears it.
  EXPECT_TRUE(f.broker->wake.try_take());
}

// The tool comes from the new registration (Codex). The auto-delivery flag stays as it was, and
// the name leaves the long-offline set.
TEST_F(BrokerSessionsTest, TakeOverKeepsAutomaticDeliveryAndLeavesLongOffline) {
  f.add_session("reviewer", Tool::Claude, /*auto_delivery=*/true);
  f.broker->state.lock()->long_offline_sessions.insert("reviewer");
  EXPECT_EQ(reg("reviewer", 3, Tool::Codex), "reviewer");
  const auto& s = session("reviewer");
  EXPECT_TRUE(s.auto_delivery);
  EXPECT_EQ(s.tool, Tool::Codex);
  EXPECT_FALSE(f.broker->state.lock()->long_offline_sessions.contains("reviewer"));
}

// Worked numbers: the first 58 characters are 57 'a' plus the blank. With the blank dropped, "-2"
// is added to the 57 'a'.
TEST_F(BrokerSessionsTest, CandidatesOfALongNameUseItsFirst58Characters) {
  const std::string name = std::string(57, 'a') + " b" + std::string(5, 'c');  // 64 characters
  ASSERT_EQ(reg(name, 1), name);
  // The cut leaves "aaa... " whose trailing blank goes.
  EXPECT_EQ(reg(name, 2), std::string(57, 'a') + "-2");
  // The cut counts characters, not bytes. For this name the 58 kept characters are "é" plus 57
  // 'x', which is 59 bytes.
  const std::string wide = "é" + std::string(63, 'x');  // 64 characters, 65 bytes
  ASSERT_EQ(reg(wide, 3), wide);
  EXPECT_EQ(reg(wide, 4), "é" + std::string(57, 'x') + "-2");
}

// Every refusal still signals wake, so the round runs even when nothing changed.
TEST_F(BrokerSessionsTest, RefusalsChangeNothingAndStillWakeTheRound) {
  // Refused names: empty, a leading blank, a slash, and a control character.
  for (const char* bad : {"", " lead", "a/b", "tab\there"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(reg(bad, 1), std::unexpected(RefusalCode::BadName));
    EXPECT_TRUE(f.broker->wake.try_take());
  }
  // 128 sessions reach the limit, so any new name is refused.
  for (int i = 0; i < 128; ++i) f.add_session("s" + std::to_string(i));
  EXPECT_EQ(reg("one-too-many", 1), std::unexpected(RefusalCode::TooManySessions));
  EXPECT_TRUE(f.broker->wake.try_take());
  // Taking over an existing name adds no session, so the limit does not apply.
  EXPECT_EQ(reg("s5", 1), "s5");  // a known offline name still works

  // An online name whose candidates x-2 ... x-129 are all taken.
  BrokerFixture g;
  ASSERT_EQ(handle_register(*g.broker, "x", Tool::Claude, 1), "x");
  // Fills x-2 through x-129, which is 128 candidates. The search stops after them instead of
  // trying x-130.
  for (int n = 2; n <= 129; ++n) g.add_session("x-" + std::to_string(n));
  EXPECT_EQ(handle_register(*g.broker, "x", Tool::Claude, 2), std::unexpected(RefusalCode::TooManySessions));
  // The failed attempt leaves the online holder of "x" on its own connection.
  EXPECT_EQ(g.broker->state.lock()->sessions.at("x").connection, 1u);
}

TEST_F(BrokerSessionsTest, ClosingWithAStaleConnectionLeavesTheSessionOnline) {
  ASSERT_EQ(reg("reviewer", 1), "reviewer");
  session_closed(*f.broker, "reviewer", 1);
  ASSERT_EQ(reg("reviewer", 2), "reviewer");  // taken over
  f.take_events();
  // Connection 1 no longer owns the session, so its close is ignored and raises no event.
  session_closed(*f.broker, "reviewer", 1);
  EXPECT_EQ(session("reviewer").connection, 2u);
  EXPECT_TRUE(f.take_events().empty());

  // The clock advances so the last-seen value can be shown to be taken at the real close.
  f.clock.advance(500);
  session_closed(*f.broker, "reviewer", 2);
  EXPECT_EQ(session("reviewer").connection, std::nullopt);
  EXPECT_EQ(session("reviewer").last_seen_ms, f.clock.now_ms());
  EXPECT_EQ(f.take_events(), events_of(BridgeEvent::SessionsChanged{}));
}

TEST_F(BrokerSessionsTest, SessionListPerRole) {
  ASSERT_EQ(reg("zed", 1), "zed");
  f.add_session("amy", Tool::Codex, /*auto_delivery=*/true);
  {
    auto state = f.broker->state.lock();
    state->long_offline_sessions.insert("amy");
    // The track and the three inbox entries, one Waiting and two Ready, feed amy's status row.
    state->guard.tracks["amy"] = records::Track{20, records::Direction::Received, 0, true};
  }
  testing_support::put_inbox(f, testing_support::inbox_entry(1, "amy", 1, records::MessageState::Waiting, 0));
  testing_support::put_inbox(f, testing_support::inbox_entry(2, "amy", 2, records::MessageState::Ready, 0));
  testing_support::put_inbox(f, testing_support::inbox_entry(3, "amy", 3, records::MessageState::Ready, 0));
  // One computer is disconnected and one is reached over the internet. Both flags show up in the
  // computer rows.
  f.set_computers({BrokerFixture::computer(1, "laptop", /*connected=*/false), BrokerFixture::computer(2, "tablet"),
                   BrokerFixture::computer(3, "phone", true, false, /*over_internet=*/true)});
  {
    auto state = f.broker->state.lock();
    state->computers[BrokerFixture::serial(1)] = {{"bob", Tool::Claude, true, false}};
    state->computers[BrokerFixture::serial(2)] = {{"cat", Tool::Cursor, true, true}, {"dan", Tool::Codex, false, false}};
    // Sessions under a serial the link does not list are left out of both lists.
    state->computers[BrokerFixture::serial(9)] = {{"ghost", Tool::Claude, true, false}};  // not listed by the link
  }
  const Serial here = BrokerFixture::serial(0);
  const protocol::SessionStatus amy_status{true, true, 1, 2};
  const protocol::SessionStatus zed_status{false, false, 0, 0};

  // The control view puts local sessions first, sorted by name, all under the local serial(0) as
  // "Desk Top". Remote sessions follow in computer order.
  auto control = handle_list_sessions(*f.broker, true);
  EXPECT_EQ(control.sessions,
            (std::vector<protocol::SessionView>{
                {"amy", Tool::Codex, "Desk Top", here, true, false, true, amy_status},
                {"zed", Tool::Claude, "Desk Top", here, true, true, false, zed_status},
                {"bob", Tool::Claude, "laptop", BrokerFixture::serial(1), false, false, false, std::nullopt},
                {"cat", Tool::Cursor, "tablet", BrokerFixture::serial(2), false, true, true, std::nullopt},
                {"dan", Tool::Codex, "tablet", BrokerFixture::serial(2), false, false, false, std::nullopt},
            }));
  // The local computer comes first, then each listed computer in link order, including one with no
  // sessions.
  EXPECT_EQ(control.computers, (std::vector<protocol::ComputerView>{
                                   {"Desk Top", here, true, true, false},
                                   {"laptop", BrokerFixture::serial(1), false, false, false},
                                   {"tablet", BrokerFixture::serial(2), false, true, false},
                                   {"phone", BrokerFixture::serial(3), false, true, true},
                               }));

  // A session connection sees no status and nothing long offline.
  auto plain = handle_list_sessions(*f.broker, false);
  // The plain view has the same rows, differing only in the fields checked below.
  ASSERT_EQ(plain.sessions.size(), control.sessions.size());
  for (const auto& row : plain.sessions) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(row.long_offline);
    EXPECT_EQ(row.status, std::nullopt);
  }
  EXPECT_EQ(plain.computers, control.computers);
}

TEST_F(BrokerSessionsTest, NoticesAreListedWithoutBeingMarkedRead) {
  // 201 failures are recorded and 200 remain, so the oldest one is dropped.
  for (int i = 0; i < 201; ++i) note_approval_window_failed(*f.broker);
  {
    auto state = f.broker->state.lock();
    // Marks and re-stamps the newest entry by hand, to show that listing returns stored values
    // without changing them.
    state->notices.back().read = true;
    state->notices.back().at_ms = 1;
  }
  auto notices = handle_notices(*f.broker);
  ASSERT_EQ(notices.size(), 200u);
  EXPECT_FALSE(notices.front().read);
  EXPECT_TRUE(notices.back().read);
  EXPECT_EQ(notices.front(), (records::Notice{f.clock.now_ms(), std::nullopt, std::nullopt,
                                              records::NoticeKind::ApprovalWindowFailed{}, false}));
  // A second listing returns the same values, so listing itself marks nothing read.
  EXPECT_EQ(handle_notices(*f.broker), notices);
  auto saved = store::load_state(f.broker->state.lock()->store);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->notices.size(), 200u);
  // Recording and listing notices raise no bridge events.
  EXPECT_TRUE(f.take_events().empty());
}

TEST_F(BrokerSessionsTest, UsageIsTheLinkHelpersReadingWhenThereIsOne) {
  auto own = handle_usage(*f.broker);  // the broker's own reading: nothing read yet
  EXPECT_EQ(own.read_at_ms, std::nullopt);
  // The refresh that reading started uses the test's clock: let it end first.
  ASSERT_TRUE(async::testing::eventually([&] { return handle_usage(*f.broker).read_at_ms.has_value(); }));
  // A Usage message from the link gives no reply. From then on, usage reports the link's reading,
  // stamped with the current time.
  EXPECT_EQ(handle_link_up(*f.broker, link::LinkUp{link::LinkUp::Usage{"[]"}}), std::nullopt);
  EXPECT_EQ(handle_usage(*f.broker), (protocol::Reply::Usage{{}, f.clock.now_ms()}));
}

TEST_F(BrokerSessionsTest, AsksTakeTokensFromTheConnectionCounterAndAreAnsweredOnce) {
  const protocol::AppAsk what{protocol::AppAsk::Sharing{}};
  auto first = handle_ask_about(*f.broker, what, true);
  auto second = handle_ask_about(*f.broker, what, false);
  // Ask tokens come from the same counter as connections, so the two asks get 1 and 2.
  EXPECT_EQ(f.take_events(), (events_of(BridgeEvent::AppAsks{1, what, true}, BridgeEvent::AppAsks{2, what, false})));
  // The counter moved past both tokens, so the next connection or ask gets 3.
  EXPECT_EQ(f.broker->next_connection.load(), 3u);

  answer_ask(*f.broker, 2, true, true);
  // The first answer removed the ask, so the second finds nothing and its values never reach the
  // waiter.
  answer_ask(*f.broker, 2, false, false);  // answered before: nothing
  EXPECT_EQ(second.try_receive(), (AskAnswer{true, true}));
  // An unknown token is ignored without error.
  answer_ask(*f.broker, 99, true, false);  // no such ask

  // A waiter that gave up: the answer is dropped.
  { auto gone = std::move(first); }
  answer_ask(*f.broker, 1, true, false);
  // Answering removes the ask even though nobody is waiting, which leaves the table empty.
  EXPECT_TRUE(f.broker->asks.lock()->empty());
}

}  // namespace
}  // namespace bridge::broker
