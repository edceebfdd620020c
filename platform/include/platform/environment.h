#pragma once
// The program's command-line arguments and environment variables as UTF-8
// text, the one form every caller works with. Linux hands them over as the
// bytes they are. On Windows the C runtime's narrow forms hold them in the
// ANSI code page, which loses every character outside it, so they are read
// in the system's own UTF-16 and converted to UTF-8 here.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::environment {

/// The arguments after the program's name, each as UTF-8 text. `argc` and
/// `argv` are main's: Linux takes them unchanged. Windows reads the command
/// line the process was started with (split by the system's own rules) and
/// does not look at them. An unpaired surrogate in a Windows argument is
/// taken as U+FFFD, which no option, tool or session name holds.
std::vector<std::string> arguments(int argc, char** argv);

/// The value of the environment variable `name` (ASCII) as UTF-8 text, none
/// when it is not set; an empty value is set. On Windows an unpaired
/// surrogate in the value is taken as U+FFFD.
std::optional<std::string> variable(std::string_view name);

}  // namespace platform::environment
