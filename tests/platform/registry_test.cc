/*
 * Checks the registry read on POSIX, where each key is a JSON file. It first repeats the pure
 * value rules, then reads named values from a policy file and a settings file that the fixture
 * writes into a temporary folder with chosen modes. A missing file reads as no value. A file that
 * is group- or world-writable, owned by another uid, not a regular file or not parseable makes
 * every read from it an error, even for names it lacks.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace platform::registry {
namespace {

namespace fs = std::filesystem;

TEST(RegistryRules, WhenAValueCountsAsSet) {
  struct Case {
    Value value;
    bool set;
  };
  // Nonzero numbers and bytes are set; trimmed, case-insensitive false, 0, no and off are not.
  const Case cases[] = {
      {Dword{0}, false},
      {Dword{1}, true},
      {Dword{0xFFFFFFFF}, true},
      {Text{}, false},
      {Text{" FALSE "}, false},
      {Text{"Yes"}, true},
      {Text{"0"}, false},
      {Text{"no"}, false},
      {Text{"Off"}, false},
      {Text{"\t\n false\r\n"}, false},
      {Text{"\xC2\xA0off\xE3\x80\x80"}, false},  // no-break space, ideographic space
      {Text{"\xE2\x80\xA8no\xC2\x85"}, false},   // line separator, next line
      {Text{"\xE2\x80\x8Bno"}, true},            // zero width space is not white space
      {Text{"n o"}, true},
      {Text{"00"}, true},
      {Text{"true"}, true},
      {Text{"on"}, true},
      {Text{"none"}, true},
      {Text{"disabled"}, true},
      {Text{"1"}, true},
      {Text{"2"}, true},
      {Text{"\xC3\x96"}, true},
      {Bytes{}, false},
      {Bytes{0, 0}, false},
      {Bytes{0, 1}, true},
      {Bytes{1, 0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.value.index()) + " " +
                 (std::holds_alternative<Text>(c.value) ? std::get<Text>(c.value) : ""));
    EXPECT_EQ(is_set(c.value), c.set);
  }
}

TEST(RegistryRules, ValuesOfAFile) {
  // A value the parser cannot map keeps its name with no value, so the parse still succeeds.
  auto entries = parse_values(R"( {"A": 7, "B": "on", "C": [0, 255], "D": [], "E": "x\u0000y",
      "F": true, "G": null, "H": -1, "I": 1.5, "J": 4294967296, "K": [256], "L": [1, [2]], "M": {"a": 1},
      "N": ["1"], "O": 4294967295, "P": [1, 2.0]} )");
  ASSERT_TRUE(entries.has_value()) << entries.error().text();
  struct Want {
    const char* name;
    std::optional<Value> value;
  };
  const Want want[] = {
      {"A", Value{Dword{7}}},      {"B", Value{Text{"on"}}},   {"C", Value{Bytes{0, 255}}},
      {"D", Value{Bytes{}}},       {"E", Value{Text{"x"}}},    {"F", std::nullopt},
      {"G", std::nullopt},         {"H", std::nullopt},        {"I", std::nullopt},
      {"J", std::nullopt},         {"K", std::nullopt},        {"L", std::nullopt},
      {"M", std::nullopt},         {"N", std::nullopt},        {"O", Value{Dword{0xFFFFFFFF}}},
      {"P", std::nullopt},
  };
  ASSERT_EQ(entries->size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ((*entries)[i].name, want[i].name);
    EXPECT_EQ((*entries)[i].value, want[i].value);
  }

  // Each of these malformed documents is rejected with InvalidData.
  for (const char* bad : {"", "[]", "1", "\"x\"", "{", "{\"A\":1} x", "{\"A\":1,\"A\":2}", "{\"A\":1,}",
                          "{\"A\":\"\xFF\"}"}) {
    SCOPED_TRACE(bad);
    auto result = parse_values(bad);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, IoKind::InvalidData);
  }
  EXPECT_TRUE(parse_values("{}").has_value());
}

class RegistryFiles : public testing::Test {
 protected:
  // chmod runs after the write, so the mode is exact whatever the umask; 0644 is the default mode
  // of an acceptable file.
  void write(const fs::path& path, const std::string& text, unsigned mode = 0644) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }

  testing_support::TempDir tmp_;
  // The policy path, the settings path, and the uid that must own both. Using the test's effective
  // uid makes the files it writes acceptable.
  Files files_{tmp_ / "policy.json", tmp_ / "settings.json", static_cast<std::uint32_t>(::geteuid())};
};

TEST_F(RegistryFiles, ReadsEachValueFromItsFile) {
  // Before any file exists, a read yields no value and no error.
  EXPECT_EQ(read_value(files_, Key::Policy, "Disabled"), std::nullopt);  // no file
  write(files_.policy, R"({"Disabled": 1, "Odd": false})");
  write(files_.settings, R"({"BrokerService": "off"})");
  EXPECT_EQ(read_value(files_, Key::Policy, "Disabled"), Value{Dword{1}});
  EXPECT_EQ(read_value(files_, Key::Policy, "DisableSessions"), std::nullopt);
  // Names must match exactly, and each key reads only its own file.
  EXPECT_EQ(read_value(files_, Key::Policy, "disabled"), std::nullopt);  // names match exactly
  EXPECT_EQ(read_value(files_, Key::Policy, "BrokerService"), std::nullopt);
  EXPECT_EQ(read_value(files_, Key::Settings, "BrokerService"), Value{Text{"off"}});
  // flag applies is_set to the text "off", giving false.
  EXPECT_EQ(flag(files_, Key::Settings, "BrokerService"), false);
  EXPECT_EQ(policy_flag(files_, "Disabled"), true);
  EXPECT_EQ(policy_flag(files_, "Missing"), std::nullopt);

  // The boolean parses to a name with no value, which policy_flag reports as InvalidData, unlike
  // an absent name, which gives nullopt.
  auto odd = policy_flag(files_, "Odd");
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().kind, IoKind::InvalidData);
}

TEST_F(RegistryFiles, AFileOthersCouldWriteOrNotParseIsAReadError) {
  struct Case {
    const char* what;
    std::string text;
    unsigned mode;
    IoKind kind;
  };
  // Either write bit for group or others refuses the file as PermissionDenied; broken JSON or a
  // repeated name gives InvalidData.
  const Case cases[] = {
      {"group-writable", R"({"Disabled": 0})", 0664, IoKind::PermissionDenied},
      {"writable by others", R"({"Disabled": 0})", 0646, IoKind::PermissionDenied},
      {"not JSON", R"({"Disabled": 0)", 0644, IoKind::InvalidData},
      {"a name twice", R"({"Disabled": 0, "Disabled": 0})", 0644, IoKind::InvalidData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write(files_.policy, c.text, c.mode);
    auto value = read_value(files_, Key::Policy, "Disabled");
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().kind, c.kind);
    // Every name of such a file is unreadable, those that are missing too.
    EXPECT_FALSE(policy_flag(files_, "Missing").has_value());
  }

  write(files_.policy, R"({"Disabled": 0})", 0600);
  EXPECT_EQ(policy_flag(files_, "Disabled"), false);
  // The same 0600 file read with an expected owner one uid higher is refused.
  Files other = files_;
  other.owner_uid = files_.owner_uid + 1;
  EXPECT_EQ(policy_flag(other, "Disabled").error().kind, IoKind::PermissionDenied);

  // A directory at the policy path cannot be read as a policy file.
  fs::create_directory(tmp_ / "folder.json");
  other.policy = tmp_ / "folder.json";
  other.owner_uid = files_.owner_uid;
  EXPECT_FALSE(policy_flag(other, "Disabled").has_value());
}

TEST_F(RegistryFiles, AFileOwnedByAnotherUserIsAReadErrorForRoot) {
  // Only root can chown the file to uid 4321, so the owner check for root is tested only when
  // running as root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  write(files_.policy, R"({"Disabled": 0})", 0644);
  Files root = files_;
  root.owner_uid = 0;
  EXPECT_EQ(policy_flag(root, "Disabled"), false);
  ASSERT_EQ(::chown(files_.policy.c_str(), 4321, 0), 0);
  EXPECT_EQ(policy_flag(root, "Disabled").error().kind, IoKind::PermissionDenied);
}

}  // namespace
}  // namespace platform::registry
