#pragma once
// The launcher program's entry, defined once for each system: on Linux the
// launcher service in the foreground or one of its helper runs, on Windows
// the service `MirelotLauncher` under the service manager or one of its
// helper runs.

#include <span>
#include <string>

namespace launcher {

/// Runs the program with the installed system's setup: the arguments after
/// the program name; gives the exit code.
int run_program(std::span<const std::string> args);

}  // namespace launcher
