#pragma once
// A real X server for a test: Xvfb on a display number it picks itself,
// accepting only clients that present its cookie, stopped when the object
// goes. It does not reset when its last client leaves (a desktop's server
// always has its session's clients), so its access list lasts between
// connections. `ok()` is false when Xvfb is not installed or did not come up.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace testing_support {

inline constexpr const char* kXvfb = "/usr/bin/Xvfb";

/// One entry of an X authority file: the family, address, display number,
/// name and data, each with its 16-bit big-endian length.
inline std::string xauth_entry(std::uint16_t family, const std::string& address, const std::string& number,
                               const std::string& cookie) {
  std::string out;
  auto u16 = [&out](std::size_t v) {
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
  };
  auto field = [&](const std::string& s) {
    u16(s.size());
    out += s;
  };
  u16(family);
  field(address);
  field(number);
  field("MIT-MAGIC-COOKIE-1");
  field(cookie);
  return out;
}

class XServer {
 public:
  static constexpr std::uint16_t kFamilyLocal = 256;
  static constexpr std::uint16_t kFamilyWild = 65535;

  XServer() {
    if (::access(kXvfb, X_OK) != 0) return;
    std::ofstream(dir_ / "server-auth", std::ios::binary) << xauth_entry(kFamilyWild, "", "", cookie());
    int ready[2];
    if (::pipe(ready) != 0) return;
    std::vector<std::string> args{kXvfb,          "-displayfd", std::to_string(ready[1]),
                                  "-nolisten",    "tcp",        "-auth",
                                  (dir_ / "server-auth").string(), "-screen", "0", "64x64x8", "-noreset"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execv(kXvfb, argv.data());
      ::_exit(127);
    }
    ::close(ready[1]);
    std::string number;
    pollfd p{ready[0], POLLIN, 0};
    char c = 0;
    while (::poll(&p, 1, 10'000) > 0 && ::read(ready[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(ready[0]);
    if (number.empty()) return;
    display_ = ":" + number;
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    // The person's file: a cookie for this host and display.
    std::ofstream(dir_ / "person-auth", std::ios::binary)
        << xauth_entry(kFamilyLocal, "elsewhere", number, "wrong-cookie-16b")
        << xauth_entry(kFamilyLocal, host, number, cookie());
  }
  ~XServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }
  /// An authority file with the server's cookie for this display.
  std::filesystem::path authority() const { return dir_ / "person-auth"; }
  std::filesystem::path folder() const { return dir_.path(); }

 private:
  static std::string cookie() { return "0123456789abcdef"; }

  TempDir dir_;
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace testing_support
