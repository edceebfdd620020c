// The JSON layer: any bytes either fail to parse or give a tree that each
// writer turns into text that parses again and writes again unchanged. The
// text is compared rather than the trees: a tree keeps the kind of number
// token it came from, and "-0" writes as the equal number 0; the sorted
// writer also reorders members.

#include "bridge/util/json.h"
#include "fuzz/check.h"

using namespace bridge;

namespace {

void writes_back(const json::Value& value, json::Style style, std::string_view what) {
  const std::string written = json::to_string(value, style);
  auto again = json::parse(written);
  if (!again) fuzz::fail(std::string(what) + ": what was written does not read back: " + again.error().message, written);
  if (json::to_string(*again, style) != written) {
    fuzz::fail(std::string(what) + ": what was written reads back different", written);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = json::parse(fuzz::text_of(data, size));
  if (!value) return 0;
  writes_back(*value, json::Style::Compact, "compact");
  writes_back(*value, json::Style::AsciiSorted, "sorted ascii");
  for (unsigned char c : json::to_string(*value, json::Style::AsciiSorted)) {
    if (c >= 0x80) fuzz::fail("sorted ascii: a byte outside ASCII was written");
  }
  return 0;
}
