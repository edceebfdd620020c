// mirelot_launcher: the launcher service, or one of its helper runs.

#include <string>
#include <vector>

#include "launcher/program.h"
#include "platform/environment.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = platform::environment::arguments(argc, argv);
  return launcher::run_program(args);
}
