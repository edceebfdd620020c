#pragma once
// The text rules the Windows build decides a folder's privacy with, from the
// output of its own tools (whoami, icacls), and the quoting of a program's
// command line: pure, built and tested on both systems.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/private_folder.h"

namespace platform::private_folder {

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

/// The error text for an icacls run that ended with `exit_code` (not 0):
/// `kIcaclsFailed` and the code in decimal, or in "0x" lowercase hex when its
/// highest bit is set.
std::string icacls_failure_text(std::uint32_t exit_code);

/// The error of an icacls run that ended with `exit_code` (not 0): kind
/// permission denied, `icacls_failure_text`.
IoError icacls_failure(std::uint32_t exit_code);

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

/// The error texts of the Windows steps of making a folder private; both
/// carry the kind permission denied.
inline constexpr std::string_view kUnknownUser = "could not tell which user this is";
inline constexpr std::string_view kIcaclsFailed = "could not make the bridge folder private: icacls failed with exit code: ";

}  // namespace platform::private_folder
