// The consent messages between brokers: the first byte picks a message body
// or the plaintext sealed inside an ask. What reads writes back and reads
// again the same.

#include "bridge/link/pairing.h"
#include "fuzz/check.h"

using namespace bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [choice, bytes] = fuzz::pick(fuzz::text_of(data, size), 2);
  if (choice == 0) {
    if (auto m = pairing::read_between_brokers(bytes)) {
      fuzz::round_trip("message", *m, pairing::read_between_brokers, pairing::write_between_brokers);
    }
  } else if (auto q = pairing::read_sealed_question(bytes)) {
    fuzz::round_trip("sealed question", *q, pairing::read_sealed_question, pairing::write_sealed_question);
  }
  return 0;
}
