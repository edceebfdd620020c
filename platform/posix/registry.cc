#include "platform/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "owned_fd.h"
#include "platform/rules/registry.h"

namespace platform::registry {

namespace {

using Path = std::filesystem::path;

std::unexpected<IoError> refuse(const Path& path, std::string why) {
  return std::unexpected(io_error(IoKind::PermissionDenied, path.string() + ": " + why));
}

// The text of the file at `path`, none when there is no such file, or an
// error when it cannot be read or could be written by someone but `owner`.
// The checks are made on the open file, so a file swapped in between is
// judged itself.
std::expected<std::optional<std::string>, IoError> read_owned_file(const Path& path, std::uint32_t owner) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return std::unexpected(io_error_from_errno(errno, "open " + path.string()));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error_from_errno(errno, "stat " + path.string()));
  if (!S_ISREG(st.st_mode)) return refuse(path, "not a regular file");
  if (st.st_uid != owner) return refuse(path, "owned by uid " + std::to_string(st.st_uid));
  // With an access list the group bits are its mask, so no named entry can
  // write either when they hold no write bit.
  if ((st.st_mode & 022) != 0) return refuse(path, "writable by group or others");
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno(errno, "read " + path.string()));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

Files files_in(const std::string& dir) {
  Files files;
  files.policy = std::filesystem::path(dir) / "policy.json";
  files.settings = std::filesystem::path(dir) / "settings.json";
  return files;
}

ReadResult read_value(const Files& files, Key key, std::string_view name) {
  const Path& path = key == Key::Policy ? files.policy : files.settings;
  // Until the file has been parsed, a failure is the whole file's.
  auto text = read_owned_file(path, files.owner_uid);
  if (!text) return std::unexpected(ReadError{Unreadable::File, std::move(text.error())});
  if (!*text) return std::nullopt;
  auto entries = parse_values(**text);
  if (!entries) {
    IoError error = entries.error();
    error.message = path.string() + ": " + error.message;
    return std::unexpected(ReadError{Unreadable::File, std::move(error)});
  }
  for (Entry& entry : *entries) {
    if (entry.name != name) continue;
    if (!entry.value) {
      return std::unexpected(
          ReadError{Unreadable::Value, io_error(IoKind::InvalidData, path.string() + ": the value " + entry.name +
                                                                         " is not a number, a text or a list of bytes")});
    }
    return std::move(entry.value);
  }
  return std::nullopt;
}

}  // namespace platform::registry
