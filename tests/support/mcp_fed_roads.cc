// The MCP program for whole-program tests, which need it to reach a broker of
// their own: the same body as the installed program, with its roads taken
// from this program's environment instead of the machine's fixed ones. Built
// only into the test tree; the installed program reads none of these
// variables.
//
//   MIRELOT_CONFIG_DIR      the folder (on Windows the registry key path) of
//                           the policy and settings that choose the road
//   MIRELOT_BROKER_PIPE     the service's endpoint itself (a pipe's name)
//   MIRELOT_RUN_DIR         else the folder of the service's endpoint
//   MIRELOT_BROKER_ACCOUNT  the account that must have made that endpoint
// Each one unset leaves the machine's own.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "mcp/program.h"
#include "platform/endpoints.h"
#include "platform/environment.h"
#include "platform/fs.h"

int main(int argc, char** argv) {
  namespace endpoints = platform::endpoints;
  namespace environment = platform::environment;
  const auto config_dir = environment::variable("MIRELOT_CONFIG_DIR");
  const auto pipe = environment::variable("MIRELOT_BROKER_PIPE");
  const auto run_dir = environment::variable("MIRELOT_RUN_DIR");
  const auto account = environment::variable("MIRELOT_BROKER_ACCOUNT");

  std::filesystem::path endpoint = endpoints::broker();
  if (pipe) {
    endpoint = platform::fs::path_from_utf8(*pipe);
  } else if (run_dir) {
    endpoint = endpoints::broker(platform::fs::path_from_utf8(*run_dir));
  }
  bridge::client::Roads roads =
      mcp::roads_to(config_dir ? platform::registry::files_in(*config_dir) : platform::registry::Files{},
                    endpoint, account ? *account : endpoints::broker_account());
  // Ends at once, as the installed program does.
  std::_Exit(mcp::run_program(environment::arguments(argc, argv), std::move(roads)));
}
