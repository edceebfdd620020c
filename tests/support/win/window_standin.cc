// A stand-in for the approval window and for the launcher's helper runs in
// the tests of the Windows launch calls. By its first argument:
//
//   --exit <n>                      ends with code n
//   --sleep <ms>                    sleeps, then ends with 0
//   --nonce <nonce> --options <o>   writes "window-<nonce>.seen" beside its
//                                   own file: its command line, its working
//                                   folder and its environment, one a line;
//                                   then ends with the code its nonce's first
//                                   four hex digits give, except that ffff
//                                   stays 5 s and ends with 0

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::filesystem::path own_folder() {
  std::wstring own(MAX_PATH, L'\0');
  own.resize(GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size())));
  return std::filesystem::path(own).parent_path();
}

std::string utf8(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<std::size_t>(n - 1) : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string what = argv[1];
  if (what == "--exit") return std::atoi(argv[2]);
  if (what == "--sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
    return 0;
  }
  if (what != "--nonce") return 2;
  std::ofstream out(own_folder() / ("window-" + std::string(argv[2]) + ".seen"), std::ios::binary);
  out << utf8(GetCommandLineW()) << '\n';
  wchar_t folder[MAX_PATH] = {};
  GetCurrentDirectoryW(MAX_PATH, folder);
  out << utf8(folder) << '\n';
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) out << utf8(entry) << '\n';
  FreeEnvironmentStringsW(block);
  out.close();
  const std::string nonce = argv[2];
  const unsigned long code = std::strtoul(nonce.substr(0, 4).c_str(), nullptr, 16);
  if (code == 0xffff) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    return 0;
  }
  return static_cast<int>(code);
}
