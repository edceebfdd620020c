/*
 * Runs the Windows entry with the default setup, giving its exit code.
 */
#include "launcher/program.h"

#include "launcher/win/windows_service.h"

namespace launcher {

int run_program(std::span<const std::string> args) { return windows_main(args, WindowsSetup{}); }

}  // namespace launcher
