#include "service/win/folders.h"

#include "platform/fs.h"

namespace host {

using platform::IoKind;
using platform::io_error;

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

Path default_data_root() { return {}; }

std::string new_root_sddl(std::string_view service_sid) {
  return "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + std::string(service_sid) + ")";
}

Result<void> prepare_folders(const Path& root, std::string_view service_sid, platform::RandomSource& random,
                             const SecurityReader& read) {
  if (root.empty()) return no_root();
  // The attributes of what is at the path itself: a junction or link is
  // found, whether or not what it leads to exists.
  // A root set aside is not told about: the program writes nothing when it
  // succeeds.
  auto prepared = prepare_root(root, platform::fs::exists(root), random, closed_to_sid(service_sid, read),
                               [&] { return platform::walled::create_dir_with_sddl(root, new_root_sddl(service_sid)); });
  if (!prepared) return std::unexpected(prepared.error());
  return {};
}

Result<void> check_folder_closed(const Path& folder, std::string_view allowed_sid, const SecurityReader& read) {
  return require_closed(folder, closed_to_sid(allowed_sid, read));
}

Result<Path> prepare_broker_folder(const Path& root, std::string_view allowed_sid, const SecurityReader& read) {
  if (root.empty()) return no_root();
  return broker_folder_in(root, closed_to_sid(allowed_sid, read));
}

}  // namespace host
