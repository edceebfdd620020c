#include "support/folder_privacy.h"

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win/private_folder.h"
#include "platform/win/walled.h"

namespace testing_support {

// The system's tools do not work everywhere the tests run (under Wine
// `whoami` lacks the user's SID and `icacls` changes nothing): the user's SID
// comes from this process's token, the access list leaves the folder to that
// SID alone, and changes succeed without doing anything.
platform::private_folder::Privacy test_folder_privacy() {
  platform::private_folder::Tools tools;
  tools.user_sid = [] { return platform::walled::process_user_sid(); };
  tools.read_acl = [](const std::filesystem::path&) -> std::expected<std::string, platform::IoError> {
    auto sid = platform::walled::process_user_sid();
    if (!sid) return std::unexpected(sid.error());
    return "D:P(A;OICI;FA;;;" + *sid + ")";
  };
  tools.run_icacls = [](const std::filesystem::path&,
                        const std::vector<std::string>&) -> std::expected<void, platform::IoError> { return {}; };
  return platform::private_folder::privacy_with(std::move(tools));
}

}  // namespace testing_support
