/*
 * Supplies the Linux side of the shared folder logic. Each check is a closure that asks
 * platform::walled::is_closed whether a path is closed to root and one uid. That closure is handed
 * to prepare_root, require_closed or broker_folder_in, which do the rest.
 */
#include "service/posix/folders.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/walled.h"
#include "platform/posix/walled.h"

namespace host {

namespace {

// Whether anything is at `path`, a dangling symbolic link included.
bool something_at(const Path& path) {
  std::error_code ec;
  // symlink_status does not follow the link, so a dangling link still counts as something. A
  // status that cannot be read counts as nothing there.
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

ClosedTest closed_to_uid(std::uint32_t allowed_uid) {
  return [allowed_uid](const Path& path, bool require_protected) {
    return platform::walled::is_closed(path, allowed_uid, require_protected);
  };
}

}  // namespace

Path default_data_root() { return "/var/lib/mirelot"; }

Result<std::optional<SetAside>> prepare_folders(const Path& root, std::uint32_t broker_uid,
                                                platform::RandomSource& random) {
  return prepare_root(root, something_at(root), random, closed_to_uid(broker_uid),
                      [&] { return platform::walled::create_closed_dir(root, broker_uid); });
}

std::string set_aside_line(const Path& root, const SetAside& aside, std::string_view broker_account) {
  std::string line = "The data folder " + root.string();
  // unexamined holds the error when the old root could not be examined. Otherwise the root was
  // found open, and the line spells out what closed would have required.
  if (aside.unexamined) {
    line += " could not be examined (";
    line += aside.unexamined->text();
    line += ")";
  } else {
    line += " was open to others (closed means a folder, not a link, owned by root or ";
    line += broker_account;
    line += ", with no group or other permissions and no access list)";
  }
  line += ": it was set aside as ";
  line += aside.folder.string();
  line += " and an empty one was made in its place\n";
  return line;
}

Result<void> check_folder_closed(const Path& folder, std::uint32_t allowed_uid) {
  return require_closed(folder, closed_to_uid(allowed_uid));
}

Result<Path> prepare_broker_folder(const Path& root, std::uint32_t allowed_uid) {
  return broker_folder_in(root, closed_to_uid(allowed_uid));
}

}  // namespace host
