/*
 * Tests the message store. open builds a private folder holding inbox and outbox. Writes replace
 * whole files. load_inbox and load_outbox return the valid records, delete .tmp leftovers, and
 * rename damaged files to .damaged, counting each once. Further tests cover id and folder checks,
 * removal, and the saved state file, which is reported but left untouched when damaged.
 * write_atomic's temporary naming is tested too. Tests use the StoreTest fixture from
 * store_testing for store_, temp_, the folder paths and helpers such as put, names and content.
 */
#include "bridge/store/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "platform/fs.h"
#include "support/store_fixture.h"

namespace bridge::store {
namespace {

using namespace store_testing;
namespace fs = platform::fs;
using namespace std::string_literals;
using platform::IoKind;
using Path = std::filesystem::path;

// In a new store the folder holds exactly inbox and outbox; state.json appears only once state is
// saved.
TEST_F(StoreTest, OpenMakesPrivateMessageFoldersOnly) {
  EXPECT_EQ(store_.root, temp_ / "people" / "1000");
  EXPECT_EQ(store_.dir, store_.root);
  EXPECT_EQ(names(store_.dir), (std::vector<std::string>{"inbox", "outbox"}));
  // Opening again finds everything in place.
  EXPECT_TRUE(open(store_.root));
}

// A plain file where the folder should go makes open fail rather than use or replace it.
TEST_F(StoreTest, OpenReportsAFolderItCannotMake) {
  put(temp_ / "file", "x");
  auto opened = open(temp_ / "file");
  ASSERT_FALSE(opened);
}

// Writing one id twice leaves a single .json holding the second entry and no temporary file beside
// it. The outbox write lands in its own folder.
TEST_F(StoreTest, WritingReplacesWholeAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(write_inbox_entry(store_, inbox_entry(kId, "first")));
  ASSERT_TRUE(write_inbox_entry(store_, inbox_entry(kId, "second")));
  ASSERT_TRUE(write_outgoing(store_, outgoing(kOtherId)));
  const std::string id(kId);
  EXPECT_EQ(names(inbox()), (std::vector<std::string>{id + ".json"}));
  EXPECT_EQ(content(inbox() / (id + ".json")), inbox_text(inbox_entry(kId, "second")));
  EXPECT_EQ(names(outbox()), (std::vector<std::string>{std::string(kOtherId) + ".json"}));

  auto in = load_inbox(store_);
  ASSERT_EQ(in.records.size(), 1u);
  EXPECT_EQ(in.records[0], inbox_entry(kId, "second"));
  EXPECT_EQ(in.damaged, 0u);
  auto out = load_outbox(store_);
  ASSERT_EQ(out.records.size(), 1u);
  EXPECT_EQ(out.records[0], outgoing(kOtherId));
  EXPECT_EQ(out.damaged, 0u);
}

// Ids must be 32 lower-case hex digits. Each refused id fails with InvalidInput and an empty
// message from all three calls. The untouched inbox file and empty outbox show nothing was written
// or removed, even for the id made of ../ steps.
TEST_F(StoreTest, InvalidIdsTouchNothing) {
  const std::string ids[] = {
      std::string(kId.substr(1)),               // 31
      std::string(kId) + "0",                   // 33
      "0123456789ABCDEF0123456789abcdef",       // upper case
      "0123456789abcdeg0123456789abcdef",       // not hex
      "",
      "../../../../../../../../../../x",
  };
  put(inbox() / (std::string(kId) + ".json"), inbox_text(inbox_entry(kId)));
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    for (auto r : {write_inbox_entry(store_, inbox_entry(id)), write_outgoing(store_, outgoing(id)),
                   remove_message(store_, "inbox", id)}) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), platform::io_error(IoKind::InvalidInput, ""));
    }
    EXPECT_FALSE(is_valid_id(id));
  }
  // Only the inbox and outbox are message folders.
  for (std::string_view folder : {"state", "", "..", "Inbox"}) {
    // Folder names match exactly. A wrong case, an empty name, a parent step or the state name is
    // refused with InvalidInput, even with a valid id.
    auto r = remove_message(store_, folder, kId);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoKind::InvalidInput);
  }
  EXPECT_EQ(names(inbox()).size(), 1u);
  EXPECT_TRUE(names(outbox()).empty());
  EXPECT_TRUE(is_valid_id(kId));
}

