// mirelot_launcher: the launcher service, or one of its helper runs.

#include <string>
#include <vector>

#include "launcher/program.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return launcher::run_program(args);
}
