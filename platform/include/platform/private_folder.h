#pragma once
// Folders private to the user running this program, and the text rules the
// Windows build uses to decide the same thing from its own tools' output.
//
// On Linux a folder is private when it is a real folder (not a symbolic
// link), owned by the effective user, of mode 0700 exactly, and carries no
// extended access list (neither "system.posix_acl_access" nor
// "system.posix_acl_default"). Making a folder private sets its mode to 0700
// and removes both lists; the owner cannot be changed, so a folder of
// another user stays not private. Both work on the folder itself, never
// through a symbolic link.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io_error.h"

namespace platform::private_folder {

/// What a folder's protection is, as far as privacy goes.
struct Check {
  bool is_private = false;
  /// The protection in words, e.g. "mode 0755, owner uid 1000, an extended
  /// access list"; shown when a folder cannot be made private.
  std::string description;
};

/// Examines `dir`. An error when it cannot be opened as a folder without
/// following a symbolic link (a symbolic link gives an error too), or when
/// its attributes cannot be read.
std::expected<Check, IoError> check(const std::filesystem::path& dir);

/// Sets `dir` to mode 0700 and removes its extended access lists. An error
/// when it cannot be opened as above or a change fails.
std::expected<void, IoError> make_private(const std::filesystem::path& dir);

/// How a folder's privacy is examined and repaired: the system's way
/// (`system_privacy`), or recorded answers where a test cannot use it.
struct Privacy {
  std::function<std::expected<Check, IoError>(const std::filesystem::path&)> check;
  std::function<std::expected<void, IoError>(const std::filesystem::path&)> make_private;
};

/// `check` and `make_private` above.
Privacy system_privacy();

// ---------------------------------------------------------------------------
// Windows text rules (pure; built and tested everywhere).

/// Whether an access list in security-descriptor text form keeps a folder
/// private to the user `sid`: it starts with "D:P", its first entry is
/// exactly "(A;OICI;FA;;;<trustee>)" where the trustee is `sid` or that
/// SID's two-letter alias ("SY" S-1-5-18, "LS" S-1-5-19, "NS" S-1-5-20, "LA"
/// a SID ending in "-500", "LG" one ending in "-501"), and after it the text
/// ends or goes on with "S:".
bool acl_is_private(std::string_view acl, std::string_view sid);

/// The user's SID from the output of `whoami /user /fo csv /nh` and its exit
/// code: the text from the last "S-1-" to its last ASCII digit, when it is
/// made only of ASCII letters, digits and "-" and the exit code is 0.
std::optional<std::string> sid_from_whoami(std::string_view output, int exit_code);

/// The error text for an icacls run that ended with `exit_code` (not 0): the
/// code in decimal, or in "0x" lowercase hex when its highest bit is set.
std::string icacls_failure_text(std::uint32_t exit_code);

/// The access list in a save file written by `icacls /save`: the file is
/// UTF-16 little-endian (a last odd byte ignored, unpaired surrogates read as
/// U+FFFD); the result is its second line without the line end, as UTF-8,
/// or the empty text when there is no second line.
std::string acl_from_save_file(std::string_view bytes);

/// A folder path as handed to icacls: "/" becomes "\", and repeated and
/// trailing separators go.
std::string windows_path_text(std::string_view path);

/// The arguments `whoami.exe` is run with to name the user's SID.
std::vector<std::string> whoami_arguments();

/// The arguments of the icacls run that leaves `sid` alone with full access,
/// inherited by files and sub-folders, and nothing inherited from above:
/// "/inheritance:r", "/grant:r", "*<sid>:(OI)(CI)F".
std::vector<std::string> icacls_grant_arguments(std::string_view sid);

/// The arguments of the icacls run that writes the folder's access list to
/// `save_file`: "/save" and the save file.
std::vector<std::string> icacls_save_arguments(std::string_view save_file);

/// The command line a Windows program start is given for `program` and
/// `arguments`, each quoted so that the program's C runtime splits it back
/// into exactly these arguments: an argument that is empty or holds a space,
/// tab, line end or quotation mark is put in quotation marks, a quotation
/// mark in it escaped with a backslash, and backslashes doubled where they
/// come before a quotation mark. The program's path is quoted when it holds
/// a space or tab.
std::string command_line(std::string_view program, const std::vector<std::string>& arguments);

/// Whether the folder is private by its access-list text and the user's
/// SID; the description is the access-list text.
Check check_acl(std::string_view acl, std::string_view sid);

/// The error texts of making a folder private; all carry the kind
/// permission denied.
inline constexpr std::string_view kUnknownUser = "could not tell which user this is";
inline constexpr std::string_view kStillHolds = "could not make the bridge folder private: it still holds ";
inline constexpr std::string_view kIcaclsFailed = "could not make the bridge folder private: icacls failed with exit code: ";

#ifdef _WIN32
// ---------------------------------------------------------------------------
// The Windows form. A folder is private when its access list, as icacls
// saves it, passes `acl_is_private` for the user's SID, as whoami names it.
// Making it private runs icacls twice: "/reset", then the arguments of
// `icacls_grant_arguments`. Each tool is reached through one call of
// `Tools`, so the steps can be given recorded outputs where the tools do
// not work.

/// `<system root>\System32\<program>`: the system root is the environment
/// variable SystemRoot, or "C:\Windows" when it is not set.
std::filesystem::path system32_command(std::string_view program);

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
  /// than 0 gives kIcaclsFailed with `icacls_failure_text`.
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
#endif

}  // namespace platform::private_folder
