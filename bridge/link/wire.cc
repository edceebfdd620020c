#include "bridge/link/wire.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <span>
#include <utility>

#include "bridge/util/ids.h"
#include "bridge/records/record_reading.h"
#include "bridge/util/overloaded.h"
#include "bridge/store/store.h"

namespace bridge::wire {

namespace {

constexpr std::string_view kWireNames[] = {"part", "ack", "sessions"};

// The bytes of well-formed hex of at most 56,000 characters, either case.
std::optional<std::string> part_bytes(std::string_view hex) {
  if (hex.size() > kMaxHexChars || hex.size() % 2 != 0) return std::nullopt;
  std::string bytes(hex.size() / 2, '\0');
  std::span<std::uint8_t> out(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size());
  if (!ids::from_hex(hex, out)) return std::nullopt;
  return bytes;
}

// Writes the part frame of one chunk.
std::string encode_part(std::string_view id, std::uint32_t n, std::uint32_t of, std::string_view chunk) {
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
  return write_wire(Wire{Wire::Part{std::string(id), n, of, ids::to_hex(bytes)}});
}

// One part text per chunk of `text`, in order.
std::vector<std::string> split_parts(std::string_view id, std::string_view text) {
  const std::size_t count = (text.size() + kChunkBytes - 1) / kChunkBytes;
  const auto of = static_cast<std::uint32_t>(
      std::min<std::size_t>(count, std::numeric_limits<std::uint32_t>::max()));
  std::vector<std::string> parts;
  parts.reserve(count);
  for (std::size_t n = 0; n < count; ++n) {
    parts.push_back(encode_part(id, static_cast<std::uint32_t>(n), of, text.substr(n * kChunkBytes, kChunkBytes)));
  }
  return parts;
}

// The entries of one sender, in table order, with their stamps.
std::vector<std::pair<PartTable::iterator, std::uint64_t>> held_from(PartTable& table, std::string_view sender) {
  std::vector<std::pair<PartTable::iterator, std::uint64_t>> held;
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (it->first.sender == sender) held.emplace_back(it, it->second.stamp);
  }
  return held;
}

json::Status read_sessions_list(const json::Value& v, std::vector<records::WireSession>& out) {
  // Session rows inside this tagged frame may also give the tool by index.
  return records::assign(read_wire_sessions(v, true), out);
}

}  // namespace

std::string_view ack_outcome_name(AckOutcome o) { return kAckOutcomeNames[static_cast<std::size_t>(o)]; }

void write_ack_outcome(std::string& out, AckOutcome o) { json::write_string(out, ack_outcome_name(o)); }

json::Status decode(const json::Value& v, AckOutcome& out) {
  auto index = json::read_unit_variant(v, kAckOutcomeNames, "an outcome");
  if (!index) return std::unexpected(index.error());
  out = static_cast<AckOutcome>(*index);
  return {};
}

// ---------------------------------------------------------------------------
// Frames

std::string write_wire(const Wire& frame) {
  std::string out;
  json::ObjectWriter w(out);
  std::visit(Overloaded{
                 [&](const Wire::Part& m) {
                   w.field("t", "part").field("id", m.id).field("n", m.n).field("of", m.of).field("hex", m.hex);
                 },
                 [&](const Wire::Ack& m) {
                   w.field("t", "ack").field("id", m.id);
                   records::write_outcome_field(w, m.outcome);
                 },
                 [&](const Wire::Sessions& m) {
                   w.field("t", "sessions");
                   records::write_wire_sessions_field(w, "list", m.list);
                 },
             },
             frame.value);
  w.close();
  return out;
}

json::Result<Wire> read_wire(std::string_view bytes) {
  auto v = json::parse(bytes);
  if (!v) return std::unexpected(v.error());
  std::string_view tag;
  if (v->is_array()) {
    // The array form: the tag, then the variant's values in declared order.
    if (v->items.empty() || !v->items[0].is_string()) return json::fail("a frame array must start with its tag");
    tag = v->items[0].string;
  } else {
    auto read = json::read_tag(*v, "t");
    if (!read) return std::unexpected(read.error());
    tag = *read;
  }
  if (std::find(std::begin(kWireNames), std::end(kWireNames), tag) == std::end(kWireNames)) {
    return json::fail("unknown variant `" + std::string(tag) + "` of a frame");
  }

  json::Record r(*v, "a frame", json::ArrayForm::Allow);
  if (r.array_form()) r.skip("t");
  if (tag == "part") {
    Wire::Part m;
    r.req("id", m.id).req("n", m.n).req("of", m.of).req("hex", m.hex);
    return records::finish(r, Wire{std::move(m)});
  }
  if (tag == "ack") {
    Wire::Ack m;
    r.req("id", m.id).req("outcome", m.outcome);
    return records::finish(r, Wire{std::move(m)});
  }
  Wire::Sessions m;
  r.req("list", m.list, read_sessions_list);
  return records::finish(r, Wire{std::move(m)});
}

