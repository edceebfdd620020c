#pragma once
// Sending and accepting messages: `send` from a session, a message put into
// a local session's inbox within its limits, and the rules that find the
// target computer of a message.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/broker/broker.h"
#include "bridge/broker/state.h"
#include "bridge/link/link_port.h"
#include "bridge/protocol/protocol.h"
#include "bridge/records/identity.h"
#include "bridge/records/records.h"

namespace bridge::broker {

/// A message taken by `handle_send`: its id and where it stands.
struct SendOutcome {
  std::string id;
  protocol::SentState state;
  bool operator==(const SendOutcome&) const = default;
};

/// Carries out `send` for the registered session `sender`: checks the text,
/// gives the message its id, finds the target (a session here, or one on
/// another computer) and stores the message in the receiver's inbox or in
/// the outbox. The first failing check gives the refusal. Takes the state
/// lock itself; wakes the send round after releasing it, whatever the
/// answer.
std::expected<SendOutcome, RefusalCode> handle_send(Broker& broker, const std::string& sender, std::string_view to,
                                                    const std::optional<std::string>& computer,
                                                    std::string_view text);

/// Where an accepted message stands.
struct Accepted {
  /// Ready for the receiver; otherwise waiting for the person.
  bool ready = false;
  /// Stopped by the loop guard.
  bool held = false;
  /// state.json was written with the entry, as the send that gave it saves.
  bool saved = false;
  bool operator==(const Accepted&) const = default;
};

/// Puts `entry` (its seq, state and held are given here) into a local
/// session's inbox within that session's limits, trimming delivered bodies
/// and dropping the oldest finished entries as needed, and decides with the
/// loop guard whether it is ready. Refuses with no_such_session, inbox_full
/// or failed. Saves state.json only after a loop stop; the caller saves.
///
/// `sent_by` names the sending session when the caller is its send, whose
/// only change before it saves is that session's loop-guard note: the entry
/// is then written together with state.json as that save will write it, the
/// two files flushed at the same time (`Accepted::saved`), unless the loop
/// guard stops the receiver now, whose notice is saved first.
std::expected<Accepted, RefusalCode> accept_message(BrokerState& state, records::InboxEntry entry,
                                                    std::uint64_t now_ms,
                                                    const std::string* sent_by = nullptr);

/// Announces that the outbox message `id` waits for the person before it may
/// leave, and notes its computer as paired through the controller. Neither
/// sets `waiting_for_person` nor writes the file: the caller does.
void hold_for_person(BrokerState& state, const std::string& id, std::uint64_t now_ms);

/// The serials of the connected rows, in row order.
std::vector<Serial> connected_serials(const std::vector<link::LinkedComputer>& rows);

/// The index of the first row at or after `from` that announced a session
/// named `to` and is not marked; none when no further row qualifies.
std::optional<std::size_t> find_session_computer(const std::vector<link::LinkedComputer>& rows,
                                                 const BrokerState& state, std::string_view to,
                                                 std::size_t from = 0);

/// Rows named by a `computer` text, split by their mark, each in row order.
struct ComputerMatches {
  std::vector<link::LinkedComputer> marked;
  std::vector<link::LinkedComputer> unmarked;
};

/// The rows whose serial equals `serial` (when given) or whose name in lower
/// case equals `name_lower`.
ComputerMatches match_computers(const std::vector<link::LinkedComputer>& rows, const BrokerState& state,
                                const std::optional<Serial>& serial, std::string_view name_lower);

/// `text` in Unicode lower case (full case mapping).
std::string lower_case(std::string_view text);

}  // namespace bridge::broker
