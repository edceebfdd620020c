#pragma once
// Consent messages from the brokers of the person's other computers: the
// receiving side of pairing (introduce, reveal), of asks put to this person
// (ask, withdraw) and of answers to the asks this broker sent (answer).
//
// A message is taken only from a computer the link helper lists, reached
// without the internet and not marked; anything else, and every message that
// fails a check below, is dropped without a word: nothing is sent back,
// queued or logged, and the state stays as it was (but for the two
// exceptions named at `receive_between_brokers`).
//
// Pairing. Each broker sends its public keys with a commitment to a nonce it
// keeps back (`introduce`), reveals the nonce only once it holds the other
// side's commitment (`reveal`), and checks the other side's nonce against its
// commitment. A pairing that passes waits for the person, who compares the
// code shown on both screens. A computer already trusted under the same keys
// is answered at once, with nothing kept and no question.

#include <optional>
#include <string>
#include <string_view>

#include "bridge/link/link_port.h"
#include "bridge/link/pairing.h"
#include "service/person.h"

namespace host {

/// An answer of another computer that passed every check: its ask record is
/// gone, and the answer is to be carried out without the `Approvals` lock.
struct AcceptedAnswer {
  /// The message id or the question key the ask was about.
  std::string id;
  bool yes = false;
  /// A person question with that key was queued when the answer came: the
  /// answer goes to it, else `yes` approves the waiting message.
  bool answers_question = false;

  bool operator==(const AcceptedAnswer&) const = default;
};

/// The consent message `body` from the computer `from` (its serial text),
/// or none when it is to be dropped: carried over the internet, from a
/// serial the link's list does not hold exactly, from a marked row, or not a
/// readable consent message.
std::optional<bridge::pairing::BetweenBrokers> admit_consent_message(const bridge::link::LinkHandle& link,
                                                                     std::string_view from, std::string_view body,
                                                                     bool over_internet);

/// Handles one consent message under the person's `Approvals` lock, which it
/// takes itself (call without it held). Gives the answer to carry out when
/// the message was a valid `answer`, else none.
///
/// Dropped without a trace, except that an introduction refused by the
/// hourly limit removes the pairing attempt with that computer, and a
/// `reveal` always ends the attempt, also when its nonce does not match.
std::optional<AcceptedAnswer> receive_between_brokers(const Person& person, const std::string& from,
                                                      const std::string& body, bool over_internet);

/// The question an ask of the computer `label` shows: id "foreign:<asking>",
/// session names cleaned to display names, the sealed question's tool and
/// text, and the headline with the lasting one when it carries it.
ConsentQuestion foreign_question(std::string_view label, std::string_view asking,
                                 const bridge::pairing::SealedQuestion& sealed);

}  // namespace host