// Removing from the outbox leaves the same id's inbox file. Removing again reports NotFound, so a
// missing file is not treated as success.
TEST_F(StoreTest, RemoveMessage) {
  ASSERT_TRUE(write_outgoing(store_, outgoing(kId)));
  ASSERT_TRUE(write_inbox_entry(store_, inbox_entry(kId)));
  EXPECT_TRUE(remove_message(store_, "outbox", kId));
  EXPECT_TRUE(names(outbox()).empty());
  EXPECT_EQ(names(inbox()).size(), 1u);
  auto again = remove_message(store_, "outbox", kId);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, IoKind::NotFound);
}

TEST_F(StoreTest, LoadSortsOutWhatTheFolderHolds) {
  const std::string id(kId);
  const std::string other(kOtherId);
  const std::string upper = "ABCDEF0123456789ABCDEF0123456789";
  const std::string good = "11111111111111111111111111111111";
  put(inbox() / (good + ".json"), inbox_text(inbox_entry(good)) + "\r\n");
  put(inbox() / (good + ".tmp"), "half");                            // leftover: deleted
  put(inbox() / (id + ".json"), inbox_text(inbox_entry(kOtherId)));  // holds another id
  put(inbox() / (other + ".json"), "");                              // empty
  put(inbox() / (upper + ".json"), inbox_text(inbox_entry(upper)));  // id not lowercase
  put(inbox() / "a.b.json", "{");                                    // not JSON, stem "a.b"
  put(inbox() / (id + ".txt"), "x");
  // Where file names ignore case (Windows) this would be the ".json" file.
  const bool names_tell_case = !std::filesystem::exists(inbox() / (good + ".JSON"));
  if (names_tell_case) put(inbox() / (id + ".JSON"), "x");
  put(inbox() / "noextension", "x");
  put(inbox() / ".json", "x");  // its only dot is the first character: no extension
  ASSERT_TRUE(fs::create_dirs(inbox() / "folder.d"));

  auto loaded = load_inbox(store_);
  ASSERT_EQ(loaded.records.size(), 1u);
  EXPECT_EQ(loaded.records[0], inbox_entry(good));
  // Four are set aside: the file holding another id, the empty one, the upper-case id and the
  // unparsable a.b. The .tmp leftover is deleted without being counted. The good file is accepted
  // despite its trailing CRLF. Other extensions, the folder and names without an extension are
  // left as they are.
  EXPECT_EQ(loaded.damaged, 4u);
  std::vector<std::string> expected_names{
      ".json",
      id + ".JSON",
      id + ".damaged",
      id + ".txt",
      good + ".json",
      upper + ".damaged",
      "a.b.damaged",
      "fedcba9876543210fedcba9876543210.damaged",
      "folder.d",
      "noextension",
  };
  // Where case is ignored the upper-case file was never created, so it is dropped from the
  // expected list.
  if (!names_tell_case) std::erase(expected_names, id + ".JSON");
  EXPECT_EQ(names(inbox()), expected_names);
  // Set aside unchanged.
  EXPECT_EQ(content(inbox() / (id + ".damaged")), inbox_text(inbox_entry(kOtherId)));

  // A second load finds nothing more to do.
  auto again = load_inbox(store_);
  // Damaged files now end in .damaged and are no longer loaded, so the count drops to zero while
  // the good record loads again.
  EXPECT_EQ(again.records.size(), 1u);
  EXPECT_EQ(again.damaged, 0u);
}

