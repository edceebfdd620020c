// What comes in from the other computers through the link helper. The first
// byte picks:
//   0: a run of frame bodies, one a line, each from one of three senders
//      (picked by the line's first byte) a second apart, parts gathered in
//      one table as the broker does, and every joined message read as an
//      envelope;
//   1: one envelope, which must also cut into parts that join back to it;
//   2: the usage figures a link report carries.
// Every frame, envelope and usage list that reads writes back and reads
// again the same.

#include <array>

#include "bridge/link/wire.h"
#include "bridge/records/usage_records.h"
#include "fuzz/check.h"

using namespace bridge;

namespace {

json::Result<wire::Envelope> envelope_round_trip(std::string_view bytes) {
  auto envelope = wire::read_envelope(bytes);
  if (envelope) fuzz::round_trip("envelope", *envelope, wire::read_envelope, wire::write_envelope);
  return envelope;
}

void frames(std::string_view input) {
  static constexpr std::array<std::string_view, 3> kSenders = {"A", "B", "C"};
  wire::PartTable table;
  std::uint64_t now_ms = 1'000'000;
  while (!input.empty()) {
    const auto end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    const auto [who, body] = fuzz::pick(line, 6);
    now_ms += 1000;

    auto frame = wire::read_wire(body);
    if (!frame) continue;
    fuzz::round_trip("frame", *frame, wire::read_wire, wire::write_wire);
    const auto* part = std::get_if<wire::Wire::Part>(&frame->value);
    if (!part) continue;
    auto joined = wire::take_part(table, kSenders[who % 3], part->id, part->n, part->of, part->hex, who >= 3,
                                  false, now_ms);
    if (joined) envelope_round_trip(joined->bytes);
    wire::expire_parts(table, now_ms);
  }
}

void envelope(std::string_view bytes) {
  auto read = envelope_round_trip(bytes);
  if (!read) return;
  const auto parts = wire::envelope_to_parts(*read);
  wire::PartTable table;
  std::optional<wire::Joined> joined;
  const auto of = static_cast<std::uint32_t>(parts.size());
  for (std::uint32_t n = 0; n < of; ++n) {
    if (joined) fuzz::fail("envelope: parts joined before the last one");
    joined = wire::take_part(table, "A", read->id, n, of, parts[n], false, false, 0);
  }
  if (!joined) return;  // an id the table refuses, as the sender would never use
  if (joined->bytes != wire::write_envelope(*read)) fuzz::fail("envelope: its parts join to other bytes", joined->bytes);
}

void usages(std::string_view bytes) {
  auto read = records::parse_tool_usages(bytes);
  if (!read) return;
  fuzz::round_trip("usages", *read, records::parse_tool_usages, [](const std::vector<records::ToolUsage>& list) {
    std::string out;
    json::encode(out, list);
    return out;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [choice, rest] = fuzz::pick(fuzz::text_of(data, size), 3);
  switch (choice) {
    case 0: frames(rest); break;
    case 1: envelope(rest); break;
    default: usages(rest); break;
  }
  return 0;
}
