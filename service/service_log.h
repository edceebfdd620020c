#pragma once
// The service log, service.log in the broker folder: one plain line per
// event, without time stamp. It is begun anew at the service's start when it
// has grown over 1 MiB; a running service appends without limit. A log that
// cannot be opened or written never stops the service and is never reported.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/log_file.h"

namespace host {

/// Largest log kept at a start, in bytes; a larger one is deleted.
inline constexpr std::uint64_t kLogLimit = 1'048'576;

/// The log, or none when it could not be opened.
using ServiceLog = std::optional<platform::log_file::LogFile>;

/// Opens the log at `path` (see above); none on any failure.
ServiceLog open_service_log(const std::filesystem::path& path);

/// Writes `text` and "\n" to the log when it is open; errors are dropped.
void log_line(ServiceLog& log, std::string_view text);

/// "started as {account}, holding {held}".
std::string format_started_line(std::string_view account, std::string_view held);

}  // namespace host