// A folder large enough to be read on several threads: every good file is
// loaded once and every damaged one, wherever it lies in the listing, is set
// aside and counted once.
TEST_F(StoreTest, LargeFolderLoadsWholeAcrossThreads) {
  // n % 1000 == 7 picks n = 7, 1007, 2007, 3007 and 4007, so 5 files are damaged and 4,495 are
  // good.
  constexpr int kFiles = 4'500;
  std::set<std::string> good;
  for (int n = 0; n < kFiles; ++n) {
    char id[33];
    // %032x pads n to 32 lower-case hex digits, a valid id. For example n = 255 gives 30 zeros
    // followed by ff.
    std::snprintf(id, sizeof id, "%032x", n);
    if (n % 1'000 == 7) {
      put(inbox() / (std::string(id) + ".json"), "{");
      continue;
    }
    put(inbox() / (std::string(id) + ".json"), inbox_text(inbox_entry(id)));
    good.insert(id);
  }
  auto loaded = load_inbox(store_);
  EXPECT_EQ(loaded.damaged, 5u);
  std::set<std::string> ids;
  for (const auto& e : loaded.records) ids.insert(e.id);
  EXPECT_EQ(loaded.records.size(), good.size());
  EXPECT_EQ(ids, good);
  // Setting aside renames rather than deletes, so all 4,500 names remain.
  EXPECT_EQ(names(inbox()).size(), static_cast<std::size_t>(kFiles));
  // The five renamed files are not counted again.
  EXPECT_EQ(load_inbox(store_).damaged, 0u);
}

// Each load sets the new damaged file aside without overwriting an earlier one. The first takes
// id.damaged, later ones id.1.damaged and id.2.damaged, and their contents show which load made
// each.
TEST_F(StoreTest, ASecondDamagedFileOfOneIdKeepsTheFirst) {
  const std::string id(kId);
  const Path json = outbox() / (id + ".json");
  put(json, "first");
  EXPECT_EQ(load_outbox(store_).damaged, 1u);
  put(json, "second");
  EXPECT_EQ(load_outbox(store_).damaged, 1u);
  put(json, "third");
  EXPECT_EQ(load_outbox(store_).damaged, 1u);
  EXPECT_EQ(names(outbox()), (std::vector<std::string>{id + ".1.damaged", id + ".2.damaged", id + ".damaged"}));
  EXPECT_EQ(content(outbox() / (id + ".damaged")), "first");
  EXPECT_EQ(content(outbox() / (id + ".1.damaged")), "second");
  EXPECT_EQ(content(outbox() / (id + ".2.damaged")), "third");
}


// A leftover or damaged file whose name is not ASCII is deleted or set aside
// like any other, and so is counted once, not at every load.
TEST_F(StoreTest, NamesOutsideAsciiAreDeletedOrSetAside) {
  // The non-ASCII .tmp leftover is deleted and not counted. The unparsable .json is renamed,
  // keeping its non-ASCII stem and its bytes.
  put(inbox() / fs::path_from_utf8("caf\u00e9.tmp"), "half");
  put(inbox() / fs::path_from_utf8("\u65e5\u672c.json"), "{");
  auto loaded = load_inbox(store_);
  EXPECT_TRUE(loaded.records.empty());
  EXPECT_EQ(loaded.damaged, 1u);
  EXPECT_EQ(names(inbox()), (std::vector<std::string>{"\u65e5\u672c.damaged"}));
  EXPECT_EQ(content(inbox() / fs::path_from_utf8("\u65e5\u672c.damaged")), "{");
  EXPECT_EQ(load_inbox(store_).damaged, 0u);
}
// With the inbox folder gone, listing fails, and the load returns no records and a zero count
// instead of an error.
TEST_F(StoreTest, UnlistableFoldersLoadEmpty) {
  ASSERT_TRUE(std::filesystem::remove(inbox()));
  auto in = load_inbox(store_);
  EXPECT_TRUE(in.records.empty());
  EXPECT_EQ(in.damaged, 0u);
}

// Every proper prefix of a valid file, from empty to one byte short, must be damaged. Removing the
// .damaged file each round frees its name, so each set-aside lands on id.damaged again.
TEST_F(StoreTest, MessageFileCutAtAnyLengthIsSetAside) {
  const std::string text = inbox_text(inbox_entry(kId, "a body with \"quotes\" and \n"));
  const Path json = inbox() / (std::string(kId) + ".json");
  const Path damaged = inbox() / (std::string(kId) + ".damaged");
  for (std::size_t n = 0; n < text.size(); ++n) {
    put(json, text.substr(0, n));
    auto loaded = load_inbox(store_);
    ASSERT_EQ(loaded.damaged, 1u) << n;
    ASSERT_TRUE(loaded.records.empty()) << n;
    ASSERT_TRUE(std::filesystem::remove(damaged));
  }
}

