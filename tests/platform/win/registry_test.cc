/*
 * Tests registry reads against real values written under HKEY_LOCAL_MACHINE. Each registry type
 * maps to one Value alternative: Dword, Bytes or UTF-8 Text. A missing key or value reads as an
 * empty optional rather than an error, and flags come from numbers or trimmed words. The fixture
 * makes a randomly named base key per test and gives the readers a Files that names its two
 * subkeys. put asserts each write, so these tests need write access to that hive.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace platform::registry {
namespace {

// Two fresh keys under HKEY_LOCAL_MACHINE standing for the policy and the
// settings key, removed with their values when the fixture goes.
class RegistryKeys : public testing::Test {
 protected:
  RegistryKeys() {
    // The random suffix keeps separate runs from sharing keys; RegSetKeyValueW creates each subkey
    // on its first write.
    const std::string base = "Software\\MirelotTest-" + std::to_string(std::random_device()());
    files_.policy = base + "\\Policies";
    files_.settings = base + "\\Settings";
    // Widening char by char works because the base is ASCII letters, digits and backslashes.
    base_ = std::wstring(base.begin(), base.end());
  }
  // Removes the base key with both subkeys and all their values; a failure here is ignored.
  ~RegistryKeys() override { RegDeleteTreeW(HKEY_LOCAL_MACHINE, base_.c_str()); }

  void put(Key key, const wchar_t* name, DWORD type, const void* data, DWORD size) {
    const std::string& path = key == Key::Policy ? files_.policy : files_.settings;
    const std::wstring wide(path.begin(), path.end());
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, wide.c_str(), name, type, data, size), ERROR_SUCCESS);
  }
  void put_text(Key key, const wchar_t* name, std::wstring_view text, DWORD type = REG_SZ) {
    // The size is in bytes and has no terminator, since a view carries none; for CutAtNul it is 6
    // characters, 12 bytes, with the NUL inside.
    put(key, name, type, text.data(), static_cast<DWORD>(text.size() * sizeof(wchar_t)));
  }

  Files files_;
  std::wstring base_;
};

TEST_F(RegistryKeys, EachTypeReadsAsItsValue) {
  // Stored little-endian, these bytes read as the number 0x04030201.
  const std::uint8_t dword[] = {0x01, 0x02, 0x03, 0x04};
  // A DWORD value only two bytes long reads back as raw Bytes, not as a number.
  const std::uint8_t short_dword[] = {0x07, 0x00};
  // A QWORD is not turned into a number either; its eight bytes come back as they are.
  const std::uint8_t qword[] = {1, 0, 0, 0, 0, 0, 0, 0};
  const std::uint8_t binary[] = {0, 0, 9};
  // The literal adds its own terminator, so sizeof covers a, NUL, b, NUL, NUL: five wchar_t, the
  // ten bytes expected below.
  const wchar_t multi[] = L"a\0b\0";
  const wchar_t lone_surrogate[] = {L'x', static_cast<wchar_t>(0xD800), L'y', 0};
  put(Key::Policy, L"Dword", REG_DWORD, dword, sizeof dword);
  put(Key::Policy, L"ShortDword", REG_DWORD, short_dword, sizeof short_dword);
  put(Key::Policy, L"Qword", REG_QWORD, qword, sizeof qword);
  put(Key::Policy, L"Binary", REG_BINARY, binary, sizeof binary);
  put(Key::Policy, L"Empty", REG_BINARY, nullptr, 0);
  put(Key::Policy, L"Multi", REG_MULTI_SZ, multi, sizeof multi);
  put_text(Key::Policy, L"Text", L"caf\u00e9 \u2603");
  put_text(Key::Policy, L"Expand", L"%SystemRoot%", REG_EXPAND_SZ);
  // The read stops at the embedded NUL, so only "on" is kept.
  put_text(Key::Policy, L"CutAtNul", std::wstring_view(L"on\0off", 6));
  put(Key::Policy, L"Surrogate", REG_SZ, lone_surrogate, sizeof lone_surrogate);

  wchar_t root[MAX_PATH] = {};
  const DWORD root_size = GetEnvironmentVariableW(L"SystemRoot", root, MAX_PATH);
  ASSERT_GT(root_size, 0u);
  // root_size excludes the terminator, and narrowing each wchar_t is valid only for an ASCII root.
  const std::string system_root(root, root + root_size);  // ASCII
  struct Case {
    const char* name;
    Value value;
  };
  const Case cases[] = {
      {"Dword", Dword{0x04030201}},
      {"ShortDword", Bytes{0x07, 0x00}},
      {"Qword", Bytes{1, 0, 0, 0, 0, 0, 0, 0}},
      {"Binary", Bytes{0, 0, 9}},
      {"Empty", Bytes{}},
      {"Multi", Bytes{'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}},
      {"Text", Text{"caf\xc3\xa9 \xe2\x98\x83"}},
      {"Expand", Text{system_root}},  // expanded by the read
      {"CutAtNul", Text{"on"}},
      {"Surrogate", Text{"x\xef\xbf\xbdy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_value(files_, Key::Policy, c.name);
    ASSERT_TRUE(read) << read.error().text();
    // The outer expected reports I/O failure and the inner optional reports absence, so both
    // layers are checked.
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(**read, c.value);
  }
}

TEST_F(RegistryKeys, MissingKeyOrValueIsAbsent) {
  // Nothing has been written under Settings yet, so that key does not exist.
  auto no_key = read_value(files_, Key::Settings, "BrokerService");
  ASSERT_TRUE(no_key);
  EXPECT_FALSE(no_key->has_value());
  const DWORD one = 1;
  // Creates the Settings key with another value, so the second read finds the key but not the
  // name.
  put(Key::Settings, L"Other", REG_DWORD, &one, sizeof one);
  auto no_value = read_value(files_, Key::Settings, "BrokerService");
  ASSERT_TRUE(no_value);
  EXPECT_FALSE(no_value->has_value());
}

TEST_F(RegistryKeys, FlagsReadTheirOwnKey) {
  const DWORD zero = 0;
  const DWORD two = 2;
  put(Key::Policy, L"Disabled", REG_DWORD, &two, sizeof two);
  // Settings holds the opposite answer, so each flag reads only the key it is given.
  put(Key::Settings, L"Disabled", REG_DWORD, &zero, sizeof zero);
  // Surrounding whitespace, here an ideographic space and a tab, is trimmed before the word is
  // matched.
  put_text(Key::Policy, L"AssistiveWindow", L"\u3000 OFF\t");
  put_text(Key::Policy, L"AssistiveInput", L" yes ");

  // A DWORD of 2 reads as true, so numeric flags are not limited to 0 and 1.
  EXPECT_EQ(policy_flag(files_, "Disabled"), Flag(true));
  EXPECT_EQ(flag(files_, Key::Settings, "Disabled"), Flag(false));
  EXPECT_EQ(policy_flag(files_, "AssistiveWindow"), Flag(false));
  EXPECT_EQ(policy_flag(files_, "AssistiveInput"), Flag(true));
  // A name set in neither key gives no flag rather than false.
  EXPECT_EQ(policy_flag(files_, "AlwaysOwnDesktop"), Flag(std::nullopt));
}

}  // namespace
}  // namespace platform::registry
