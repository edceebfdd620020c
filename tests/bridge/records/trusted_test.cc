/*
 * Tests load_trusted, which reads a trusted.json list of peers from a folder into a peers list and
 * two serial sets, through_controller and over_internet. Each test writes the file into a fresh
 * temporary folder through the fixture's load and checks the result. A missing file gives an empty
 * result. Elements may be objects or arrays, and keys come back lower-cased. One damaged element
 * rejects the whole file with a Damaged error, while other read failures report Io.
 */
#include "bridge/records/trusted.h"

#include <gtest/gtest.h>

#include <array>

#include "platform/fs.h"
#include "support/temp_dir.h"

namespace bridge::identity {
namespace {

// Two keys and their hex: the first written in lower case, the second in upper.
constexpr std::string_view kKeyA = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr std::string_view kKeyB = "FFEEDDCCBBAA99887766554433221100FFEEDDCCBBAA99887766554433221100";

// Turns 64 hex digits into 32 bytes, two digits per byte through stoi in base 16, so "ff" gives
// 255. With input shorter than 64 digits, substr or stoi throws.
std::array<std::uint8_t, 32> key_bytes(std::string_view hex) {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return out;
}

// Lower-cases byte by byte. The cast to unsigned char keeps tolower's argument in range for bytes
// above 127.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

class Trusted : public ::testing::Test {
 protected:
  // A failed write is reported through EXPECT rather than ASSERT, so the load still runs and its
  // own result is checked.
  auto load(std::string_view content) {
    EXPECT_TRUE(platform::fs::write_file(dir_ / "trusted.json", content));
    return load_trusted(dir_.path());
  }
  // gtest builds a new fixture for each test, so each test gets its own empty folder and no
  // trusted.json from another test can reach it.
  testing_support::TempDir dir_;
};

// No trusted.json at all is success with nothing trusted, not an error like a damaged file.
TEST_F(Trusted, MissingFileMeansNoPeers) {
  auto t = load_trusted(dir_.path());
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->peers.empty());
  EXPECT_TRUE(t->through_controller.empty());
  EXPECT_TRUE(t->over_internet.empty());
}

// One file mixes both element forms, an unknown extra member, reordered members and a key listed
// twice. Element order is kept, the repeated key stays twice in peers, and kKeyB is stored
// lower-cased.
TEST_F(Trusted, ReadsPeersMarksAndLowerCasesKeys) {
  const std::string content = std::string(" [{\"public\":\"") + std::string(kKeyA) +
                              "\",\"name\":\"desk\",\"extra\":[1]},\n"
                              "[\"" + std::string(kKeyB) + "\",\"laptop\",true],"
                              "{\"name\":\"again\",\"public\":\"" + std::string(kKeyA) +
                              "\",\"over_internet\":true,\"through_controller\":false}] \n";
  auto t = load(content);
  ASSERT_TRUE(t) << t.error().text();
  // Serials come from the key bytes, so both entries of kKeyA share serial a.
  const Serial a = serial_from_key(key_bytes(kKeyA));
  const Serial b = serial_from_key(key_bytes(kKeyB));
  ASSERT_EQ(t->peers.size(), 3u);
  EXPECT_EQ(t->peers[0], (TrustedPeer{a, std::string(kKeyA), "desk"}));
  EXPECT_EQ(t->peers[1], (TrustedPeer{b, lower(kKeyB), "laptop"}));
  EXPECT_EQ(t->peers[2], (TrustedPeer{a, std::string(kKeyA), "again"}));
  // b is marked only by the array element's third member. a's marks come from its second object,
  // which sets over_internet alone.
  EXPECT_EQ(t->through_controller, std::set<Serial>{b});
  EXPECT_EQ(t->over_internet, std::set<Serial>{a});
  EXPECT_TRUE(t->is_peer(a));
  EXPECT_TRUE(t->is_peer(b));
  // A key differing from kKeyB only in its first byte gives a serial that no peer has.
  EXPECT_FALSE(t->is_peer(serial_from_key(key_bytes(lower(kKeyB).replace(0, 2, "00")))));
}

// Both loads write the same trusted.json in turn. The hex case is normalised before the serial and
// stored key are made, so the two peer lists compare equal whole.
TEST_F(Trusted, UpperAndLowerCaseKeysGiveOneSerial) {
  auto upper = load(std::string("[{\"public\":\"") + std::string(kKeyB) + "\",\"name\":\"x\"}]");
  auto lowered = load(std::string("[{\"public\":\"") + lower(kKeyB) + "\",\"name\":\"x\"}]");
  ASSERT_TRUE(upper && lowered);
  EXPECT_EQ(upper->peers, lowered->peers);
}

TEST_F(Trusted, RefusesDamagedFilesWhole) {
  const std::string good = "{\"public\":\"" + std::string(kKeyA) + "\",\"name\":\"good\"}";
  struct Case {
    std::string content;
    std::string_view text_prefix;  // of the error's display text
  };
  const std::string damaged = "saved data is damaged: trusted.json: ";
  const std::string bad_key = "saved data is damaged: trusted.json: a badly written key";
  // In order: not an array, empty text, text after the array, a missing public, a missing name, a
  // repeated member, a number where a boolean belongs, and a bare number as an element.
  const Case cases[] = {
      {"{}", damaged},
      {"", damaged},
      {"[" + good + "] x", damaged},
      {"[{\"name\":\"x\"}]", damaged},
      {"[{\"public\":\"" + std::string(kKeyA) + "\"}]", damaged},
      {"[{\"public\":\"" + std::string(kKeyA) + "\",\"name\":\"x\",\"name\":\"y\"}]", damaged},
      {"[{\"public\":\"" + std::string(kKeyA) + "\",\"name\":\"x\",\"over_internet\":1}]", damaged},
      {"[" + good + ",3]", damaged},
      // Keys of the wrong length or with a non-hex digit, even beside good elements.
      {"[" + good + ",{\"public\":\"" + std::string(kKeyA.substr(1)) + "\",\"name\":\"x\"}]", bad_key},
      {"[" + good + ",{\"public\":\"" + std::string(kKeyA.substr(2)) + "\",\"name\":\"x\"}]", bad_key},
      {"[" + good + ",{\"public\":\"" + std::string(kKeyA) + "00\",\"name\":\"x\"}]", bad_key},
      {"[{\"public\":\"g" + std::string(kKeyA.substr(1)) + "\",\"name\":\"x\"}," + good + "]", bad_key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto t = load(c.content);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind(), BridgeError::Kind::Damaged);
    EXPECT_TRUE(t.error().text().starts_with(c.text_prefix)) << t.error().text();
    // Key faults must match bad_key exactly, with nothing after the prefix.
    if (c.text_prefix == bad_key) {
      EXPECT_EQ(t.error().text(), bad_key);
    }
  }
  // The file is only read.
  auto content = platform::fs::read_file(dir_ / "trusted.json");
  ASSERT_TRUE(content);
  // Each load overwrote the file, so the last case is what should remain. Equality shows a refused
  // load neither rewrote nor removed it.
  EXPECT_EQ(*content, cases[std::size(cases) - 1].content);
}

TEST_F(Trusted, OtherReadFailuresAreIoErrors) {
  // A folder named trusted.json exists but cannot be read as a file. That must report Io, not
  // Damaged and not an empty result.
  ASSERT_TRUE(platform::fs::create_dirs(dir_ / "trusted.json"));
  auto t = load_trusted(dir_.path());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind(), BridgeError::Kind::Io);
  EXPECT_TRUE(t.error().text().starts_with("network or file error: ")) << t.error().text();
}

}  // namespace
}  // namespace bridge::identity
