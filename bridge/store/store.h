#pragma once
// A person's folder store: the only code that touches state.json and the
// message files.
//
//   <dir>/state.json        the Saved state
//   <dir>/inbox/<id>.json   one InboxEntry; the stem equals its id
//   <dir>/outbox/<id>.json  one OutgoingMessage; the stem equals its id
//   <stem>.tmp              a half-written replacement beside any of them
//   <stem>.damaged          a message file that could not be used, set aside
//
// Every write replaces its file atomically (<stem>.tmp created new, written
// whole, flushed, closed, renamed over the target, the folder flushed), so a
// crash leaves the old content or the new. Loads are forgiving: a missing
// state reads as empty, leftover .tmp files are deleted, and a message file
// that cannot be used is set aside under a free name ending in ".damaged"
// and counted, never deleted or overwritten. The store keeps no state, lock
// or open file between calls; its caller serialises the calls for one person.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "bridge/records/records.h"
#include "bridge/records/saved.h"
#include "platform/io_error.h"

namespace bridge::store {

using platform::IoError;
template <class T>
using Result = std::expected<T, IoError>;

/// One person's opened store.
struct Store {
  /// The person's data folder given at the open.
  std::filesystem::path root;
  /// The folder that holds state.json, inbox and outbox; `root` itself on the
  /// walled road.
  std::filesystem::path dir;
};

/// What a message folder held: the usable records in listing order and the
/// number of files set aside as damaged.
template <class T>
struct Loaded {
  std::vector<T> records;
  std::uint64_t damaged = 0;
};

/// Creates `root/inbox` and `root/outbox` (with missing parents, mode 0700)
/// and gives a Store whose `root` and `dir` are `root`; the first
/// folder-creation error otherwise. state.json is not created.
Result<Store> open(const std::filesystem::path& root);

/// The saved state; an empty Saved when state.json does not exist; any other
/// read error unchanged; an error of kind InvalidData "the bridge state is
/// damaged" when the file does not parse (the file is left as it is).
Result<records::Saved> load_state(const Store& store);

/// The inbox entries of `dir/inbox`. Deletes leftover .tmp files; sets aside
/// every .json file that cannot be read or parsed, or whose id is not valid
/// or differs from its stem, and counts it. An unlistable folder gives
/// nothing and 0. Never fails.
Loaded<records::InboxEntry> load_inbox(const Store& store);
/// The same for `dir/outbox` and OutgoingMessage.
Loaded<records::OutgoingMessage> load_outbox(const Store& store);

/// Replaces dir/state.json with the Saved's compact text.
Result<void> save_state(const Store& store, const records::Saved& saved);

/// Replaces dir/inbox/<id>.json with the entry. An id that fails
/// is_valid_id gives InvalidInput without a message and touches nothing.
Result<void> write_inbox_entry(const Store& store, const records::InboxEntry& entry);
/// The same for dir/outbox/<id>.json.
Result<void> write_outgoing(const Store& store, const records::OutgoingMessage& message);

/// Deletes dir/<folder>/<id>.json, `folder` being "inbox" or "outbox". An
/// invalid id, or any other folder name, gives InvalidInput and touches
/// nothing; a missing file gives NotFound.
Result<void> remove_message(const Store& store, std::string_view folder, std::string_view id);

/// Replaces `target` with `bytes` through `<stem>.tmp` beside it
/// (`platform::fs::replace_file`). On failure the target keeps its old
/// content.
Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes);

/// One file of `write_together`: its target and new content.
struct Write {
  std::filesystem::path target;
  std::string_view bytes;
};

/// Replaces several files as `write_atomic` replaces each, one operation's
/// files with their flushes overlapping: every temporary file is written,
/// then all are flushed at the same time, then they are renamed over their
/// targets in the given order, then their folders are flushed, different
/// folders at the same time. A file is renamed only when every one before it
/// was, so a crash leaves each file with its old content or its new one and
/// never a later file new beside an earlier one old. Gives each file's
/// result, in order: a file after the first that failed keeps its old
/// content and gives an error of kind Other; a file whose folder could not
/// be flushed gives that error, though its new content is in place.
std::vector<Result<void>> write_together(std::span<const Write> files);

/// What `write_inbox_entry` of an entry and then `save_state` give.
struct EntryAndState {
  Result<void> entry;
  Result<void> state;
};

/// `write_inbox_entry` and then `save_state` as one `write_together`:
/// state.json is replaced only when the entry's file was. An entry id that
/// fails is_valid_id gives InvalidInput for both and touches nothing.
EntryAndState write_inbox_entry_and_state(const Store& store, const records::InboxEntry& entry,
                                          const records::Saved& saved);

/// `write_inbox_entry` of each entry as one `write_together`. An id that
/// fails is_valid_id gives InvalidInput for its entry, which is left out.
std::vector<Result<void>> write_inbox_entries(const Store& store,
                                              std::span<const records::InboxEntry* const> entries);

/// The file of the message `id` in `folder` ("inbox" or "outbox"):
/// dir/<folder>/<id>.json.
std::filesystem::path message_file(const Store& store, std::string_view folder, std::string_view id);
/// dir/state.json.
std::filesystem::path state_file(const Store& store);

/// Moves a file that cannot be used aside to "<stem>.damaged" beside it, or,
/// when a file set aside earlier holds that name, to the first free
/// "<stem>.<n>.damaged": a set-aside file is kept for the person to recover
/// and never replaced. A failure leaves the file where it is.
void set_aside(const std::filesystem::path& file);

/// True for exactly 32 bytes of "0"-"9" and "a"-"f".
bool is_valid_id(std::string_view id);

}  // namespace bridge::store
