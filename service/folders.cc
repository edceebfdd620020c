#include "service/folders.h"

#include <string>

#include "bridge/util/text.h"
#include "platform/environment.h"
#include "platform/fs.h"
#include "platform/log_file.h"
#include "service/random_id.h"

namespace host {

using platform::IoKind;
using platform::io_error;

Path data_root_for(const std::optional<std::string>& program_data) {
  if (!program_data) return default_data_root();
  return platform::fs::path_from_utf8(*program_data) / "Mirelot";
}

Path data_root() { return data_root_for(platform::environment::variable("ProgramData")); }

namespace {

// An operating-system error as `--prepare-folders` shows it: the system's
// message for its code and the code, with no step or path before them.
// Errors of the service's own making keep their text.
std::unexpected<platform::IoError> as_shown(const platform::IoError& error) {
  if (error.code == 0) return std::unexpected(error);
  return std::unexpected(platform::io_error_from_system(error.code));
}

}  // namespace

std::string set_aside_name(std::string_view id) { return "Mirelot.set-aside-" + std::string(id); }

Result<std::optional<SetAside>> prepare_root(const Path& root, bool present, platform::RandomSource& random,
                                             const ClosedTest& closed_test,
                                             const std::function<Result<void>()>& create) {
  std::optional<SetAside> aside;
  if (present) {
    // A root whose test fails counts as open: it is set aside like one.
    auto closed = closed_test(root, true);
    if (closed && *closed) return aside;
    auto id = random_hex_id(random);
    if (!id) return std::unexpected(id.error());
    aside = SetAside{root.parent_path() / set_aside_name(*id), std::nullopt};
    if (!closed) aside->unexamined = closed.error();
    // A plain move within the parent takes a link itself, never what it
    // points at.
    if (auto moved = platform::fs::rename_new(root, aside->folder); !moved) return as_shown(moved.error());
  }
  if (auto created = create(); !created) return as_shown(created.error());
  return aside;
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

std::string computer_name_for(const std::optional<std::string>& name) {
  if (name && bridge::text::is_valid_utf8(*name)) return *name;
  return "This computer";
}

std::string computer_name() { return computer_name_for(platform::log_file::host_name()); }

}  // namespace host
