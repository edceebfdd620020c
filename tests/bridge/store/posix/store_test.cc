// The store on a file system of Linux: folder modes, and files that are
// no regular files.

#include "bridge/store/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/posix/fifo.h"
#include "support/store_fixture.h"

namespace bridge::store {
namespace {

using namespace store_testing;
using platform::IoKind;

TEST_F(StoreTest, OpenMakesOwnerOnlyFolders) {
  for (const Path& p : {inbox(), outbox(), store_.root}) {
    EXPECT_EQ(std::filesystem::status(p).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all)
        << p;
  }
}

// A FIFO under a message or state file name would hold a load for ever,
// waiting for a writer. A message folder sets it aside like any unusable
// file; the state load reports it.
TEST_F(StoreTest, AFifoUnderAFileNameIsNeverWaitedOn) {
  using testing_support::call_without_hanging;
  const std::string id(kId);
  const Path in = inbox() / (id + ".json");
  const Path out = outbox() / (id + ".json");
  const Path state = store_.dir / "state.json";
  for (const Path& p : {in, out, state}) ASSERT_TRUE(testing_support::make_fifo(p)) << p;

  auto from_inbox = call_without_hanging([&] { return load_inbox(store_); }, {in});
  EXPECT_TRUE(from_inbox.records.empty());
  EXPECT_EQ(from_inbox.damaged, 1u);
  auto from_outbox = call_without_hanging([&] { return load_outbox(store_); }, {out});
  EXPECT_TRUE(from_outbox.records.empty());
  EXPECT_EQ(from_outbox.damaged, 1u);
  for (const Path& folder : {inbox(), outbox()}) {
    EXPECT_EQ(names(folder), (std::vector<std::string>{id + ".damaged"}));
    EXPECT_TRUE(std::filesystem::is_fifo(folder / (id + ".damaged")));
  }

  auto saved = call_without_hanging([&] { return load_state(store_); }, {state});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, IoKind::InvalidInput);
  EXPECT_TRUE(std::filesystem::is_fifo(state));
}

}  // namespace
}  // namespace bridge::store
