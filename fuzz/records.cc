// The records the broker keeps on disk, which anyone with access to the
// folder could have changed: the first byte picks an inbox entry, an outbox
// entry, state.json or files-from.json. What reads writes back and reads
// again the same.

#include "bridge/records/records.h"
#include "bridge/records/saved.h"
#include "fuzz/check.h"
#include "service/files_from.h"

using namespace bridge;

namespace {

/// A writer of the form `void encode(const T&, std::string&)` as one that gives the text.
template <class T, void (*Encode)(const T&, std::string&)>
std::string written(const T& value) {
  std::string out;
  Encode(value, out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [choice, bytes] = fuzz::pick(fuzz::text_of(data, size), 4);
  switch (choice) {
    case 0:
      if (auto e = records::parse_inbox_entry(bytes)) {
        fuzz::round_trip("inbox entry", *e, records::parse_inbox_entry,
                         written<records::InboxEntry, records::encode_inbox_entry>);
      }
      break;
    case 1:
      if (auto m = records::parse_outgoing(bytes)) {
        fuzz::round_trip("outbox entry", *m, records::parse_outgoing,
                         written<records::OutgoingMessage, records::encode_outgoing>);
      }
      break;
    case 2:
      if (auto s = records::parse_saved(bytes)) {
        fuzz::round_trip("state", *s, records::parse_saved, written<records::Saved, records::encode_saved>);
      }
      break;
    default:
      if (auto f = host::parse_files_from(bytes)) {
        fuzz::round_trip("files-from", *f, host::parse_files_from, host::write_files_from);
      }
      break;
  }
  return 0;
}