TEST_F(StoreTest, StateRoundTripAndMissingState) {
  auto empty = load_state(store_);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, records::Saved{});

  records::Saved saved;
  saved.sessions = {{"a", records::Tool::Claude, true, 1, std::nullopt}};
  saved.guard = {{"a", {1, records::Direction::Sent, 2, false}}};
  saved.notices = {{3, "a", std::nullopt, records::NoticeKind::Damaged{1}, false}};
  put(store_.dir / "state.tmp", "stale");
  ASSERT_TRUE(save_state(store_, saved));
  EXPECT_EQ(names(store_.dir), (std::vector<std::string>{"inbox", "outbox", "state.json"}));
  auto back = load_state(store_);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, saved);
}

// Unlike a message file, a state file cut at any length is neither renamed nor rewritten. Each
// prefix fails with InvalidData and the fixed message, and the bytes on disk stay the prefix.
TEST_F(StoreTest, DamagedStateStopsTheLoadAndStaysUntouched) {
  records::Saved saved;
  saved.sessions = {{"a", records::Tool::Claude, true, 1, std::nullopt}};
  saved.notices = {{3, std::nullopt, std::nullopt, records::NoticeKind::ApprovalWindowFailed{}, false}};
  ASSERT_TRUE(save_state(store_, saved));
  const Path state = store_.dir / "state.json";
  const std::string whole = content(state);
  for (std::size_t n = 0; n < whole.size(); ++n) {
    put(state, whole.substr(0, n));
    auto loaded = load_state(store_);
    ASSERT_FALSE(loaded) << n;
    EXPECT_EQ(loaded.error(), platform::io_error(IoKind::InvalidData, "the bridge state is damaged")) << n;
    ASSERT_EQ(content(state), whole.substr(0, n));
  }
  EXPECT_EQ(names(store_.dir), (std::vector<std::string>{"inbox", "outbox", "state.json"}));
}

// state.json as a folder gives a read error that must pass on unchanged, neither turned into
// InvalidData nor taken for a missing state.
TEST_F(StoreTest, OtherStateReadErrorsPassUnchanged) {
  ASSERT_TRUE(fs::create_dirs(store_.dir / "state.json"));
  auto loaded = load_state(store_);
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().kind, IoKind::InvalidData);
  EXPECT_NE(loaded.error().kind, IoKind::NotFound);
}

// The JSON library reads a NUL byte as the end of its input: a file whose
// record is followed by a NUL and more bytes is damaged, not a good record.
TEST_F(StoreTest, ANulAfterTheRecordMakesTheFileDamaged) {
  const std::string id(kId);
  // The s suffix keeps the NUL and the bytes after it in the string, where a plain literal would
  // end at the NUL.
  const std::string tail = "\0{\"x\":1}"s;
  put(inbox() / (id + ".json"), inbox_text(inbox_entry(kId)) + tail);
  auto loaded = load_inbox(store_);
  EXPECT_TRUE(loaded.records.empty());
  EXPECT_EQ(loaded.damaged, 1u);
  EXPECT_EQ(names(inbox()), (std::vector<std::string>{id + ".damaged"}));

  // The same tail after a saved state makes load_state fail with InvalidData.
  ASSERT_TRUE(save_state(store_, records::Saved{}));
  const Path state = store_.dir / "state.json";
  put(state, content(state) + tail);
  auto saved = load_state(store_);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), platform::io_error(IoKind::InvalidData, "the bridge state is damaged"));
}

TEST_F(StoreTest, WriteAtomicNamesItsTemporaryFile) {
  // The temporary file of a name without an extension is that name plus ".tmp";
  // a stale one is replaced, not an obstacle.
  put(temp_ / "plain.tmp", "stale");
  ASSERT_TRUE(write_atomic(temp_ / "plain", "new"));
  EXPECT_EQ(content(temp_ / "plain"), "new");
  EXPECT_FALSE(fs::exists(temp_ / "plain.tmp"));
  // A failed write keeps the old content.
  ASSERT_TRUE(fs::create_dirs(temp_ / "blocked.tmp" / "inside"));
  put(temp_ / "blocked.json", "old");
  EXPECT_FALSE(write_atomic(temp_ / "blocked.json", "new"));
  EXPECT_EQ(content(temp_ / "blocked.json"), "old");
}

}  // namespace
}  // namespace bridge::store
