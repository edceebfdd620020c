/*
 * Gives store tests a store opened in a fresh temporary folder for each test, plus builders for
 * fixed inbox and outgoing records and helpers that read, write and list files directly.
 * StoreTest::SetUp opens the store at people/1000 inside its own TempDir, so no test sees
 * another's files and the folder goes with the fixture. The builders fill every field with fixed
 * values, so the encoded records are the same on every run.
 */
#pragma once
// A person's store in a temporary folder, and the records the store tests
// write into it.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/records/identity.h"
#include "bridge/store/store.h"
#include "platform/fs.h"
#include "support/temp_dir.h"

namespace bridge::store::store_testing {

using Path = std::filesystem::path;

// Two different 32-character ids, for tests that need a record id and one that does not match it.
constexpr std::string_view kId = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kOtherId = "fedcba9876543210fedcba9876543210";

// Builds a Ready entry from session a to session b with seq 1 and all three times at 1000; only
// the id and body vary between calls.
inline bridge::records::InboxEntry inbox_entry(std::string_view id, std::string body = "hello") {
  bridge::records::InboxEntry e;
  e.id = id;
  e.seq = 1;
  e.session = "b";
  e.from_session = "a";
  e.from_tool = bridge::records::Tool::Codex;
  e.from_computer = "desk";
  e.from_serial = *bridge::identity::parse_serial("0123456789ABCDEFGHJK");
  e.here = true;
  e.sent_at_ms = e.received_at_ms = e.changed_at_ms = 1000;
  e.state = bridge::records::MessageState::Ready;
  e.body = std::move(body);
  return e;
}

// Builds a message from session a to session c on laptop with seq 2 and a fixed body; only the id
// varies.
inline bridge::records::OutgoingMessage outgoing(std::string_view id) {
  bridge::records::OutgoingMessage m;
  m.id = id;
  m.seq = 2;
  m.to_serial = *bridge::identity::parse_serial("0123456789ABCDEFGHJK");
  m.to_computer = "laptop";
  m.to_session = "c";
  m.from_session = "a";
  m.sent_at_ms = 5;
  m.body = "over there";
  return m;
}

// Encodes an entry with the store's own encoder, so a test can plant or compare exact file
// contents.
inline std::string inbox_text(const bridge::records::InboxEntry& e) {
  std::string out;
  bridge::records::encode_inbox_entry(e, out);
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp makes gtest skip the test body, so no test runs against an unopened
  // store.
  void SetUp() override {
    auto opened = open(temp_ / "people" / "1000");
    ASSERT_TRUE(opened) << opened.error().text();
    store_ = *opened;
  }

  Path inbox() const { return store_.dir / "inbox"; }
  Path outbox() const { return store_.dir / "outbox"; }

  // The sorted names in a folder.
  static std::vector<std::string> names(const Path& folder) {
    std::vector<std::string> out;
    // A missing or unreadable folder gives an empty list rather than a failure.
    if (auto list = platform::fs::list_dir(folder)) {
      for (const auto& e : *list) out.push_back(e.name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // A missing or unreadable file reads as <missing>, so a comparison fails with a visible value.
  static std::string content(const Path& file) { return platform::fs::read_file(file).value_or("<missing>"); }

  // ASSERT_TRUE in a helper returns only from the helper; the calling test goes on unless it
  // checks for a fatal failure.
  static void put(const Path& file, std::string_view bytes) { ASSERT_TRUE(platform::fs::write_file(file, bytes)); }

  // Declared before store_, so the folder exists when the store opens and is removed only after
  // the store is destroyed.
  testing_support::TempDir temp_;
  Store store_;
};

}  // namespace bridge::store::store_testing
