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

int main(int argc, char** argv) {
  namespace endpoints = platform::endpoints;
  const char* config_dir = std::getenv("MIRELOT_CONFIG_DIR");
  const char* pipe = std::getenv("MIRELOT_BROKER_PIPE");
  const char* run_dir = std::getenv("MIRELOT_RUN_DIR");
  const char* account = std::getenv("MIRELOT_BROKER_ACCOUNT");

  std::filesystem::path endpoint = endpoints::broker();
  if (pipe != nullptr) {
    endpoint = pipe;
  } else if (run_dir != nullptr) {
    endpoint = endpoints::broker(run_dir);
  }
  bridge::client::Roads roads =
      mcp::roads_to(config_dir != nullptr ? platform::registry::files_in(config_dir) : platform::registry::Files{},
                    endpoint, account != nullptr ? std::string(account) : endpoints::broker_account());
  // Ends at once, as the installed program does.
  std::_Exit(mcp::run_program(std::vector<std::string>(argv + 1, argv + argc), std::move(roads)));
}
