#pragma once
// Approvals between the brokers of one person's computers: introductions,
// through which two brokers learn each other's public keys behind a
// commitment so that the person can confirm the pairing on both screens, and
// asks, through which a question waiting here is sealed and put to the person
// on another, trusted computer, whose signed answer comes back.
//
// Consent messages travel on the consent channel through the link helper.
// Every failure here is silent: a message that cannot be built, sealed or
// carried is not sent, and the next synchronisation tries again.
//
// The operations that take `Approvals&` run with the person's `Approvals`
// lock held by their caller. Posting takes the link port's lock, which comes
// after it. Nothing here waits.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/records/identity.h"
#include "bridge/link/link.h"
#include "bridge/link/link_port.h"
#include "bridge/link/pairing.h"
#include "service/person.h"

namespace host {

/// Introductions accepted from other computers within `kIntroductionWindowMs`,
/// at most.
inline constexpr std::size_t kMaxIntroductionsPerHour = 20;
inline constexpr std::uint64_t kIntroductionWindowMs = 3'600'000;
/// An introduction older than this has stalled.
inline constexpr std::uint64_t kIntroductionTimeoutMs = 120'000;

/// Posts `message` as compact JSON to the computer `serial` on the consent
/// channel through the person's link. Dropped when no link helper is
/// attached, or when `serial` is not a serial.
void post_consent_message(const Person& person, std::string_view serial,
                          const bridge::pairing::BetweenBrokers& message);

/// Introduces this broker to the computer `serial`: a fresh nonce and its
/// commitment, `Introduce {keys, commit, answering}` posted, and the
/// introduction recorded under the serial (replacing an earlier one) with
/// the time now. `answering` is true only when answering the other broker's
/// own first introduction. False, with nothing sent or kept, when no nonce
/// can be drawn. The caller holds the `Approvals` lock.
bool introduce_to(const Person& person, Approvals& approvals, std::string_view serial, bool answering);

/// Whether one more introduction from another computer may be accepted now:
/// at most 20 within the last hour (an instant exactly an hour old still
/// counts). An accepted one is recorded; a refused one is not.
bool allow_introduction(Approvals& approvals, std::uint64_t now_ms);

/// Asks the computer `serial`, whose broker has `keys`, about `id` (a message
/// id or a question key): a fresh ask id, the question sealed with the
/// context `join_three_lines(own_serial, ask id, id)`, `Ask` posted, and the
/// ask recorded in `asks_sent` (also when no link helper carried it). When no
/// ask id can be drawn or the question cannot be sealed, nothing is sent or
/// kept. The caller holds the `Approvals` lock.
void ask_other_computer(const Person& person, Approvals& approvals, std::string_view serial,
                        const bridge::pairing::PublicKeys& keys, std::string_view own_serial, std::string_view id,
                        const bridge::pairing::SealedQuestion& question);

/// The associated data of a sealed ask: the serial in groups of four joined
/// by "-", the ask id, the id, on three lines without a line end after the
/// last. The asking side gives its own serial, the receiving side the
/// sender's.
std::string join_three_lines(std::string_view serial, std::string_view asking, std::string_view id);

/// A computer's label in the questions built from its asks: its name in the
/// link's row, or its grouped serial when the link does not list it.
std::string group_code(const std::optional<bridge::link::LinkComputer>& row, std::string_view serial);

/// The serials of the rows that are connected, not over the internet, and
/// that the link still lists unmarked, in row order.
std::vector<bridge::Serial> askable_computers(const std::vector<bridge::link::LinkedComputer>& rows,
                                              const bridge::link::LinkHandle& link);

/// The serials of the introductions sent more than 120 s before `now_ms`, in
/// ascending order. Exactly 120 s is not expired, nor is a later instant.
std::vector<std::string> expired_introductions(const std::map<std::string, Introduction>& introductions,
                                               std::uint64_t now_ms);

/// A queued question another computer's broker may be asked.
struct ElsewhereQuestion {
  std::string key;
  std::string headline;
  std::string text;
  bool operator==(const ElsewhereQuestion&) const = default;
};

/// The queued questions that may be answered elsewhere and that no sent ask
/// is about yet, in queue order.
std::vector<ElsewhereQuestion> questions_to_ask_elsewhere(const std::deque<QueuedQuestion>& questions,
                                                          const std::map<std::string, SentAsk>& asks_sent);

/// The ask ids of the asks about `id`, in ascending order.
std::vector<std::string> asks_about(const std::map<std::string, SentAsk>& asks_sent, std::string_view id);

/// Whether `ask` went to the computer `serial` about `id`.
bool ask_matches(const SentAsk& ask, std::string_view serial, std::string_view id);

/// Whether a foreign ask has the ask id `asking`.
bool has_foreign_ask(const std::deque<ForeignAsk>& foreign_asks, std::string_view asking);

/// The position from the front of the first foreign ask with `asking`.
std::optional<std::size_t> find_foreign_ask(const std::deque<ForeignAsk>& foreign_asks, std::string_view asking);

/// Queues an ask of another computer's broker at the back of `foreign_asks`:
/// false, and nothing queued, when `kMaxForeignAsks` are queued or one with
/// the same ask id is.
bool queue_foreign_ask(Approvals& approvals, ForeignAsk ask);

/// Removes every foreign ask from `from` with `asking`; the others keep their
/// order.
void drop_foreign_asks(std::deque<ForeignAsk>& foreign_asks, std::string_view from, std::string_view asking);

}  // namespace host
