// The policy and settings files: any text gives the file's entries or an
// error, and every entry's on/off reading is taken as the callers take it.

#include "fuzz/check.h"
#include "platform/rules/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto entries = platform::registry::parse_values(fuzz::text_of(data, size));
  if (!entries) return 0;
  for (const auto& entry : *entries) {
    if (entry.value) (void)platform::registry::is_set(*entry.value);
  }
  return 0;
}
