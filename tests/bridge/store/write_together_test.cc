// Files replaced together: one operation's writes with their flushes made at
// the same time, renamed in order, and never a later file replaced when an
// earlier one was not.

#include "bridge/store/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/store/flush_pool.h"
#include "platform/fs.h"
#include "support/temp_dir.h"

namespace bridge::store {
namespace {

namespace fs = platform::fs;
using Path = std::filesystem::path;

std::string content(const Path& file) { return fs::read_file(file).value_or("<missing>"); }

TEST(RunTogether, RunsEveryJobOnceAndOverlapsThem) {
  // The first job runs on the calling thread and waits until another job has
  // started: a pool that ran the jobs one after the other would never let it
  // go (the wait gives up after ten seconds rather than hang).
  std::mutex mutex;
  std::condition_variable started;
  bool other_started = false;
  bool overlapped = false;
  std::vector<std::atomic<int>> runs(9);
  std::vector<std::function<void()>> jobs;
  jobs.emplace_back([&] {
    ++runs[0];
    std::unique_lock lock(mutex);
    overlapped = started.wait_for(lock, std::chrono::seconds(10), [&] { return other_started; });
  });
  for (std::size_t i = 1; i < runs.size(); ++i) {
    jobs.emplace_back([&, i] {
      ++runs[i];
      std::lock_guard lock(mutex);
      other_started = true;
      started.notify_all();
    });
  }
  run_together(jobs);
  EXPECT_TRUE(overlapped);
  // More jobs than the pool has threads: all ran, once, before the return.
  for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << i;
}

class WriteTogether : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::create_dirs(temp_ / "inbox"));
    for (const Path& file : files_) ASSERT_TRUE(fs::write_file(file, "old"));
  }

  testing_support::TempDir temp_;
  // Two folders, as a send's inbox entry and state.json are.
  const std::vector<Path> files_{temp_ / "inbox" / "a.json", temp_ / "state.json", temp_ / "inbox" / "c.json"};
};

TEST_F(WriteTogether, LaterFilesWaitForEarlierOnes) {
  // A file is kept from being replaced by a folder where its temporary file
  // goes, which cannot be deleted as a stale one.
  enum class Block { None, TempIsFolder };
  struct Case {
    const char* what;
    std::size_t blocked;  // the index of the file that fails
    Block how;
    std::vector<const char*> after;  // each file's content afterwards
  };
  const Case cases[] = {
      {"all replaced", 0, Block::None, {"new0", "new1", "new2"}},
      {"the first cannot be written", 0, Block::TempIsFolder, {"old", "old", "old"}},
      {"the middle cannot be written", 1, Block::TempIsFolder, {"new0", "old", "old"}},
      {"the last cannot be written", 2, Block::TempIsFolder, {"new0", "new1", "old"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const Path& file : files_) ASSERT_TRUE(fs::write_file(file, "old"));
    const Path temp = fs::temp_path(files_[c.blocked]);
    if (c.how == Block::TempIsFolder) {
      ASSERT_TRUE(fs::create_dirs(temp / "inside"));
    }

    const std::string bytes[] = {"new0", "new1", "new2"};
    const Write writes[] = {{files_[0], bytes[0]}, {files_[1], bytes[1]}, {files_[2], bytes[2]}};
    auto results = write_together(writes);

    ASSERT_EQ(results.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(content(files_[i]), c.after[i]);
      EXPECT_EQ(results[i].has_value(), c.after[i] == bytes[i]);
      if (c.how != Block::None && i > c.blocked) {
        ASSERT_FALSE(results[i]);
        EXPECT_EQ(results[i].error().kind, platform::IoKind::Other);
      }
      // No temporary file is left, but the one that stood in the way.
      if (!(c.how == Block::TempIsFolder && i == c.blocked)) {
        EXPECT_FALSE(fs::exists(fs::temp_path(files_[i])));
      }
    }
    std::filesystem::remove_all(temp);
  }
}

TEST_F(WriteTogether, AFileThatCannotBeRenamedStopsTheRest) {
  // The first target is a folder: its temporary file is written and flushed,
  // but cannot take its place.
  std::filesystem::remove(files_[0]);
  ASSERT_TRUE(fs::create_dirs(files_[0] / "inside"));
  const Write writes[] = {{files_[0], "new0"}, {files_[1], "new1"}};
  auto results = write_together(writes);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0]);
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error().kind, platform::IoKind::Other);
  EXPECT_EQ(content(files_[1]), "old");
  EXPECT_TRUE(fs::exists(files_[0] / "inside"));
  EXPECT_FALSE(fs::exists(fs::temp_path(files_[0])));
  EXPECT_FALSE(fs::exists(fs::temp_path(files_[1])));
}

class StoreWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open(temp_ / "person");
    ASSERT_TRUE(opened);
    store_ = *opened;
  }
  static records::InboxEntry entry(std::string_view id) {
    records::InboxEntry e;
    e.id = id;
    e.session = "b";
    e.from_session = "a";
    e.from_serial = *identity::parse_serial("0123456789ABCDEFGHJK");
    return e;
  }

  testing_support::TempDir temp_;
  Store store_;
};

TEST_F(StoreWrites, InboxEntriesTheValidWrittenTheInvalidLeftOut) {
  const records::InboxEntry a = entry("0123456789abcdef0123456789abcdef");
  const records::InboxEntry bad = entry("0123456789ABCDEF0123456789abcdef");
  const records::InboxEntry c = entry("fedcba9876543210fedcba9876543210");
  const records::InboxEntry* entries[] = {&a, &bad, &c};

  auto results = write_inbox_entries(store_, entries);

  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0]);
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error().kind, platform::IoKind::InvalidInput);
  EXPECT_TRUE(results[2]);
  auto loaded = load_inbox(store_);
  EXPECT_EQ(loaded.records.size(), 2u);
  EXPECT_EQ(loaded.damaged, 0u);
}

TEST_F(StoreWrites, InboxEntryAndStateBothOrNeither) {
  records::Saved saved;
  saved.sessions.push_back(records::Session{"b", records::Tool::Claude, true, 0, std::nullopt});
  auto written = write_inbox_entry_and_state(store_, entry("0123456789abcdef0123456789abcdef"), saved);
  EXPECT_TRUE(written.entry && written.state);
  EXPECT_EQ(load_state(store_), saved);
  ASSERT_EQ(load_inbox(store_).records.size(), 1u);

  // An entry that cannot be written keeps state.json as it was.
  const std::string id = "fedcba9876543210fedcba9876543210";
  ASSERT_TRUE(fs::create_dirs(store_.dir / "inbox" / (id + ".tmp") / "inside"));
  written = write_inbox_entry_and_state(store_, entry(id), records::Saved{});
  EXPECT_FALSE(written.entry);
  EXPECT_FALSE(written.state);
  EXPECT_EQ(load_state(store_), saved);
}

}  // namespace
}  // namespace bridge::store
