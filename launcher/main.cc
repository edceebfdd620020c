// mirelot_launcher: the launcher service, or one of its helper runs.

#include <string>
#include <vector>

#ifdef _WIN32
#include "launcher/windows_service.h"
#else
#include "launcher/launch.h"
#include "launcher/serve.h"
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
#ifdef _WIN32
  return launcher::windows_main(args, launcher::WindowsSetup{});
#else
  return launcher::main(args, launcher::Setup::from_environment(), launcher::serve);
#endif
}