// ---------------------------------------------------------------------------
// Envelopes

std::string write_envelope(const Envelope& e) {
  std::string out;
  json::ObjectWriter w(out);
  w.field("id", e.id).field("from_session", e.from_session);
  records::write_tool_field(w, "from_tool", e.from_tool);
  w.field("to_session", e.to_session).field("sent_at_ms", e.sent_at_ms).field("body", e.body);
  w.close();
  return out;
}

json::Result<Envelope> read_envelope(std::string_view bytes) {
  auto v = json::parse(bytes);
  if (!v) return std::unexpected(v.error());
  Envelope e;
  json::Record r(*v, "an envelope", json::ArrayForm::Allow);
  r.req("id", e.id)
      .req("from_session", e.from_session)
      .req("from_tool", e.from_tool)
      .req("to_session", e.to_session)
      .req("sent_at_ms", e.sent_at_ms)
      .req("body", e.body);
  return records::finish(r, std::move(e));
}

std::vector<std::string> envelope_to_parts(const Envelope& envelope) {
  return split_parts(envelope.id, write_envelope(envelope));
}

// ---------------------------------------------------------------------------
// The part table

std::size_t PartKeyHash::operator()(const PartKey& k) const {
  std::size_t h = std::hash<std::string_view>{}(k.sender);
  return h ^ (std::hash<std::string_view>{}(k.id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

std::optional<Joined> take_part(PartTable& table, std::string_view sender, std::string_view id, std::uint32_t n,
                                std::uint32_t of, std::string_view hex, bool over_internet, bool marked,
                                std::uint64_t now_ms) {
  // 1. A refused part changes nothing.
  if (of < 1 || of > kMaxParts || n >= of || !store::is_valid_id(id)) return std::nullopt;
  std::optional<std::string> bytes = part_bytes(hex);
  if (!bytes) return std::nullopt;

  // 2. A new message of a sender that holds 8 evicts the one whose latest
  // part is oldest; the first met wins a tie.
  PartKey key{std::string(sender), std::string(id)};
  auto entry = table.find(key);
  if (entry == table.end()) {
    auto held = held_from(table, sender);
    if (held.size() >= kMaxPartialPerSender) {
      auto oldest = std::min_element(held.begin(), held.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
      table.erase(oldest->first);
    }
    // 3. A fresh entry.
    PartialMessage fresh;
    fresh.slots.resize(of);
    fresh.stamp = now_ms;
    entry = table.emplace(std::move(key), std::move(fresh)).first;
  }
  PartialMessage& message = entry->second;

  // 4. A part count that differs from the held one ends both.
  if (message.slots.size() != of) {
    table.erase(entry);
    return std::nullopt;
  }

  // 5. A part that came again replaces the first copy.
  std::optional<std::string>& slot = message.slots[n];
  if (!slot) ++message.received;
  slot = std::move(*bytes);

  // 6. The flags only ever turn on.
  message.stamp = now_ms;
  message.over_internet = message.over_internet || over_internet;
  message.marked = message.marked || marked;

  // 7. Still waiting for parts.
  if (message.received < message.slots.size()) return std::nullopt;

  // 8. Complete: join in index order and let the entry go.
  Joined joined{{}, message.over_internet, message.marked};
  std::size_t total = 0;
  for (const auto& s : message.slots) total += s->size();
  joined.bytes.reserve(total);
  for (const auto& s : message.slots) joined.bytes += *s;
  table.erase(entry);
  return joined;
}

std::size_t expire_parts(PartTable& table, std::uint64_t now_ms) {
  return std::erase_if(table, [now_ms](const auto& item) {
    const std::uint64_t stamp = item.second.stamp;
    const std::uint64_t age = now_ms > stamp ? now_ms - stamp : 0;
    return age > kPartialMaxAgeMs;
  });
}

}  // namespace bridge::wire

namespace bridge::records {

void write_outcome_field(json::ObjectWriter& w, wire::AckOutcome o) { w.field("outcome", o); }

}  // namespace bridge::records
