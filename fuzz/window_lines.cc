// The lines the approval window sends: the first byte picks its first line
// or a request line. The broker only reads these (it writes other kinds), so
// the target looks for crashes and undefined behaviour in the readers.

#include "fuzz/check.h"
#include "service/window_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [choice, line] = fuzz::pick(fuzz::text_of(data, size), 2);
  if (choice == 0) {
    (void)host::parse_consent_hello(line);
  } else {
    (void)host::parse_consent_request(line);
  }
  return 0;
}
