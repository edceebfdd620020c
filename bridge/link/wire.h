#pragma once
// Frames between the brokers of one person's computers, carried as bodies on
// the bridge channel.
//
// A message for a session on another computer travels as one `Envelope`:
// its compact JSON text is cut into chunks of at most 28,000 bytes, each sent
// hex-encoded in one `Wire::Part`. The receiver keeps the parts of each
// message in its part table, keyed by (sending computer, message id), until
// all have come, joins them in index order and answers the whole message
// with one `Wire::Ack`. `Wire::Sessions` announces a broker's sessions.
//
// The part table is bounded: at most 8 unfinished messages per sender (a
// ninth evicts the one whose latest part came longest ago), at most 64 parts
// of at most 28,000 decoded bytes each, and an entry whose latest part is
// more than 60 s old is dropped by `expire_parts`. Nothing here does I/O,
// keeps time or takes a lock: the table belongs to the caller's state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "bridge/util/json.h"
#include "bridge/records/records.h"
#include "bridge/records/sessions.h"

namespace bridge::wire {

/// Bytes of an envelope's text in one part; its hex is twice as long.
inline constexpr std::size_t kChunkBytes = 28'000;
inline constexpr std::size_t kMaxHexChars = 2 * kChunkBytes;
/// Parts of one message, at most.
inline constexpr std::uint32_t kMaxParts = 64;
/// Unfinished messages held per sending computer, at most.
inline constexpr std::size_t kMaxPartialPerSender = 8;
/// An unfinished message older than this since its latest part is dropped.
inline constexpr std::uint64_t kPartialMaxAgeMs = 60'000;

/// What became of a message sent to another computer. Every value but
/// `Accepted` is also a drop reason of the same name.
enum class AckOutcome : std::uint8_t { Accepted, NoSuchSession, InboxFull, TooLong, Invalid };
inline constexpr std::string_view kAckOutcomeNames[] = {"accepted", "no_such_session", "inbox_full", "too_long",
                                                        "invalid"};

std::string_view ack_outcome_name(AckOutcome o);
/// Appends the outcome's JSON string.
void write_ack_outcome(std::string& out, AckOutcome o);

/// One frame between brokers, tagged by "t".
struct Wire {
  /// Part `n` of `of` of the message `id`: its bytes as hex.
  struct Part {
    std::string id;
    std::uint32_t n = 0;
    std::uint32_t of = 0;
    std::string hex;
    bool operator==(const Part&) const = default;
  };
  /// The answer to the whole message `id`.
  struct Ack {
    std::string id;
    AckOutcome outcome = AckOutcome::Accepted;
    bool operator==(const Ack&) const = default;
  };
  /// The sender's sessions, in its order.
  struct Sessions {
    std::vector<records::WireSession> list;
    bool operator==(const Sessions&) const = default;
  };

  std::variant<Part, Ack, Sessions> value;

  bool operator==(const Wire&) const = default;
};

/// One message between AI sessions on different computers.
struct Envelope {
  std::string id;
  std::string from_session;
  records::Tool from_tool = records::Tool::Claude;
  std::string to_session;
  std::uint64_t sent_at_ms = 0;
  std::string body;

  bool operator==(const Envelope&) const = default;
};

/// The frame's compact JSON: "t" first, then the variant's keys in order.
std::string write_wire(const Wire& frame);
/// One frame body: an object with "t" anywhere, or an array of the tag and
/// the variant's values in order. Every key is required; unknown keys are
/// skipped. Form and type only: ids, "n" against "of" and the hex are tested
/// by `take_part`. A read error otherwise.
json::Result<Wire> read_wire(std::string_view bytes);

/// The envelope's compact JSON, keys in declared order.
std::string write_envelope(const Envelope& envelope);
/// Joined part bytes as an envelope (object or six-element array), or a read error.
json::Result<Envelope> read_envelope(std::string_view bytes);

/// The part frames of an envelope, in index order: its text cut into chunks
/// of 28,000 bytes (cuts may fall inside a character), each as lowercase hex.
std::vector<std::string> envelope_to_parts(const Envelope& envelope);

/// A message whose parts are being collected.
struct PartialMessage {
  std::vector<std::optional<std::string>> slots;  // one per part, filled as parts come
  std::uint64_t received = 0;                      // filled slots
  std::uint64_t stamp = 0;                         // when its latest part came, ms since 1970
  bool over_internet = false;                      // any part came over the internet
  bool marked = false;                             // any part came marked
};

/// (sending computer's serial as the link gave it, message id); compared byte for byte.
struct PartKey {
  std::string sender;
  std::string id;
  bool operator==(const PartKey&) const = default;
};

struct PartKeyHash {
  std::size_t operator()(const PartKey& k) const;
};

/// The part-reassembly table, held in the broker's state.
using PartTable = std::unordered_map<PartKey, PartialMessage, PartKeyHash>;

/// A completed message.
struct Joined {
  std::string bytes;  // the slots joined in index order, not yet examined
  bool over_internet = false;
  bool marked = false;

  bool operator==(const Joined&) const = default;
};

/// Takes one received part at `now_ms`. Gives the joined message when this
/// part completes it; nothing while it is incomplete and nothing for a part
/// that is refused (n >= of, of outside 1..64, an id that is not 32 lowercase
/// hex, hex longer than 56,000, odd or not hex), which changes nothing. A
/// part whose "of" differs from its held message's discards both. A part
/// that starts a ninth message of one sender first evicts that sender's
/// message with the oldest stamp. A part that came again replaces the first.
std::optional<Joined> take_part(PartTable& table, std::string_view sender, std::string_view id, std::uint32_t n,
                                std::uint32_t of, std::string_view hex, bool over_internet, bool marked,
                                std::uint64_t now_ms);

/// Removes every entry more than 60,000 ms older than `now_ms` (a stamp ahead
/// of `now_ms` counts as age 0). Gives the number removed.
std::size_t expire_parts(PartTable& table, std::uint64_t now_ms);

// Hooks for the generic JSON readers and writers.
json::Status decode(const json::Value& v, AckOutcome& out);
/// A sessions frame's list: session rows whose tool may also be an index.
json::Status read_sessions_list(const json::Value& v, std::vector<records::WireSession>& out);
inline void encode(std::string& out, AckOutcome o) { write_ack_outcome(out, o); }

}  // namespace bridge::wire

namespace bridge::records {

/// Appends the member "outcome" of an `ack` frame: the key, then the
/// outcome's JSON string (`wire::write_ack_outcome`).
void write_outcome_field(json::ObjectWriter& w, const wire::AckOutcome& outcome);

}  // namespace bridge::records
