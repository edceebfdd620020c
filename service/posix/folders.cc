#include "service/posix/folders.h"

#include <filesystem>
#include <system_error>

#include "platform/walled.h"
#include "platform/posix/walled.h"

namespace host {

namespace {

// Whether anything is at `path`, a dangling symbolic link included.
bool something_at(const Path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

ClosedTest closed_to_uid(std::uint32_t allowed_uid) {
  return [allowed_uid](const Path& path, bool require_protected) {
    return platform::walled::is_closed(path, allowed_uid, require_protected);
  };
}

}  // namespace

Path default_data_root() { return "/var/lib/mirelot"; }

Result<void> prepare_folders(const Path& root, std::uint32_t broker_uid, platform::RandomSource& random) {
  return prepare_root(root, something_at(root), random, closed_to_uid(broker_uid),
                      [&] { return platform::walled::create_closed_dir(root, broker_uid); });
}

Result<void> check_folder_closed(const Path& folder, std::uint32_t allowed_uid) {
  return require_closed(folder, closed_to_uid(allowed_uid));
}

Result<Path> prepare_broker_folder(const Path& root, std::uint32_t allowed_uid) {
  return broker_folder_in(root, closed_to_uid(allowed_uid));
}

}  // namespace host
