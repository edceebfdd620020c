#pragma once
// A stand-in for a person's display: a runtime folder with a real Wayland
// socket in it, and a login session record naming that folder's user.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace launcher_tests {

/// Binds a Unix socket at `path` (it stays there when the descriptor is
/// closed, as a compositor's does).
inline void make_socket(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::close(fd);
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// sessions/<id> and runtime/<uid>/wayland-0 under a temporary folder; the
/// runtime folder (0700) and socket belong to `person`.
struct FakeDisplay {
  explicit FakeDisplay(uid_t person, unsigned session_id = 7) : person(person), session_id(session_id) {
    std::filesystem::create_directories(dir / "sessions");
    std::filesystem::create_directories(runtime());
    ::chmod(dir.path().c_str(), 0755);
    ::chmod((dir / "runtime").c_str(), 0755);
    ::chmod(runtime().c_str(), 0700);
    make_socket(socket());
    ::chmod(socket().c_str(), 0755);
    if (::lchown(runtime().c_str(), person, person) != 0 || ::lchown(socket().c_str(), person, person) != 0) {
      // Only root can give them away; unprivileged runs use their own uid.
    }
    write_text(dir / "sessions" / std::to_string(session_id),
               "# This is private data. Do not parse.\nUID=" + std::to_string(person) +
                   "\nUSER=person\nACTIVE=1\nTYPE=wayland\nREMOTE=0\n");
  }
  std::filesystem::path runtime() const { return dir / "runtime" / std::to_string(person); }
  std::filesystem::path socket() const { return runtime() / "wayland-0"; }

  testing_support::TempDir dir;
  uid_t person;
  unsigned session_id;
};

}  // namespace launcher_tests
