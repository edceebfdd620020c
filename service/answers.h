#pragma once
// What the person's answers to their own questions do, and the lasting
// decisions about other computers: which computers' files may come in
// without the approval window (`files-from.json`), which other computers'
// brokers are trusted (`trusted-brokers.json`), and which pairings were
// turned down or withdrawn (`declined`, kept in memory only).
//
// Every step that reads or changes `Approvals` holds its lock for that step
// alone; the decision files are written under it. The lock is released
// before the broker's own operations are called, since they take the
// broker's state lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/person.h"

namespace host {

/// The key of the pairing confirmation for a computer: "trust:" and its
/// grouped serial. In `declined` it means the pairing was turned down or
/// withdrawn.
std::string trust_key(std::string_view grouped);

/// A computer text read as a serial (letters in either case, I and L as 1,
/// O as 0, blanks and "-" skipped) and written grouped by four; none when it
/// is not a serial.
std::optional<std::string> grouped_serial(std::string_view text);

/// Takes the queued question `key` out of the queue and does what its kind
/// says on `yes` or no. `elsewhere` is true when the answer came from
/// another computer's broker. A key no longer queued does nothing, so an
/// answer that comes twice acts once.
void apply_answer(const Person& person, const std::string& key, bool yes, bool elsewhere);

/// The control app asks which lasting decisions to withdraw (ask
/// `trusted_computers` under `token`). With nothing remembered the person is
/// asked the ask's own question; otherwise the ask is answered yes at once
/// and one question per remembered computer is queued, in byte order of
/// their grouped serials.
void forget_questions(const Person& person, std::uint64_t token);

/// The link helper reports `serial` as no longer paired: every decision and
/// pairing in progress about it is dropped, so it can be paired afresh.
void forget_computer(const Person& person, const std::string& serial);

}  // namespace host
