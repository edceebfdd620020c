#pragma once
// Notices: short notes a person's broker keeps about something that went
// wrong or needs the person (a message dropped, a loop stopped, damaged
// files, ...), and their JSON form in both directions. The same bytes serve
// state.json and the pipe replies.
//
// A `Notice` is one object: "at_ms", "session" and "message_id" (null when
// absent, always written), "what" (the kind) and "read". A `NoticeKind` is an
// object tagged by "kind", the tag written first and read from anywhere in
// the object. A `DropReason` is its name as a JSON string. Readers skip
// members they do not know, refuse a member given twice and give the JSON
// reader's error unchanged.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bridge/records/identity.h"
#include "bridge/util/json.h"

namespace bridge::records {

/// Why a message was dropped before delivery; the four middle values are the
/// refusing outcomes of a message sent to another computer, in their order.
enum class DropReason : std::uint8_t {
  TooOld,
  Unpaired,
  NoSuchSession,
  InboxFull,
  TooLong,
  Invalid,
  RemovedByPerson,
};
inline constexpr std::string_view kDropReasonNames[] = {
    "too_old", "unpaired", "no_such_session", "inbox_full", "too_long", "invalid", "removed_by_person",
};

/// What a notice is about: one of seven variants, in declared order.
struct NoticeKind {
  /// A message to the session `to` was dropped before delivery.
  struct Dropped {
    std::string to;
    DropReason reason;
    bool operator==(const Dropped&) const = default;
  };
  /// The loop guard stopped automatic delivery after `rounds` rounds, the
  /// last of them with the session `with`.
  struct LoopStopped {
    std::string with;
    std::uint32_t rounds;
    bool operator==(const LoopStopped&) const = default;
  };
  /// `count` stored message files could not be read and were set aside.
  struct Damaged {
    std::uint64_t count;
    bool operator==(const Damaged&) const = default;
  };
  /// After a restart `messages` messages wait for the person again and
  /// automatic delivery was switched off again for `automatic` sessions.
  struct AskingAgain {
    std::uint64_t messages;
    std::uint64_t automatic;
    bool operator==(const AskingAgain&) const = default;
  };
  /// A press for the session `session` did not come from a mouse by hand.
  struct NotByHand {
    std::string session;
    bool operator==(const NotByHand&) const = default;
  };
  /// The computer `computer` with `serial` was paired through the computer
  /// in control of this one.
  struct PairedThroughController {
    std::string computer;
    Serial serial;
    bool operator==(const PairedThroughController&) const = default;
  };
  /// The approval window could not be started safely.
  struct ApprovalWindowFailed {
    bool operator==(const ApprovalWindowFailed&) const = default;
  };

  using Variant =
      std::variant<Dropped, LoopStopped, Damaged, AskingAgain, NotByHand, PairedThroughController, ApprovalWindowFailed>;
  Variant value;

  NoticeKind() = default;
  template <class T>
    requires std::constructible_from<Variant, T&&> && (!std::same_as<std::remove_cvref_t<T>, NoticeKind>)
  NoticeKind(T&& v) : value(std::forward<T>(v)) {}

  /// The variant's "kind" name, e.g. "loop_stopped".
  std::string_view name() const;
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }

  bool operator==(const NoticeKind&) const = default;
};

/// "kind" names in declared order (the variant index).
inline constexpr std::string_view kNoticeKindNames[] = {
    "dropped", "loop_stopped", "damaged", "asking_again", "not_by_hand", "paired_through_controller",
    "approval_window_failed",
};

/// A note for the control app (and for the session it names).
struct Notice {
  std::uint64_t at_ms = 0;
  /// The local session the notice is meant for; an empty text is present.
  std::optional<std::string> session;
  std::optional<std::string> message_id;
  NoticeKind what;
  /// Set once the notice was handed to `session` with a delivery.
  bool read = false;

  bool operator==(const Notice&) const = default;
};

/// Appends the notice's object.
void encode_notice(const Notice& n, std::string& out);
/// One notice from an object.
json::Result<Notice> decode_notice(const json::Value& v);
/// A JSON array of notices, in order; one bad element fails the list.
json::Result<std::vector<Notice>> decode_notice_list(const json::Value& v);

/// Appends the kind's object, "kind" first.
void encode_notice_kind(const NoticeKind& k, std::string& out);
void write_notice_kind_field(json::ObjectWriter& w, std::string_view name, const NoticeKind& k);
/// One kind from an object whose "kind" may stand anywhere in it.
json::Result<NoticeKind> decode_notice_kind(const json::Value& v);

/// Appends the reason's name as a JSON string.
void encode_drop_reason(DropReason r, std::string& out);
void write_drop_reason_field(json::ObjectWriter& w, std::string_view name, DropReason r);
/// A reason from a JSON string holding exactly one of the seven names.
json::Result<DropReason> decode_drop_reason(const json::Value& v);
std::string_view drop_reason_name(DropReason r);

// Hooks for the generic JSON readers and writers (lists, optional members).
json::Status decode(const json::Value& v, Notice& out);
json::Status decode(const json::Value& v, NoticeKind& out);
json::Status decode(const json::Value& v, DropReason& out);
inline void encode(std::string& out, const Notice& n) { encode_notice(n, out); }
inline void encode(std::string& out, const NoticeKind& k) { encode_notice_kind(k, out); }
inline void encode(std::string& out, DropReason r) { encode_drop_reason(r, out); }

}  // namespace bridge::records
