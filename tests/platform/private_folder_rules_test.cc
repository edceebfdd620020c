/*
 * Checks the pure rules behind making a folder private. The rules decide whether an ACL string
 * grants full access to one SID alone, read a SID from whoami output, word an icacls failure,
 * decode the second line of an icacls save file, normalise a Windows path and quote a tool's
 * command line. Every function takes plain strings or codes, so no tool is started. Each test is a
 * table of cases run in a loop under SCOPED_TRACE, so a failure names the input that broke it.
 */
#include "platform/rules/private_folder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform::private_folder {
namespace {

TEST(AclIsPrivate, Rules) {
  const std::string user = "S-1-5-21-1004336348-1177238915-682003330-1001";
  struct Case {
    std::string acl;
    std::string sid;
    bool is_private;
  };
  // Private means a protected DACL (P, with or without AI) holding exactly one allow ACE with OICI
  // and FA for the given SID. A SACL after it is accepted. A second ACE, trailing text, a missing
  // P, FR instead of FA, CI alone, a deny ACE, a longer SID or an unclosed ACE each make it not
  // private. An alias matches only its own SID: LA matches a SID ending in -500 but not one ending
  // in -5000, and SY matches S-1-5-18 but not the user's SID.
  const Case cases[] = {
      {"D:PAI(A;OICI;FA;;;" + user + ")", user, true},
      {"D:P(A;OICI;FA;;;" + user + ")", user, true},
      {"D:PAI(A;OICI;FA;;;" + user + ")S:AI(AU;FA;;;;WD)", user, true},
      {"D:PAI(A;OICI;FA;;;" + user + ")(A;OICI;FA;;;SY)", user, false},
      {"D:PAI(A;OICI;FA;;;" + user + ")x", user, false},
      {"D:AI(A;OICI;FA;;;" + user + ")", user, false},
      {"D:PAI(A;OICI;FR;;;" + user + ")", user, false},
      {"D:PAI(A;CI;FA;;;" + user + ")", user, false},
      {"D:PAI(D;OICI;FA;;;" + user + ")", user, false},
      {"D:PAI(A;OICI;FA;;;" + user + "1)", user, false},
      {"D:PAI(A;OICI;FA;;;" + user, user, false},
      {"D:PAI", user, false},
      {"", user, false},
      {"D:PAI(A;OICI;FA;;;SY)", "S-1-5-18", true},
      {"D:PAI(A;OICI;FA;;;LS)", "S-1-5-19", true},
      {"D:PAI(A;OICI;FA;;;NS)", "S-1-5-20", true},
      {"D:PAI(A;OICI;FA;;;LA)", "S-1-5-21-1-2-3-500", true},
      {"D:PAI(A;OICI;FA;;;LG)", "S-1-5-21-1-2-3-501", true},
      {"D:PAI(A;OICI;FA;;;SY)", user, false},
      {"D:PAI(A;OICI;FA;;;LA)", "S-1-5-21-1-2-3-5000", false},
      {"D:PAI(A;OICI;FA;;;LS)", "S-1-5-18", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.acl + " for " + c.sid);
    EXPECT_EQ(acl_is_private(c.acl, c.sid), c.is_private);
  }
}

TEST(SidFromWhoami, Rules) {
  const std::string sid = "S-1-5-21-1004336348-1177238915-682003330-1001";
  struct Case {
    std::string output;
    int exit_code;
    std::optional<std::string> sid;
  };
  // The SID may stand alone or as the last quoted field, and the last SID-shaped field wins. A
  // nonzero exit code gives no SID even when the output is good. An empty field, empty output, or
  // an underscore, space or non-ASCII byte inside the SID also gives none.
  const Case cases[] = {
      {"\"host\\person\",\"" + sid + "\"\r\n", 0, sid},
      {"\"host\\person\",\"" + sid + "\"\n", 0, sid},
      {sid, 0, sid},
      {"\"S-1-5-21-9\",\"" + sid + "\"\r\n", 0, sid},  // the last occurrence counts
      {"\"host\\person\",\"" + sid + "\"\r\n", 1, std::nullopt},
      {"\"host\\person\",\"\"\r\n", 0, std::nullopt},
      {"", 0, std::nullopt},
      {"\"host\\person\",\"S-1-5-21_1\"\r\n", 0, std::nullopt},
      {"\"host\\person\",\"S-1-5-21 1\"\r\n", 0, std::nullopt},
      {"\"host\\person\",\"S-1-5-21-\xC3\xA9-1\"\r\n", 0, std::nullopt},
      {"\"host\\person\",\"S-1-\xFF" "1\"\r\n", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(sid_from_whoami(c.output, c.exit_code), c.sid);
  }
}

// The run's error carries the sentence once, with the code after it.
TEST(IcaclsFailureText, DecimalOrHex) {
  // Codes up to 0x7FFFFFFF are shown in decimal and codes with the top bit set in lowercase hex
  // after 0x, so 5 gives "5" and 0xC000013A gives "0xc000013a".
  const std::string prefix = "could not make the bridge folder private: icacls failed with exit code: ";
  const std::pair<std::uint32_t, std::string> cases[] = {
      {5, "5"}, {0x7FFFFFFF, "2147483647"}, {0x80070005, "0x80070005"}, {0xC000013A, "0xc000013a"}};
  for (const auto& [code, shown] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(icacls_failure_text(code), prefix + shown);
    // icacls_failure wraps the same text in an error whose kind is PermissionDenied.
    const IoError failure = icacls_failure(code);
    EXPECT_EQ(failure.kind, IoKind::PermissionDenied);
    EXPECT_EQ(failure.text(), prefix + shown);
  }
}

std::string utf16(std::u16string_view text) {
  std::string bytes;
  for (char16_t u : text) {
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  return bytes;
}

TEST(AclFromSaveFile, SecondLine) {
  struct Case {
    std::string bytes;
    std::string acl;
  };
  // The ACL is the second line, ending at CR LF, LF or the end of the data, converted to UTF-8. A
  // missing second line or empty input yields an empty string, and an odd final byte is dropped. A
  // surrogate pair becomes one four-byte character. A lone high or low surrogate is replaced
  // rather than dropped, and the high one does not swallow the x that follows it.
  const Case cases[] = {
      {utf16(u"bridge\r\nD:PAI(A;OICI;FA;;;SY)\r\n"), "D:PAI(A;OICI;FA;;;SY)"},
      {utf16(u"bridge\nD:PAI(A;OICI;FA;;;SY)\nmore\n"), "D:PAI(A;OICI;FA;;;SY)"},
      {utf16(u"bridge\r\nD:P"), "D:P"},
      {utf16(u"bridge\r\nD:P") + "x", "D:P"},  // a last odd byte is ignored
      {utf16(u"bridge\r\n"), ""},
      {utf16(u"bridge"), ""},
      {"", ""},
      {utf16(u"b\u00e9\r\n\u00e9\U0001F600"), "\xC3\xA9\xF0\x9F\x98\x80"},
      {utf16(u"b\r\n") + utf16(std::u16string(1, char16_t{0xD800})) + utf16(u"x"), "\xEF\xBF\xBDx"},
      {utf16(u"b\r\n") + utf16(std::u16string(1, char16_t{0xDC00})), "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.acl);
    EXPECT_EQ(acl_from_save_file(c.bytes), c.acl);
  }
}

TEST(WindowsPathText, Normalised) {
  struct Case {
    std::string_view path;
    std::string_view text;
  };
  // Slashes become backslashes, runs of separators collapse to one and a trailing separator is
  // dropped. A drive root keeps its backslash, and a UNC path keeps its two leading backslashes.
  const Case cases[] = {
      {"C:\\ProgramData\\Mirelot\\bridge", "C:\\ProgramData\\Mirelot\\bridge"},
      {"C:/ProgramData/Mirelot/bridge", "C:\\ProgramData\\Mirelot\\bridge"},
      {"C:\\ProgramData\\\\Mirelot//bridge\\", "C:\\ProgramData\\Mirelot\\bridge"},
      {"C:\\data\\/\\", "C:\\data"},
      {"C:\\", "C:\\"},
      {"\\\\server\\share\\\\x\\", "\\\\server\\share\\x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(windows_path_text(c.path), c.text);
  }
}

// The command lines the tools are started with. Each argument must come
// back whole from the program's C runtime: the SID grant holds parentheses
// and a colon, a folder path can hold spaces and end in a backslash.
TEST(ToolCommandLines, ArgumentsComeBackWhole) {
  const std::string sid = "S-1-5-21-1004336348-1177238915-682003330-1001";
  struct Case {
    std::string program;
    std::vector<std::string> arguments;
    std::string line;
  };
  const Case cases[] = {
      {"C:\\Windows\\System32\\whoami.exe", whoami_arguments(), "C:\\Windows\\System32\\whoami.exe /user /fo csv /nh"},
      {"C:\\Windows\\System32\\icacls.exe",
       {"C:\\Users\\Ann\\AppData\\Local\\Mirelot\\bridge", "/reset"},
       "C:\\Windows\\System32\\icacls.exe C:\\Users\\Ann\\AppData\\Local\\Mirelot\\bridge /reset"},
      {"C:\\Windows\\System32\\icacls.exe",
       [&] {
         // The grant arguments follow the folder path. The grant stays unquoted despite its colon
         // and parentheses because it holds no space.
         std::vector<std::string> a{"C:\\Data\\bridge"};
         for (const std::string& s : icacls_grant_arguments(sid)) a.push_back(s);
         return a;
       }(),
       "C:\\Windows\\System32\\icacls.exe C:\\Data\\bridge /inheritance:r /grant:r *" + sid + ":(OI)(CI)F"},
      {"C:\\Windows\\System32\\icacls.exe",
       [] {
         // The path with a space is quoted both as the folder and as the save target.
         std::vector<std::string> a{"C:\\Users\\Ann Lee\\bridge"};
         for (const std::string& s : icacls_save_arguments("C:\\Users\\Ann Lee\\bridge.acl")) a.push_back(s);
         return a;
       }(),
       "C:\\Windows\\System32\\icacls.exe \"C:\\Users\\Ann Lee\\bridge\" /save \"C:\\Users\\Ann Lee\\bridge.acl\""},
      {"C:\\Program Files\\x.exe", {"", "a\"b", "tail\\ ", "end\\", "\\\\server\\share"},
       "\"C:\\Program Files\\x.exe\" \"\" \"a\\\"b\" \"tail\\ \" end\\ \\\\server\\share"},
      {"x.exe", {"dir with space\\", "q\\\"", "tab\there"},
       "x.exe \"dir with space\\\\\" \"q\\\\\\\"\" \"tab\there\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(command_line(c.program, c.arguments), c.line);
  }
}

}  // namespace
}  // namespace platform::private_folder
