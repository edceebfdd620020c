#pragma once
// Asking the person's other computers: the sending side of the consent
// traffic between brokers.
//
// `sync_with_other_computers` keeps the pairing handshake going with every
// computer that can take part (introducing this broker once per stay in the
// link's list, forgetting attempts that stalled) and, when the link helper
// names a paired computer as in control of this one, puts to its broker an
// ask for everything here that waits for the person: the questions that may
// be answered elsewhere and the messages that wait for approval. The signed
// answer comes back as a consent message (consent_from_peers.h).
//
// `withdraw_asks` tells the computers asked that an ask is no longer needed.
//
// An id that an ask record names is not asked about again, to whatever
// computer is in control, until a valid answer or a withdraw ends the record.

#include <functional>
#include <string_view>
#include <vector>

#include "bridge/records/records.h"
#include "service/person.h"

namespace host {

/// Every inbox entry of every session, in the broker's order. Read only when
/// a paired computer is in control; it takes the broker's state lock, which
/// comes after the `Approvals` lock.
using InboxReader = std::function<std::vector<bridge::records::InboxEntry>()>;

/// One synchronisation with the other computers. The caller holds the
/// person's `Approvals` lock and passes the state it guards.
///   - Eligible computers: rows of the link's list that are connected, not
///     over the internet and not marked, by ascending serial.
///   - Pairing attempts older than 120 s (exactly 120 s is recent) are
///     forgotten, with the computer's place in `introduced`; computers no
///     longer eligible leave `introduced`.
///   - A computer entering `introduced` is introduced to unless a pairing
///     confirmation waits for it, the person refused pairing with it, or an
///     attempt is under way.
///   - With a computer in control whose keys are trusted: one ask for each
///     queued question that may be answered elsewhere, then one for each
///     waiting inbox entry the person has not declined, none for an id an
///     ask record already names.
void sync_with_other_computers(const Person& person, Approvals& approvals, const InboxReader& read_inbox);

/// Ends every ask about `id` (a message id or a question key): its record
/// goes and the computer asked gets a withdraw. Takes the `Approvals` lock
/// itself; call without it held.
void withdraw_asks(const Person& person, std::string_view id);

}  // namespace host
