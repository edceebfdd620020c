/*
 * Opens the service log under its size limit and appends lines to it; a log that failed to open
 * turns every write into nothing.
 */
#include "service/service_log.h"

namespace host {

ServiceLog open_service_log(const std::filesystem::path& path) {
  auto file = platform::log_file::open(path, kLogLimit);
  if (!file) return std::nullopt;
  return std::move(*file);
}

void log_line(ServiceLog& log, std::string_view text) {
  if (!log) return;
  std::string line(text);
  // Each call adds exactly one line, even for empty text.
  line += '\n';
  (void)log->append(line);
}

std::string format_started_line(std::string_view account, std::string_view held) {
  return "started as " + std::string(account) + ", holding " + std::string(held);
}

}  // namespace host
