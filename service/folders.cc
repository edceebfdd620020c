#include "service/folders.h"

#include <cstdlib>

#include "bridge/util/ids.h"
#include "bridge/util/text.h"
#include "platform/fs.h"
#include "platform/log_file.h"
#include "platform/walled.h"

namespace host {

using platform::IoKind;
using platform::io_error;

Path data_root_for(const std::optional<std::string>& program_data) {
  if (!program_data) return kDefaultDataRoot;
  return Path(*program_data) / "Mirelot";
}

Path data_root() {
  const char* value = std::getenv("ProgramData");
  return data_root_for(value ? std::optional<std::string>(value) : std::nullopt);
}

std::string set_aside_name(std::string_view id) { return "Mirelot.set-aside-" + std::string(id); }

namespace {

// Whether anything is at `path`, a dangling symbolic link included.
bool something_at(const Path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

}  // namespace

Result<void> prepare_folders(const Path& root, std::uint32_t broker_uid, platform::RandomSource& random) {
  if (something_at(root)) {
    // A root whose test fails counts as open: it is set aside like one.
    if (auto closed = platform::walled::is_closed(root, broker_uid, true); closed && *closed) return {};
    auto id = bridge::ids::random_hex(bridge::ids::kMessageIdBytes, random);
    if (!id) return std::unexpected(id.error());
    // rename(2) moves a symbolic link itself, never what it points at.
    if (auto moved = platform::fs::rename_new(root, root.parent_path() / set_aside_name(*id)); !moved) {
      return std::unexpected(moved.error());
    }
  }
  return platform::walled::create_closed_dir(root, broker_uid);
}

Result<void> check_folder_closed(const Path& folder, std::uint32_t allowed_uid) {
  auto closed = platform::walled::is_closed(folder, allowed_uid, false);
  if (!closed) return std::unexpected(closed.error());
  if (!*closed) return std::unexpected(io_error(IoKind::PermissionDenied, "a folder is open to someone else"));
  return {};
}

Result<Path> prepare_broker_folder(const Path& root, std::uint32_t allowed_uid) {
  auto closed = platform::walled::is_closed(root, allowed_uid, true);
  if (!closed) return std::unexpected(closed.error());
  if (!*closed) return std::unexpected(io_error(IoKind::PermissionDenied, "the root folder is open to someone else"));
  Path broker = root / "broker";
  if (auto made = platform::fs::create_dirs(broker, 0700); !made) return std::unexpected(made.error());
  if (auto checked = check_folder_closed(broker, allowed_uid); !checked) return std::unexpected(checked.error());
  return broker;
}

std::string computer_name_for(const std::optional<std::string>& name) {
  if (name && bridge::text::is_valid_utf8(*name)) return *name;
  return "This computer";
}

std::string computer_name() { return computer_name_for(platform::log_file::host_name()); }

}  // namespace host
