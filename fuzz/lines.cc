// The lines between a client and the broker: the first byte picks a hello,
// a walled hello, a request or a reply; the rest is the line. What reads
// writes back and reads again the same.

#include "bridge/protocol/protocol.h"
#include "fuzz/check.h"

using namespace bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [choice, line] = fuzz::pick(fuzz::text_of(data, size), 4);
  switch (choice) {
    case 0:
      if (auto h = protocol::parse_hello(line)) {
        fuzz::round_trip("hello", *h, protocol::parse_hello, protocol::write_hello);
      }
      break;
    case 1:
      if (auto h = protocol::parse_walled_hello(line)) {
        fuzz::round_trip("walled hello", *h, protocol::parse_walled_hello, protocol::write_walled_hello);
      }
      break;
    case 2:
      if (auto r = protocol::read_request(line)) {
        fuzz::round_trip("request", *r, protocol::read_request, protocol::write_request);
      }
      break;
    default:
      if (auto r = protocol::read_reply(line)) {
        fuzz::round_trip("reply", *r, protocol::read_reply, protocol::write_reply);
      }
      break;
  }
  return 0;
}
