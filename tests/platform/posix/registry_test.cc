/*
 * Tests read_value, flag and policy_flag against the policy and settings JSON files named by a
 * Files value in a per-test temporary directory. A lookup gives nothing, a typed Value, or a
 * ReadError saying whether the whole file or just that value could not be read. File-level errors
 * come from permissions, ownership or parsing and spoil every name in the file.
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

class RegistryFiles : public testing::Test {
 protected:
  void write(const fs::path& path, const std::string& text, unsigned mode = 0644) {
    // trunc replaces text left by an earlier loop iteration; chmod follows because the mode
    // ofstream creates the file with depends on the umask.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }

  // tmp_ is declared before files_, so it is constructed first; files_ builds both paths from it.
  testing_support::TempDir tmp_;
  Files files_{tmp_ / "policy.json", tmp_ / "settings.json", static_cast<std::uint32_t>(::geteuid())};
};

TEST_F(RegistryFiles, ReadsEachValueFromItsFile) {
  // A missing file is an absent value, not an error.
  EXPECT_EQ(read_value(files_, Key::Policy, "Disabled"), std::nullopt);  // no file
  write(files_.policy, R"({"Disabled": 1, "Odd": false})");
  write(files_.settings, R"({"BrokerService": "off"})");
  EXPECT_EQ(read_value(files_, Key::Policy, "Disabled"), Value{Dword{1}});
  EXPECT_EQ(read_value(files_, Key::Policy, "DisableSessions"), std::nullopt);
  EXPECT_EQ(read_value(files_, Key::Policy, "disabled"), std::nullopt);  // names match exactly
  EXPECT_EQ(read_value(files_, Key::Policy, "BrokerService"), std::nullopt);
  EXPECT_EQ(read_value(files_, Key::Settings, "BrokerService"), Value{Text{"off"}});
  // flag reads the text "off" as false and policy_flag reads Dword 1 as true; a name absent from
  // the file stays nullopt.
  EXPECT_EQ(flag(files_, Key::Settings, "BrokerService"), false);
  EXPECT_EQ(policy_flag(files_, "Disabled"), true);
  EXPECT_EQ(policy_flag(files_, "Missing"), std::nullopt);

  // A value of another type is that value's read error alone.
  auto odd = policy_flag(files_, "Odd");
  ASSERT_FALSE(odd.has_value());
  // The JSON boolean false is neither a number nor text, so only this name fails, with
  // InvalidData.
  EXPECT_EQ(odd.error().what, Unreadable::Value);
  EXPECT_EQ(odd.error().error.kind, IoKind::InvalidData);
}

// Each of these is the whole file's read error, for every name.
TEST_F(RegistryFiles, AFileOthersCouldWriteOrNotParseIsAReadError) {
  struct Case {
    const char* what;
    std::string text;
    unsigned mode;
    IoKind kind;
  };
  // Mode 0644 passes, but any group or other write bit (0664, 0646) is PermissionDenied; a
  // truncated object, a repeated name or a top-level array are InvalidData.
  const Case cases[] = {
      {"group-writable", R"({"Disabled": 0})", 0664, IoKind::PermissionDenied},
      {"writable by others", R"({"Disabled": 0})", 0646, IoKind::PermissionDenied},
      {"not JSON", R"({"Disabled": 0)", 0644, IoKind::InvalidData},
      {"a name twice", R"({"Disabled": 0, "Disabled": 0})", 0644, IoKind::InvalidData},
      {"not an object", R"([0])", 0644, IoKind::InvalidData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write(files_.policy, c.text, c.mode);
    auto value = read_value(files_, Key::Policy, "Disabled");
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().what, Unreadable::File);
    EXPECT_EQ(value.error().error.kind, c.kind);
    // Every name of such a file is unreadable, those that are missing too.
    auto missing = policy_flag(files_, "Missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().what, Unreadable::File);
  }

  write(files_.policy, R"({"Disabled": 0})", 0600);
  EXPECT_EQ(policy_flag(files_, "Disabled"), false);
  // With owner_uid one above the real owner, the error text names the file's actual owner, e.g.
  // "<policy path>: owned by uid 1000" when the test runs as uid 1000.
  Files other = files_;
  other.owner_uid = files_.owner_uid + 1;
  EXPECT_EQ(policy_flag(other, "Disabled").error(),
            (ReadError{Unreadable::File,
                       io_error(IoKind::PermissionDenied, files_.policy.string() + ": owned by uid " +
                                                              std::to_string(files_.owner_uid))}));

  // A folder at the policy path is a file-level error as well.
  fs::create_directory(tmp_ / "folder.json");
  other.policy = tmp_ / "folder.json";
  other.owner_uid = files_.owner_uid;
  auto folder = policy_flag(other, "Disabled");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().what, Unreadable::File);
}

TEST_F(RegistryFiles, AFileOwnedByAnotherUserIsAReadErrorForRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  write(files_.policy, R"({"Disabled": 0})", 0644);
  Files root = files_;
  // owner_uid 0 accepts the root-owned file; after chown to 4321 the same read is
  // PermissionDenied.
  root.owner_uid = 0;
  EXPECT_EQ(policy_flag(root, "Disabled"), false);
  ASSERT_EQ(::chown(files_.policy.c_str(), 4321, 0), 0);
  EXPECT_EQ(policy_flag(root, "Disabled").error().error.kind, IoKind::PermissionDenied);
}

}  // namespace
}  // namespace platform::registry
