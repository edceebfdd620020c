/*
 * Raises the soft open-file limit to the hard limit. No call is made when the two already match,
 * and a failed read or raise comes back as an IoError.
 */
#include "platform/open_files.h"

#include <sys/resource.h>

#include <cerrno>

namespace platform {

std::expected<void, IoError> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::unexpected(io_error_from_errno(errno, "read the open-file limit"));
  }
  if (limit.rlim_cur == limit.rlim_max) return {};
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::unexpected(io_error_from_errno(errno, "raise the open-file limit"));
  }
  return {};
}

}  // namespace platform
