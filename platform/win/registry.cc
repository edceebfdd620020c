#include "platform/registry.h"

#include <cstring>

#include "win.h"

namespace platform::registry {

namespace {

// The value of the bytes `data` of registry type `type`.
Value decode(DWORD type, const std::vector<std::uint8_t>& data) {
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    std::wstring units(data.size() / 2, L'\0');
    std::memcpy(units.data(), data.data(), units.size() * 2);
    units.resize(std::wcslen(units.c_str()));
    return Text(win::narrow(units));
  }
  if (type == REG_DWORD && data.size() >= 4) {
    return Dword(data[0]) | Dword(data[1]) << 8 | Dword(data[2]) << 16 | Dword(data[3]) << 24;
  }
  return Bytes(data);
}

std::unexpected<ReadError> read_error(Unreadable what, LSTATUS status, const std::string& key,
                                      std::string_view name) {
  const std::string where =
      what == Unreadable::File ? "open HKLM\\" + key : "read HKLM\\" + key + "\\" + std::string(name);
  return std::unexpected(ReadError{what, io_error_from_win32(static_cast<std::uint32_t>(status), where)});
}

// Closes the key it holds when it goes.
class OpenKey {
 public:
  OpenKey() = default;
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  ~OpenKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

}  // namespace

Files files_in(const std::string& dir) {
  return Files{.policy = dir + "\\Policy", .settings = dir + "\\Settings"};
}

ReadResult read_value(const Files& files, Key key, std::string_view name) {
  const std::string& path = key == Key::Policy ? files.policy : files.settings;
  const std::wstring wide_key = win::widen(path);
  const std::wstring wide_name = win::widen(name);
  // The key is opened first, so that a key that cannot be read is told
  // apart from a value of it that cannot.
  OpenKey opened;
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide_key.c_str(), 0, KEY_QUERY_VALUE, opened.out());
  if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) return std::nullopt;
  if (status != ERROR_SUCCESS) return read_error(Unreadable::File, status, path, name);
  DWORD type = 0;
  DWORD size = 0;
  status = RegGetValueW(opened.get(), nullptr, wide_name.c_str(), RRF_RT_ANY, &type, nullptr, &size);
  if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) return std::nullopt;
  if (status != ERROR_SUCCESS) return read_error(Unreadable::Value, status, path, name);
  // Between the two calls the value may change; whatever the second call
  // finds, a missing value included, is then an error.
  std::vector<std::uint8_t> data(size);
  DWORD got = size;
  status = RegGetValueW(opened.get(), nullptr, wide_name.c_str(), RRF_RT_ANY, &type,
                        data.empty() ? nullptr : data.data(), &got);
  if (status != ERROR_SUCCESS) return read_error(Unreadable::Value, status, path, name);
  data.resize(std::min<std::size_t>(got, data.size()));
  return decode(type, data);
}

}  // namespace platform::registry
