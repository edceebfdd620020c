/*
 * Tests the Windows log file and host name. A log opened with a 100-byte limit keeps appending
 * across reopenings, but a file already past that limit is started anew, and a folder at the path
 * is refused. The host name is read from COMPUTERNAME and given as UTF-8. It is empty for an empty
 * variable, and there is no name when the variable is unset or is not valid UTF-16.
 */
#include "platform/log_file.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "platform/fs.h"
#include "support/temp_dir.h"

namespace platform::log_file {
namespace {

TEST(WindowsLogFile, AppendsAndStartsAnewPastTheLimit) {
  testing_support::TempDir dir;
  const auto path = dir / "service.log";
  {
    auto log = open(path, 100);
    ASSERT_TRUE(log) << log.error().text();
    ASSERT_TRUE(log->append("one\n"));
  }
  {
    auto log = open(path, 100);
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->append("two\n"));
  }
  EXPECT_EQ(fs::read_file(path).value(), "one\ntwo\n");

  // 101 bytes is one past the 100-byte limit, so the next open and append must not keep them.
  ASSERT_TRUE(fs::write_file(path, std::string(101, 'x')));
  auto log = open(path, 100);
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->append("fresh\n"));
  EXPECT_EQ(fs::read_file(path).value(), "fresh\n");
}

TEST(WindowsLogFile, AFolderInItsPlaceIsRefused) {
  testing_support::TempDir dir;
  ASSERT_TRUE(fs::create_dirs(dir / "service.log"));
  EXPECT_FALSE(open(dir / "service.log", 100));
}

TEST(WindowsHostName, TheComputerNameVariable) {
  wchar_t saved[256] = {};
  const bool had_name = GetEnvironmentVariableW(L"COMPUTERNAME", saved, 256) > 0;
  // 0xDC00 is a low surrogate with no high one before it, so the value is not valid UTF-16 and
  // gives no name.
  const wchar_t lone_surrogate[] = {L'P', static_cast<wchar_t>(0xDC00), 0};
  struct Case {
    const wchar_t* value;  // null: not set
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {L"DESK-\u00c5", "DESK-\xc3\x85"},
      {L"", ""},
      {nullptr, std::nullopt},
      {lone_surrogate, std::nullopt},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"COMPUTERNAME", c.value));
    EXPECT_EQ(host_name(), c.name);
  }
  // Restores the variable as it was, or removes it if it was unset.
  SetEnvironmentVariableW(L"COMPUTERNAME", had_name ? saved : nullptr);
}

}  // namespace
}  // namespace platform::log_file
