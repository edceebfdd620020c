#pragma once
// The private folder's tools as a test on Windows gives them where the
// system's cannot run (under Wine `whoami` lacks the user's SID and `icacls`
// changes nothing): the user's SID from this process's token, an access
// list that leaves the folder to that SID alone, and changes that succeed
// without doing anything.

#ifdef _WIN32

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/private_folder.h"
#include "platform/walled.h"

namespace testing_support {

inline platform::private_folder::Tools fed_folder_tools() {
  platform::private_folder::Tools tools;
  tools.user_sid = [] { return platform::walled::process_user_sid(); };
  tools.read_acl = [](const std::filesystem::path&) -> std::expected<std::string, platform::IoError> {
    auto sid = platform::walled::process_user_sid();
    if (!sid) return std::unexpected(sid.error());
    return "D:P(A;OICI;FA;;;" + *sid + ")";
  };
  tools.run_icacls = [](const std::filesystem::path&,
                        const std::vector<std::string>&) -> std::expected<void, platform::IoError> { return {}; };
  return tools;
}

}  // namespace testing_support

#endif
