#pragma once
// The inbox of a person's broker: the entries by id, and beside them, kept
// by every change, each receiving session's entries in acceptance order with
// its ready ones and its count of waiting ones. A poll, a read or a listing
// then costs what it hands back, not what is stored.
//
// Entries are read through const access only; every change goes through
// `insert_or_assign`, `erase`, `change` or `set_in_flight`, which keep the
// indexes right.
//
// An entry of a delivery whose reply its client has not read yet is in
// flight: it counts as neither finished nor trimmable, whatever its state,
// so that the inbox limits never take a message before its reader has it.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "bridge/records/records.h"

namespace bridge::broker {

class InboxTable {
 public:
  using Entries = std::map<std::string, records::InboxEntry>;
  using const_iterator = Entries::const_iterator;
  /// (seq, id): acceptance order, made total by the id.
  using Key = std::pair<std::uint64_t, std::string>;
  using Keys = std::set<Key>;

  /// What one receiving session holds.
  struct SessionIndex {
    /// Every entry of the session, in any state.
    Keys all;
    /// Its ready entries.
    Keys ready;
    /// How many of its entries wait for the person.
    std::uint64_t waiting = 0;
    /// Its delivered and deleted entries, but those in flight.
    Keys finished;
    /// Its delivered entries that still hold their body, but those in flight.
    Keys trimmable;
    /// The bodies' bytes over all its entries.
    std::uint64_t bytes = 0;
  };

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  const_iterator find(const std::string& id) const { return entries_.find(id); }
  bool contains(const std::string& id) const { return entries_.contains(id); }
  const records::InboxEntry& at(const std::string& id) const { return entries_.at(id); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  /// Puts `entry` under `id`, replacing one held there; the new entry is
  /// not in flight.
  std::pair<const_iterator, bool> insert_or_assign(const std::string& id, records::InboxEntry entry);
  /// Removes the entry `id`, when held.
  void erase(const std::string& id);
  void clear();

  /// Runs `edit` on the entry `id` (which must be held) and files the entry
  /// anew afterwards, whatever it changed. Returns what `edit` returns.
  template <class Edit>
  decltype(auto) change(const std::string& id, Edit&& edit) {
    auto it = entries_.find(id);
    unfile(it->first, it->second);
    struct Refile {
      InboxTable* table;
      const Entries::value_type* item;
      ~Refile() { table->file(item->first, item->second); }
    } refile{this, &*it};
    return std::invoke(std::forward<Edit>(edit), it->second);
  }

  /// Marks the entry `id` as part of a delivery in flight (`on`), or no
  /// longer; nothing happens when the table holds no such entry.
  void set_in_flight(const std::string& id, bool on);
  bool in_flight(const std::string& id) const { return in_flight_.contains(id); }

  /// The index of `session`; an empty one when it holds nothing.
  const SessionIndex& of_session(const std::string& session) const;
  /// Every entry, in acceptance order.
  const Keys& by_seq() const { return by_seq_; }

  bool operator==(const InboxTable& other) const { return entries_ == other.entries_; }

 private:
  void file(const std::string& id, const records::InboxEntry& e);
  void unfile(const std::string& id, const records::InboxEntry& e);

  Entries entries_;
  Keys by_seq_;
  std::map<std::string, SessionIndex, std::less<>> sessions_;
  std::set<std::string> in_flight_;
};

}  // namespace bridge::broker
