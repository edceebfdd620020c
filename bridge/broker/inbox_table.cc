// The inbox entries and the per-session indexes kept beside them.

#include "bridge/broker/inbox_table.h"

namespace bridge::broker {

namespace {

// Static empty index that `of_session` returns for an unknown session. It gives callers a lasting
// reference without adding an entry to `sessions_`.
const InboxTable::SessionIndex kNothing;

bool finished(const records::InboxEntry& e) {
  return e.state == records::MessageState::Delivered || e.state == records::MessageState::Deleted;
}

bool trimmable(const records::InboxEntry& e) {
  return e.state == records::MessageState::Delivered && !e.body.empty();
}

}  // namespace

// A replaced entry is unfiled under its old seq, session and state first, because the new entry
// may differ in all three. Its flight mark is also dropped before filing, so the new entry is
// filed as finished or trimmable by its state alone.
std::pair<InboxTable::const_iterator, bool> InboxTable::insert_or_assign(const std::string& id,
                                                                         records::InboxEntry entry) {
  auto it = entries_.find(id);
  if (it != entries_.end()) {
    unfile(it->first, it->second);
    in_flight_.erase(id);
    it->second = std::move(entry);
    file(it->first, it->second);
    return {it, false};
  }
  it = entries_.emplace(id, std::move(entry)).first;
  file(it->first, it->second);
  return {it, true};
}

void InboxTable::erase(const std::string& id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  // `unfile` consults the flight mark to decide which sets hold the key, so the mark must be
  // erased only after unfiling.
  unfile(it->first, it->second);
  in_flight_.erase(id);
  entries_.erase(it);
}

void InboxTable::clear() {
  entries_.clear();
  by_seq_.clear();
  sessions_.clear();
  in_flight_.clear();
}

void InboxTable::set_in_flight(const std::string& id, bool on) {
  auto it = entries_.find(id);
  // Returns early when the mark would not change, so filing and unfiling stay paired. For example,
  // a delivered entry that still has a body leaves `finished` and `trimmable` when the mark goes
  // on and rejoins both when it comes off.
  if (it == entries_.end() || in_flight(id) == on) return;
  unfile(it->first, it->second);
  if (on) {
    in_flight_.insert(id);
  } else {
    in_flight_.erase(id);
  }
  file(it->first, it->second);
}

const InboxTable::SessionIndex& InboxTable::of_session(const std::string& session) const {
  auto it = sessions_.find(session);
  return it == sessions_.end() ? kNothing : it->second;
}

void InboxTable::file(const std::string& id, const records::InboxEntry& e) {
  Key key{e.seq, id};
  by_seq_.insert(key);
  SessionIndex& index = sessions_[e.session];
  // Ready entries are kept as keys, but waiting ones only as a count. `unfile` must see the same
  // state that `file` saw, which is why `change` unfiles before editing.
  if (e.state == records::MessageState::Ready) index.ready.insert(key);
  if (e.state == records::MessageState::Waiting) ++index.waiting;
  if (!in_flight(id)) {
    if (finished(e)) index.finished.insert(key);
    if (trimmable(e)) index.trimmable.insert(key);
  }
  index.bytes += e.body.size();
  index.all.insert(std::move(key));
}

void InboxTable::unfile(const std::string& id, const records::InboxEntry& e) {
  const Key key{e.seq, id};
  by_seq_.erase(key);
  auto it = sessions_.find(e.session);
  if (it == sessions_.end()) return;
  SessionIndex& index = it->second;
  index.all.erase(key);
  if (e.state == records::MessageState::Ready) index.ready.erase(key);
  if (e.state == records::MessageState::Waiting) --index.waiting;
  if (!in_flight(id)) {
    if (finished(e)) index.finished.erase(key);
    if (trimmable(e)) index.trimmable.erase(key);
  }
  index.bytes -= e.body.size();
  // A session's index goes away with its last entry, so `of_session` falls back to the empty
  // index.
  if (index.all.empty()) sessions_.erase(it);
}

}  // namespace bridge::broker
