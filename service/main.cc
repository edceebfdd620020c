// mirelot_broker: with "--prepare-folders" it makes the data root and ends;
// otherwise it runs the broker service: on Linux in the foreground until
// SIGTERM or SIGINT, its exit status the service's code; on Windows under
// the service manager as "MirelotBroker".

#include <span>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/std_streams.h"
#include "service/run.h"
#include "service/run_system.h"

namespace {

int prepare(const host::ServiceSetup& setup) {
  auto done = host::prepare_data_root(setup);
  // Written as bytes: a text-mode stream would end the line with "\r\n" on
  // Windows.
  if (done) {
    // What the run found worth telling (a root set aside on Linux); it
    // still succeeded.
    if (!done->empty()) platform::write_stderr(*done);
    return 0;
  }
  platform::write_stderr("Could not prepare the service's folders: " + done.error().text() + "\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const host::ServiceSetup setup = host::setup_from_environment();
  const std::vector<std::string> args = platform::environment::arguments(argc, argv);
  // Only the first argument counts, compared byte for byte.
  if (!args.empty() && args.front() == "--prepare-folders") return prepare(setup);
  return host::run_program(args, setup);
}
