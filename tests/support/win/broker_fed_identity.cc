// The broker service for tests under Wine, which gives a service no SID of
// its own, lists every privilege in every token, keeps no folder's security
// descriptor and runs every program as the one user at high integrity. The
// identity data that Wine cannot give is fed here: the broker service SID as
// the process's own, "SeChangeNotifyPrivilege" as its only privilege, a
// closed security descriptor for every folder, and LocalService at system
// integrity for every caller of the consent pipe (with the session of its
// real token). Everything else is the installed program's. Built only into
// the test tree; the installed program always reads the system.
//
// The service manager starts it as "<program> <folder> <left to the system>":
// the data root is "<folder>\Mirelot", and the last argument names the one
// self-check that reads the system instead of fed data ("own-sid",
// "privileges" or "folders"; "none" feeds all three).

#include <string>
#include <string_view>
#include <vector>

#include "platform/endpoints.h"
#include "platform/rules/walled.h"
#include "platform/win/walled.h"
#include "service/run.h"
#include "service/win/run_system.h"

int main(int argc, char** argv) {
  namespace walled = platform::walled;
  if (argc != 3) return 2;
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string_view left = args[1];

  host::ServiceSetup setup = host::setup_from_environment();
  setup.data_root = std::filesystem::path(args[0]) / "Mirelot";
  const std::string sid = platform::endpoints::broker_account();
  auto readers = std::make_shared<host::SystemSetup>();
  if (left != "own-sid") {
    readers->own_sid = [sid]() -> walled::Result<std::string> { return sid; };
  }
  if (left != "privileges") {
    readers->own_privileges = []() -> walled::Result<std::vector<std::string>> {
      return std::vector<std::string>{"SeChangeNotifyPrivilege"};
    };
  }
  if (left != "folders") {
    readers->folder_security = [sid](const std::filesystem::path&) -> walled::Result<walled::ObjectSecurity> {
      return walled::ObjectSecurity{false, "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + sid + ")"};
    };
  }
  readers->window_identity = [](platform::local::Stream& pipe) {
    auto identity = walled::pipe_client_identity(pipe);
    if (identity) {
      identity->sid = "S-1-5-19";
      identity->integrity = 0x4000;
    }
    return identity;
  };
  setup.system = std::move(readers);
  return host::run_program(args, setup);
}
