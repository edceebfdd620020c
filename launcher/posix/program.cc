/*
 * Runs the launcher's main with the environment's setup, handing service mode to serve.
 */
#include "launcher/program.h"

#include "launcher/posix/launch.h"
#include "launcher/posix/serve.h"

namespace launcher {

int run_program(std::span<const std::string> args) { return main(args, Setup::from_environment(), serve); }

}  // namespace launcher
