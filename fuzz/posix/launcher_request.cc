// The request line the launcher reads from the broker's account and acts on
// as root. Any line gives the launch's start arguments or nothing; arguments
// that pass the launch checks hold only what the checks allow, and the
// broker's own request line for that launch reads back as the same launch.

#include <string>

#include "fuzz/check.h"
#include "launcher/rules.h"
#include "launcher/posix/serve.h"
#include "service/posix/start_launcher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = fuzz::text_of(data, size);
  auto args = launcher::request_args(line);
  if (!args) return 0;
  if (args->size() != 4) fuzz::fail("a request gave other than four start arguments", line);
  auto request = launcher::parse_launch_args(*args);
  if (!request) return 0;

  if (request->session_id < 1 || request->session_id > 99999) fuzz::fail("a session out of range passed", line);
  if (request->nonce.size() != 32) fuzz::fail("a nonce of the wrong length passed", line);
  for (char c : request->nonce) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) fuzz::fail("a nonce with a non-hex byte passed", line);
  }

  std::string again = host::launch_request_line(request->session_id, request->nonce,
                                                launcher::pack_policy(request->policy));
  again.pop_back();  // its "\n"
  auto args_again = launcher::request_args(again);
  auto request_again = args_again ? launcher::parse_launch_args(*args_again) : std::nullopt;
  if (!request_again) fuzz::fail("the broker's line for an accepted launch is refused", again);
  if (!(*request_again == *request)) fuzz::fail("the broker's line for an accepted launch reads back different", again);
  return 0;
}
