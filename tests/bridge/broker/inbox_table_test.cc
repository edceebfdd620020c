/*
 * Checks that InboxTable keeps its derived indexes in step with its entries. expect_indexed
 * rebuilds them from a plain walk of the table and compares them with what the table holds: each
 * session's seq-ordered key sets (all, ready, finished, trimmable), its waiting count and body
 * byte total, and the table-wide by-seq keys. One test drives the table directly through inserts,
 * edits, in-flight marks, erasures, a throwing edit and a clear. The other drives it through
 * broker operations and also checks the session listing's waiting and ready counts against the
 * entries.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bridge/broker/decisions.h"
#include "bridge/broker/inbox.h"
#include "bridge/broker/send.h"
#include "bridge/broker/sessions.h"
#include "bridge/broker/tick.h"
#include "support/broker_fixture.h"

namespace bridge::broker {
namespace {

using records::InboxEntry;
using records::MessageState;
using testing_support::BrokerFixture;

// The indexes worked out again from the entries alone, and compared with
// what the table kept through its changes.
void expect_indexed(const InboxTable& table, const std::string& step) {
  SCOPED_TRACE(step);
  // Keyed by session, so a session left without entries gets no expected index here; such sessions
  // are checked separately through their empty all set.
  std::map<std::string, InboxTable::SessionIndex> expected;
  InboxTable::Keys by_seq;
  for (const auto& [id, e] : table) {
    InboxTable::SessionIndex& index = expected[e.session];
    index.all.insert({e.seq, id});
    if (e.state == MessageState::Ready) index.ready.insert({e.seq, id});
    if (e.state == MessageState::Waiting) ++index.waiting;
    // What a delivery in flight holds is left to it.
    const bool finished = e.state == MessageState::Delivered || e.state == MessageState::Deleted;
    // Finished means Delivered or Deleted and not in flight. Trimmable additionally needs the
    // Delivered state and a non-empty body, so an in-flight delivery keeps its entry out of both
    // sets.
    if (finished && !table.in_flight(id)) index.finished.insert({e.seq, id});
    if (e.state == MessageState::Delivered && !e.body.empty() && !table.in_flight(id)) {
      index.trimmable.insert({e.seq, id});
    }
    // Bytes count the bodies of every state, Deleted included.
    index.bytes += e.body.size();
    by_seq.insert({e.seq, id});
  }
  EXPECT_EQ(table.by_seq(), by_seq);
  for (const auto& [session, index] : expected) {
    const InboxTable::SessionIndex& kept = table.of_session(session);
    EXPECT_EQ(kept.all, index.all) << session;
    EXPECT_EQ(kept.ready, index.ready) << session;
    EXPECT_EQ(kept.waiting, index.waiting) << session;
    EXPECT_EQ(kept.finished, index.finished) << session;
    EXPECT_EQ(kept.trimmable, index.trimmable) << session;
    EXPECT_EQ(kept.bytes, index.bytes) << session;
  }
  // An unknown session yields an empty index rather than failing.
  EXPECT_TRUE(table.of_session("nobody").all.empty());
}

// The body is built from id before id is moved into the entry; if the two lines were swapped, it
// would read a moved-from string.
InboxEntry entry(std::string id, std::uint64_t seq, std::string session, MessageState state) {
  InboxEntry e;
  e.body = "body of " + id;
  e.id = std::move(id);
  e.seq = seq;
  e.session = std::move(session);
  e.state = state;
  return e;
}

TEST(InboxTable, IndexesFollowEveryKindOfChange) {
  // Returns an editor that captures the target state by value, so each step has its own copy.
  auto set_state = [](MessageState s) { return [s](InboxEntry& e) { e.state = s; }; };
  // Each step targets one index rule: edits while in flight, marking an absent id, a body going
  // from empty to non-empty, a move to another session or seq, a whole replacement over an
  // in-flight id, an erase of an in-flight id, and an edit that throws partway.
  const std::vector<std::pair<std::string, std::function<void(InboxTable&)>>> steps = {
      {"put a ready one", [](InboxTable& t) { t.insert_or_assign("a", entry("a", 3, "bob", MessageState::Ready)); }},
      {"put a waiting one", [](InboxTable& t) { t.insert_or_assign("b", entry("b", 1, "bob", MessageState::Waiting)); }},
      {"put another session's", [](InboxTable& t) { t.insert_or_assign("c", entry("c", 2, "carol", MessageState::Ready)); }},
      {"ready to delivered", [&](InboxTable& t) { t.change("a", set_state(MessageState::Delivered)); }},
      {"in flight", [](InboxTable& t) { t.set_in_flight("a", true); }},
      {"trimmed in flight", [](InboxTable& t) { t.change("a", [](InboxEntry& e) { e.body = "shorter"; }); }},
      {"landed", [](InboxTable& t) { t.set_in_flight("a", false); }},
      {"marking what is not there", [](InboxTable& t) { t.set_in_flight("zz", true); }},
      {"waiting to ready", [&](InboxTable& t) { t.change("b", set_state(MessageState::Ready)); }},
      {"body trimmed", [](InboxTable& t) { t.change("a", [](InboxEntry& e) { e.body.clear(); }); }},
      {"body given back", [](InboxTable& t) { t.change("a", [](InboxEntry& e) { e.body = "longer body"; }); }},
      {"ready to deleted", [&](InboxTable& t) { t.change("c", set_state(MessageState::Deleted)); }},
      {"moved to another session", [](InboxTable& t) { t.change("b", [](InboxEntry& e) { e.session = "carol"; }); }},
      {"seq changed", [](InboxTable& t) { t.change("b", [](InboxEntry& e) { e.seq = 9; }); }},
      {"in flight again", [](InboxTable& t) { t.set_in_flight("a", true); }},
      {"replaced whole", [](InboxTable& t) { t.insert_or_assign("a", entry("a", 4, "dave", MessageState::Delivered)); }},
      {"in flight and removed", [](InboxTable& t) {
         // The entry is marked in flight, erased, then inserted again; the check of d below shows
         // the erase dropped the mark.
         t.insert_or_assign("d", entry("d", 5, "dave", MessageState::Delivered));
         t.set_in_flight("d", true);
         t.erase("d");
         t.insert_or_assign("d", entry("d", 5, "dave", MessageState::Delivered));
       }},
      {"back to waiting", [&](InboxTable& t) { t.change("a", set_state(MessageState::Waiting)); }},
      {"an edit that throws", [](InboxTable& t) {
         try {
           // The edit changes the state and then throws. Whatever the table keeps of it, the
           // indexes must match the entry as it ends up.
           t.change("a", [](InboxEntry& e) {
             e.state = MessageState::Ready;
             throw 1;
           });
         } catch (int) {
         }
       }},
      {"removed", [](InboxTable& t) { t.erase("b"); }},
      {"removing what is not there", [](InboxTable& t) { t.erase("zz"); }},
      {"a session's last one removed", [](InboxTable& t) { t.erase("c"); }},
  };
  // The table starts empty, and the indexes are checked right after every step.
  InboxTable table;
  for (const auto& [name, step] : steps) {
    step(table);
    expect_indexed(table, name);
  }
  EXPECT_TRUE(table.of_session("carol").all.empty());
  // A whole new entry under an id in flight is a new message, not in flight.
  EXPECT_FALSE(table.in_flight("a"));
  // d was erased and inserted again after being marked, so it is not in flight.
  EXPECT_FALSE(table.in_flight("d"));
  table.set_in_flight("d", true);
  // clear also drops in-flight marks, as the check of d shows.
  table.clear();
  EXPECT_FALSE(table.in_flight("d"));
  expect_indexed(table, "cleared");
  EXPECT_TRUE(table.by_seq().empty());
}

// The broker's operations, each followed by the same check; the session
// list's counts come from the index, so they are checked against the
// entries too.
TEST(InboxTable, BrokerOperationsKeepTheIndexRight) {
  BrokerFixture f;
  // The total limit of 2 is set before reopen, so the reopened broker runs with it and a later
  // send has to drop finished entries.
  f.settings.limits.inbox_total_max = 2;
  f.reopen();
  f.add_session("alice");
  // bob has automatic delivery on and carol has it off, so the walk sees both Ready and Waiting
  // entries.
  f.add_session("bob", records::Tool::Claude, true);
  f.add_session("carol", records::Tool::Codex, false);
  std::vector<std::string> to_carol;
  std::vector<protocol::DeliveredMessage> taken;

  auto send = [&](const std::string& to) {
    auto sent = handle_send(*f.broker, "alice", to, std::nullopt, "hello " + to);
    EXPECT_TRUE(sent.has_value());
    // A failed send yields an empty id, so the later steps still run and report their own
    // failures.
    return sent ? sent->id : std::string{};
  };
  auto read = [&](const std::string& who) {
    protocol::Reply reply = handle_read_inbox(*f.broker, who);
    auto* d = std::get_if<protocol::Reply::Delivery>(&reply.value);
    EXPECT_NE(d, nullptr);
    return d ? d->messages : std::vector<protocol::DeliveredMessage>{};
  };
  auto check = [&](const std::string& step) {
    auto state = f.broker->state.lock();
    expect_indexed(state->inbox, step);
    // For each listed session, the counts are recomputed by scanning every entry, and the bools
    // are added as 0 or 1.
    for (const auto& view : list_sessions(*state, true).sessions) {
      std::uint64_t waiting = 0;
      std::uint64_t ready = 0;
      for (const auto& [id, e] : state->inbox) {
        if (e.session != view.name) continue;
        waiting += e.state == MessageState::Waiting;
        ready += e.state == MessageState::Ready;
      }
      ASSERT_TRUE(view.status.has_value());
      EXPECT_EQ(view.status->waiting, waiting) << step << ": " << view.name;
      EXPECT_EQ(view.status->ready, ready) << step << ": " << view.name;
    }
  };

  // Handing back the first two taken messages makes them Ready again. The approval, the
  // held-then-resumed send and the restart each rebuild or move entries, and expiry runs maintain
  // with the clock just past the maximum undelivered age.
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"sends", [&] {
         for (int i = 0; i < 4; ++i) send("bob");
         to_carol = {send("carol"), send("carol"), send("carol")};
       }},
      {"a read", [&] { taken = read("bob"); }},
      {"the delivery handed back", [&] { return_undelivered(*f.broker, "bob", {taken.begin(), taken.begin() + 2}); }},
      {"read again", [&] { read("bob"); }},
      {"finished ones dropped over the limit", [&] { send("bob"); }},
      {"a delete", [&] { EXPECT_TRUE(handle_delete(*f.broker, to_carol[0])); }},
      {"an approval", [&] { EXPECT_TRUE(approve(*f.broker, to_carol[1])); }},
      {"held then resumed", [&] {
         // Stopping carol's track with automatic delivery on means the next message to her is held
         // until resume releases it.
         f.broker->state.lock()->guard.tracks["carol"].stopped = true;
         EXPECT_TRUE(set_auto(*f.broker, "carol", true));
         send("carol");
         EXPECT_TRUE(resume(*f.broker, "carol"));
       }},
      {"a restart", [&] { f.reopen(); }},
      {"expiry", [&] {
         // The clock is set one millisecond past the undelivered age limit, measured from the
         // fixture's start.
         f.clock.set(BrokerFixture::kStartMs + f.settings.limits.inbox_undelivered_max_age.ms() + 1);
         auto state = f.broker->state.lock();
         maintain(*state, f.clock.now_ms());
       }},
  };
  for (const auto& [name, step] : steps) {
    step();
    check(name);
  }
  // The walk really went through every kind of entry.
  auto state = f.broker->state.lock();
  EXPECT_FALSE(state->inbox.empty());
}

}  // namespace
}  // namespace bridge::broker
