// mirelot_broker: with "--prepare-folders" it makes the data root and ends;
// otherwise it runs the broker service: on Linux in the foreground until
// SIGTERM or SIGINT, its exit status the service's code; on Windows under
// the service manager as "MirelotBroker".

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service.h"
#include "platform/walled.h"
#include "service/folders.h"
#include "service/run.h"

namespace {

int prepare(const host::ServiceSetup& setup) {
  auto account = platform::walled::find_account(setup.broker_account);
  std::expected<void, platform::IoError> done =
      account ? host::prepare_folders(setup.data_root, account->uid) : std::unexpected(account.error());
  if (done) return 0;
  std::fprintf(stderr, "Could not prepare the service's folders: %s\n", done.error().text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const host::ServiceSetup setup = host::setup_from_environment();
  // Only the first argument counts, compared byte for byte.
  if (argc > 1 && std::string_view(argv[1]) == "--prepare-folders") return prepare(setup);

  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return host::run_program(args, setup);
}
