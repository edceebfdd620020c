#pragma once
// A plain text log the service appends lines to, and this computer's host
// name.
//
// The log is opened without following a symbolic link in its place (the
// folder is the service's own, but a link there must never send the
// service's lines into another file) and only when it is a regular file.
// A new file gets mode 0600.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/handle.h"
#include "platform/io_error.h"

namespace platform::log_file {

/// An open log file, appended to. Move-only; closed when it goes.
class LogFile {
 public:
  LogFile() = default;
  explicit LogFile(OwnedHandle handle) : handle_(std::move(handle)) {}

  /// Appends `bytes` whole (one write where the system allows it).
  std::expected<void, IoError> append(std::string_view bytes);

 private:
  OwnedHandle handle_;
};

/// Opens the log at `path` for appending, creating it (mode 0600) when
/// missing. When a regular file there is larger than `limit` bytes it is
/// deleted first and a new file begun; a failure to read its size or to
/// delete it is ignored. Fails when the path names a symbolic link or
/// anything but a regular file, or with the system's error.
std::expected<LogFile, IoError> open(const std::filesystem::path& path, std::uint64_t limit);

/// This computer's host name; none when it cannot be read.
std::optional<std::string> host_name();

}  // namespace platform::log_file
