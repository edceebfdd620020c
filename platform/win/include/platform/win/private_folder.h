#pragma once
#ifndef _WIN32
#error "platform/win/private_folder.h is Windows-only"
#endif
// Folders private to the user on Windows. A folder is private when its
// access list, as icacls saves it, passes `acl_is_private` for the user's
// SID, as whoami names it. Making it private runs icacls twice: "/reset",
// then the arguments of `icacls_grant_arguments`. Each tool is reached
// through one call of `Tools`, so the steps can be given recorded outputs
// where the tools do not work.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rules/private_folder.h"

namespace platform::private_folder {

/// `<system root>\System32\<program>`: the system root is the environment
/// variable SystemRoot, or "C:\Windows" when it is not set.
std::filesystem::path system32_command(std::string_view program);

/// What a run of another program gave: its exit code, and its standard
/// output when that was captured.
struct ToolRun {
  std::uint32_t exit_code = 0;
  std::string output;
};

/// Runs the program at `path` with `arguments`, without a console window,
/// its input from the null device and its error output discarded; its
/// standard output is captured when `capture` holds, else discarded too.
/// The child inherits those three handles and no other, so runs on several
/// threads at once never share a pipe. Waits for the program to end.
std::expected<ToolRun, IoError> run_tool(const std::filesystem::path& path, const std::vector<std::string>& arguments,
                                         bool capture);

/// The three reads and changes the Windows steps make through other programs.
struct Tools {
  /// The SID of the user running this program: `whoami.exe` with
  /// `whoami_arguments()` (no input, error output discarded), its output read
  /// by `sid_from_whoami`; kUnknownUser when that gives none.
  std::function<std::expected<std::string, IoError>()> user_sid;
  /// The access list of `dir` as text: icacls saves it to `dir` with the
  /// extension "acl", the file is read with `acl_from_save_file` and deleted.
  std::function<std::expected<std::string, IoError>(const std::filesystem::path& dir)> read_acl;
  /// Runs `icacls.exe` with `dir` (in `windows_path_text` form) and then
  /// `arguments`, no input and both outputs discarded; an exit code other
  /// than 0 gives `icacls_failure`.
  std::function<std::expected<void, IoError>(const std::filesystem::path& dir,
                                             const std::vector<std::string>& arguments)>
      run_icacls;
};

/// The tools as the system provides them (programs in System32, started
/// without a console window).
Tools system_tools();

/// `check` and `make_private` with the given tools.
std::expected<Check, IoError> check(const std::filesystem::path& dir, const Tools& tools);
std::expected<void, IoError> make_private(const std::filesystem::path& dir, const Tools& tools);

/// `check` and `make_private` with the given tools, as a Privacy.
Privacy privacy_with(Tools tools);

}  // namespace platform::private_folder
