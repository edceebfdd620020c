/*
 * Keeps a log file with a size cap and appends to it, and reads the host name. open() deletes a
 * regular file over the limit so the open creates it empty, refuses links and anything but a
 * regular file, then clears non-blocking mode on the descriptor. append() writes until every byte
 * is out.
 */
#include "platform/log_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "owned_fd.h"

namespace platform::log_file {

std::expected<void, IoError> LogFile::append(std::string_view bytes) {
  if (!handle_.valid()) return std::unexpected(io_error(IoKind::InvalidInput, "the log is not open"));
  // A short write leaves the rest of bytes for the next pass, and EINTR retries without using up
  // anything.
  while (!bytes.empty()) {
    const ssize_t n = ::write(handle_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno(errno, "write the log"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<LogFile, IoError> open(const std::filesystem::path& path, std::uint64_t limit) {
  struct stat st{};
  // Example: with limit 1000 and a 1500-byte log, the file is unlinked and the open below creates
  // it empty. lstat does not follow a link, so a link is never judged by its target's size.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > limit) {
    (void)::unlink(path.c_str());
  }
  // O_NONBLOCK keeps a FIFO put in the log's place from holding the open.
  OwnedFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(io_error_from_errno(errno, "open " + path.string()));
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error_from_errno(errno, "stat " + path.string()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(io_error(IoKind::InvalidInput, path.string() + " is not a regular file"));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // Cleared only after the regular-file check; if F_GETFL fails, the flag stays set.
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return LogFile(std::move(fd));
}

std::optional<std::string> host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // One byte is held back and the buffer starts zeroed, so a name cut short still ends with a NUL.
  if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  return std::string(name);
}

}  // namespace platform::log_file
