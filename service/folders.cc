#include "service/folders.h"

#include <cstdlib>
#include <functional>
#include <string>

#include "bridge/util/ids.h"
#include "bridge/util/text.h"
#include "platform/fs.h"
#include "platform/log_file.h"
#include "platform/walled.h"
#ifdef _WIN32
#include "platform/win/walled.h"
#endif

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
#ifdef _WIN32
  // The attributes of what is at the path itself: a junction or link is
  // found, whether or not what it leads to exists.
  return platform::fs::exists(path);
#else
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
#endif
}

// Whether the object at a path is closed (the second argument: with a
// protected list, or no default list on Linux), or why that cannot be told.
using ClosedTest = std::function<Result<bool>(const Path&, bool require_protected)>;

// The data root made anew unless a closed one is there already; what is
// there otherwise is moved aside beside it, never deleted.
Result<void> prepare_root(const Path& root, platform::RandomSource& random, const ClosedTest& closed_test,
                          const std::function<Result<void>()>& create) {
  if (something_at(root)) {
    // A root whose test fails counts as open: it is set aside like one.
    if (auto closed = closed_test(root, true); closed && *closed) return {};
    auto id = bridge::ids::random_hex(bridge::ids::kMessageIdBytes, random);
    if (!id) return std::unexpected(id.error());
    // A plain move within the parent takes a link itself, never what it
    // points at.
    if (auto moved = platform::fs::rename_new(root, root.parent_path() / set_aside_name(*id)); !moved) {
      return std::unexpected(moved.error());
    }
  }
  return create();
}

Result<void> require_closed(const Path& folder, const ClosedTest& closed_test) {
  auto closed = closed_test(folder, false);
  if (!closed) return std::unexpected(closed.error());
  if (!*closed) return std::unexpected(io_error(IoKind::PermissionDenied, "a folder is open to someone else"));
  return {};
}

Result<Path> broker_folder_in(const Path& root, const ClosedTest& closed_test) {
  auto closed = closed_test(root, true);
  if (!closed) return std::unexpected(closed.error());
  if (!*closed) return std::unexpected(io_error(IoKind::PermissionDenied, "the root folder is open to someone else"));
  Path broker = root / "broker";
  if (auto made = platform::fs::create_dirs(broker, 0700); !made) return std::unexpected(made.error());
  if (auto checked = require_closed(broker, closed_test); !checked) return std::unexpected(checked.error());
  return broker;
}

ClosedTest closed_to_uid(std::uint32_t allowed_uid) {
  return [allowed_uid](const Path& path, bool require_protected) {
    return platform::walled::is_closed(path, allowed_uid, require_protected);
  };
}

}  // namespace

Result<void> prepare_folders(const Path& root, std::uint32_t broker_uid, platform::RandomSource& random) {
  return prepare_root(root, random, closed_to_uid(broker_uid),
                      [&] { return platform::walled::create_closed_dir(root, broker_uid); });
}

Result<void> check_folder_closed(const Path& folder, std::uint32_t allowed_uid) {
  return require_closed(folder, closed_to_uid(allowed_uid));
}

Result<Path> prepare_broker_folder(const Path& root, std::uint32_t allowed_uid) {
  return broker_folder_in(root, closed_to_uid(allowed_uid));
}

#ifdef _WIN32

namespace {

// The ProgramData variable was not set: there is no data root.
std::unexpected<platform::IoError> no_root() {
  return std::unexpected(io_error(IoKind::NotFound, "entity not found"));
}

ClosedTest closed_to_sid(std::string_view allowed_sid, const SecurityReader& read) {
  return [allowed = std::string(allowed_sid), &read](const Path& path, bool require_protected) -> Result<bool> {
    auto security = read(path);
    if (!security) return std::unexpected(security.error());
    return platform::walled::is_closed(*security, allowed, require_protected);
  };
}

}  // namespace

std::string new_root_sddl(std::string_view service_sid) {
  return "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + std::string(service_sid) + ")";
}

Result<void> prepare_folders(const Path& root, std::string_view service_sid, platform::RandomSource& random,
                             const SecurityReader& read) {
  if (root.empty()) return no_root();
  return prepare_root(root, random, closed_to_sid(service_sid, read),
                      [&] { return platform::walled::create_dir_with_sddl(root, new_root_sddl(service_sid)); });
}

Result<void> check_folder_closed(const Path& folder, std::string_view allowed_sid, const SecurityReader& read) {
  return require_closed(folder, closed_to_sid(allowed_sid, read));
}

Result<Path> prepare_broker_folder(const Path& root, std::string_view allowed_sid, const SecurityReader& read) {
  if (root.empty()) return no_root();
  return broker_folder_in(root, closed_to_sid(allowed_sid, read));
}

#endif

std::string computer_name_for(const std::optional<std::string>& name) {
  if (name && bridge::text::is_valid_utf8(*name)) return *name;
  return "This computer";
}

std::string computer_name() { return computer_name_for(platform::log_file::host_name()); }

}  // namespace host
