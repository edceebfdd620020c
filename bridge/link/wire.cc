/*
 * Splits envelopes into hex part frames and joins received parts back into whole messages. It also
 * binds the frame and envelope types to the shared JSON codec through `Fields` tables, which give
 * each record's members in write order. `envelope_to_parts` serializes an envelope and chunks the
 * text. The receiver feeds each part to `take_part`, which gathers parts in a caller-owned
 * `PartTable` keyed by sender and message id. The caller calls `expire_parts` on that same table
 * to drop messages whose latest part is too old.
 */
#include "bridge/link/wire.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <span>
#include <utility>

#include "bridge/util/codec.h"
#include "bridge/util/ids.h"
#include "bridge/store/store.h"

namespace bridge::wire {

namespace {

// The tag texts written under "t"; `write_tagged` and `read_tagged` receive this table together
// with the frame's variant.
constexpr std::string_view kWireNames[] = {"part", "ack", "sessions"};

// The bytes of well-formed hex of at most 56,000 characters, either case.
std::optional<std::string> part_bytes(std::string_view hex) {
  // The size is checked before anything is allocated, so an overlong or odd-length text is refused
  // without a buffer.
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
  // Ceiling division: a text of two and a half chunks gives three parts, and an empty text gives
  // none.
  const std::size_t count = (text.size() + kChunkBytes - 1) / kChunkBytes;
  // `of` is capped at the largest 32-bit value, so it fits the part field.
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
  // A linear scan over the whole table, run only when a new message arrives.
  std::vector<std::pair<PartTable::iterator, std::uint64_t>> held;
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (it->first.sender == sender) held.emplace_back(it, it->second.stamp);
  }
  return held;
}

}  // namespace

// Session rows inside the tagged sessions frame may also give the tool by index.
json::Status read_sessions_list(const json::Value& v, std::vector<records::WireSession>& out) {
  return codec::assign(read_wire_sessions(v, true), out);
}

}  // namespace bridge::wire

namespace bridge::records {

namespace {

// One member name, used by both the `Ack` field table and `write_outcome_field`, so the writer and
// the reader agree on it.
constexpr codec::Req kOutcomeMember{"outcome", &wire::Wire::Ack::outcome};

}  // namespace

void write_outcome_field(json::ObjectWriter& w, const wire::AckOutcome& outcome) {
  wire::write_ack_outcome(w.key(kOutcomeMember.name), outcome);
}

}  // namespace bridge::records

namespace bridge::codec {

using wire::Envelope;
using W = wire::Wire;

// Members are written in this tuple order.
template <>
struct Fields<W::Part> {
  static constexpr auto list =
      std::tuple{Req{"id", &W::Part::id}, Req{"n", &W::Part::n}, Req{"of", &W::Part::of}, Req{"hex", &W::Part::hex}};
};
template <>
struct Fields<W::Ack> {
  static constexpr auto list =
      std::tuple{Req{"id", &W::Ack::id}, Named{records::kOutcomeMember, &records::write_outcome_field}};
};
template <>
struct Fields<W::Sessions> {
  static constexpr auto list = std::tuple{With{"list", &W::Sessions::list, &wire::read_sessions_list}};
};

template <>
struct Fields<Envelope> {
  // The envelope members in write order; all six are required when read.
  static constexpr auto list =
      std::tuple{Req{"id", &Envelope::id},         Req{"from_session", &Envelope::from_session},
                 Req{"from_tool", &Envelope::from_tool}, Req{"to_session", &Envelope::to_session},
                 Req{"sent_at_ms", &Envelope::sent_at_ms}, Req{"body", &Envelope::body}};
};

}  // namespace bridge::codec

namespace bridge::wire {

std::string_view ack_outcome_name(AckOutcome o) { return codec::enum_name(kAckOutcomeNames, o); }

void write_ack_outcome(std::string& out, AckOutcome o) { json::write_string(out, ack_outcome_name(o)); }

json::Status decode(const json::Value& v, AckOutcome& out) {
  return codec::decode_enum(v, kAckOutcomeNames, "an outcome", out, codec::EnumForm::NameOrUnit);
}

// ---------------------------------------------------------------------------
// Frames

std::string write_wire(const Wire& frame) {
  std::string out;
  codec::write_tagged(out, "t", kWireNames, frame.value);
  return out;
}

json::Result<Wire> read_wire(std::string_view bytes) {
  auto v = json::parse(bytes);
  // A parse error is passed on unchanged.
  if (!v) return std::unexpected(v.error());
  return codec::read_tagged<Wire>(*v, {.tag = "t", .what = "a frame", .arrays = json::ArrayForm::Allow}, kWireNames);
}

// ---------------------------------------------------------------------------
// Envelopes

std::string write_envelope(const Envelope& e) {
  std::string out;
  codec::write_record(out, e);
  return out;
}

json::Result<Envelope> read_envelope(std::string_view bytes) {
  auto v = json::parse(bytes);
  if (!v) return std::unexpected(v.error());
  // Reads the parsed value as an envelope; "an envelope" is the text used in a read error.
  return codec::read_members<Envelope>(*v, "an envelope", json::ArrayForm::Allow);
}

std::vector<std::string> envelope_to_parts(const Envelope& envelope) {
  return split_parts(envelope.id, write_envelope(envelope));
}

// ---------------------------------------------------------------------------
// The part table

std::size_t PartKeyHash::operator()(const PartKey& k) const {
  // Combines the two hashes so that both the sender and the id affect the bucket.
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
    // Eviction happens only when a new key arrives; a part for a message already held never evicts
    // another.
    auto held = held_from(table, sender);
    if (held.size() >= kMaxPartialPerSender) {
      auto oldest = std::min_element(held.begin(), held.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
      table.erase(oldest->first);
    }
    // 3. A fresh entry.
    PartialMessage fresh;
    // The slot count is fixed by the first part to arrive for this message.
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
  // `received` counts filled slots, so a repeated part updates its slot without counting twice.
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
  // At this point every slot holds bytes, because `received` equals the slot count.
  for (const auto& s : message.slots) total += s->size();
  joined.bytes.reserve(total);
  for (const auto& s : message.slots) joined.bytes += *s;
  table.erase(entry);
  return joined;
}

std::size_t expire_parts(PartTable& table, std::uint64_t now_ms) {
  return std::erase_if(table, [now_ms](const auto& item) {
    const std::uint64_t stamp = item.second.stamp;
    // If the clock went backwards, the age clamps to zero. Only entries strictly older than the
    // limit are removed, and the return value is how many.
    const std::uint64_t age = now_ms > stamp ? now_ms - stamp : 0;
    return age > kPartialMaxAgeMs;
  });
}

}  // namespace bridge::wire
