/*
 * Receives consent messages from other computers' brokers. `admit_consent_message` filters on
 * transport, exact serial text and the link's row. `receive_between_brokers` then takes the
 * `Approvals` lock, bundles person, state and sender into a `Handling`, and dispatches on the
 * message kind. Introductions and reveals lead to a pairing candidate with a comparison code. Asks
 * are opened with the trusted keys and queued as foreign questions, and withdrawals drop them.
 * Answers are verified against the ask that was sent, and are returned to be carried out after the
 * lock is gone.
 */
#include "service/consent_from_peers.h"

#include <utility>
#include <variant>

#include "bridge/records/identity.h"
#include "bridge/link/pairing_crypto.h"
#include "bridge/util/overloaded.h"
#include "bridge/util/text.h"
#include "service/introductions.h"
#include "service/question_text.h"

namespace host {

namespace {

namespace pairing = bridge::pairing;
using Message = pairing::BetweenBrokers;

std::string trust_key(std::string_view grouped) { return "trust:" + std::string(grouped); }

// What one message is handled with: the person, the locked approval state
// and the sender, whose serial was admitted.
struct Handling {
  const Person& person;
  Approvals& approvals;
  const std::string& from;
  const bridge::Serial& serial;
  // The sender's serial shown grouped, which keys `pairings` and `trust_key`; `from` as received
  // keys `introductions` and `introduced`.
  std::string grouped;
};

// Handles two cases. If this broker had not introduced itself, it first answers with its own
// introduction, which must leave an entry in `introductions`. If it had, the pending entry is
// used. The peer's half is then kept, unless its keys equal the trusted ones.
void on_introduce(Handling& h, const Message::Introduce& m) {
  Approvals& a = h.approvals;
  if (a.declined.contains(trust_key(h.grouped))) return;  // the person refused pairing with it

  auto pending = a.introductions.find(h.from);
  // A second introduce for the same attempt is ignored, so the first commitment cannot be
  // replaced.
  if (pending != a.introductions.end() && pending->second.peer) return;  // its introduction came already
  if (pending == a.introductions.end()) {
    // An answer to an introduction this broker never sent, or forgot.
    if (m.answering) return;
    if (!introduce_to(h.person, a, h.from, /*answering=*/true)) return;
    a.introduced.insert(h.from);
  }

  const auto trusted = pairing::trusted_keys(a.trusted_brokers, h.serial);
  const bool known = trusted && *trusted == m.keys;
  // Only unknown keys count against the introduction limit. A refusal also removes an attempt that
  // was just answered above.
  if (!known && !allow_introduction(a, h.person.steady->now_ms())) {
    a.introductions.erase(h.from);
    return;
  }

  // Looked up again because `pending` may have been end() before `introduce_to` ran, or the entry
  // may have been erased since.
  pending = a.introductions.find(h.from);
  if (pending == a.introductions.end()) return;
  std::string nonce = pending->second.promise.nonce;
  // Already trusted under the same keys: the attempt ends and only the nonce goes back, so no
  // candidate or question is made.
  if (known) {
    a.introductions.erase(pending);
  } else {
    pending->second.peer = IntroductionPeer{m.keys, m.commit};
  }
  // The own nonce leaves only now that the other side's commitment is held.
  post_consent_message(h.person, h.from, Message{Message::Reveal{std::move(nonce)}});
}

void on_reveal(Handling& h, const Message::Reveal& m) {
  Approvals& a = h.approvals;
  auto pending = a.introductions.find(h.from);
  if (pending == a.introductions.end() || !pending->second.peer) return;
  const IntroductionPeer peer = *pending->second.peer;
  const std::string own_nonce = pending->second.promise.nonce;
  // The attempt ends here whatever the check finds; a next one starts afresh.
  a.introductions.erase(pending);

  // A nonce that does not match the kept commitment leaves no candidate, and the attempt is
  // already erased.
  if (!pairing::check_promise(peer.keys, peer.commit, m.nonce)) return;
  std::string code =
      pairing::comparison_code(pairing::public_keys(*h.person.approval_keys), own_nonce, peer.keys, m.nonce);
  // A newer successful pairing with the same grouped serial replaces a candidate that is still
  // waiting. Clearing `give_up` lets a window be launched for it.
  a.pairings.insert_or_assign(h.grouped, PairingCandidate{h.from, peer.keys.sign, peer.keys.seal, std::move(code)});
  a.give_up = false;
}

void on_ask(Handling& h, const Message::Ask& m) {
  Approvals& a = h.approvals;
  // Asks are taken only from computers whose brokers the person confirmed; their keys are used to
  // open the sealed question.
  const auto keys = pairing::trusted_keys(a.trusted_brokers, h.serial);
  if (!keys) return;
  // The sender's text, the ask id and its subject, joined one per line, are given to `open` along
  // with the sealed bytes.
  const std::string associated = join_three_lines(h.from, m.asking, m.id);
  const auto opened = pairing::open(*h.person.approval_keys, *keys, associated, m.seal_nonce, m.sealed);
  if (!opened) return;
  auto sealed = pairing::read_sealed_question(*opened);
  if (!sealed) return;

  const std::string label = group_code(h.person.computer.find_computer(h.serial), h.from);
  const bool lasting = sealed->lasting_headline.has_value();
  ForeignAsk ask{h.from, m.asking, m.id, foreign_question(label, m.asking, *sealed), lasting};
  if (!queue_foreign_ask(a, std::move(ask))) return;  // 32 queued, or this ask id is
  a.give_up = false;
  // Clearing `give_up` lets a window be launched, and the link is posted a request to bring the
  // pointer back.
  h.person.computer.post(bridge::link::LinkDown{bridge::link::LinkDown::BringThePointerBack{}});
}

std::optional<AcceptedAnswer> on_answer(Handling& h, const Message::Answer& m) {
  Approvals& a = h.approvals;
  const auto keys = pairing::trusted_keys(a.trusted_brokers, h.serial);
  if (!keys) return std::nullopt;
  // Only an answer to the ask as it was sent has its signature checked.
  const auto sent = a.asks_sent.find(m.asking);
  // A second copy of an accepted answer finds no record, because it was erased below, and is
  // dropped.
  if (sent == a.asks_sent.end() || !ask_matches(sent->second, h.from, m.id)) return std::nullopt;
  // The signed facts include this computer's own serial, so the signature must cover the asked
  // computer as well as the ask.
  const pairing::AnswerFacts facts{h.person.computer.own_serial().text(), h.from, m.asking, m.id, m.yes};
  if (!pairing::verify_answer(facts, *keys, m.signature)) return std::nullopt;

  a.asks_sent.erase(sent);
  // Whether a person question with that key is still queued is decided here, under the lock, and
  // the caller acts on it later.
  return AcceptedAnswer{m.id, m.yes, has_question(a.questions, m.id)};
}

void on_withdraw(Handling& h, const Message::Withdraw& m) {
  // Only queued asks from this sender with that ask id are dropped; nothing is sent back.
  drop_foreign_asks(h.approvals.foreign_asks, h.from, m.asking);
}

}  // namespace

std::optional<pairing::BetweenBrokers> admit_consent_message(const bridge::link::LinkHandle& link,
                                                             std::string_view from, std::string_view body,
                                                             bool over_internet) {
  if (over_internet) return std::nullopt;
  const auto serial = bridge::identity::parse_serial(from);
  // The serial is read leniently; the row must carry exactly the sender's text.
  if (!serial || serial->text() != from) return std::nullopt;
  const auto row = link.find_computer(*serial);
  if (!row || row->marked) return std::nullopt;
  auto message = pairing::read_between_brokers(body);
  if (!message) return std::nullopt;
  return std::move(*message);
}

std::optional<AcceptedAnswer> receive_between_brokers(const Person& person, const std::string& from,
                                                      const std::string& body, bool over_internet) {
  const auto message = admit_consent_message(person.computer, from, body, over_internet);
  if (!message) return std::nullopt;
  // Cannot be none, since `admit_consent_message` has just parsed the same text.
  const bridge::Serial serial = *bridge::identity::parse_serial(from);

  // Held for the whole dispatch, including messages posted back, and released on return before the
  // caller carries out an accepted answer.
  auto approvals = person.approvals->lock();
  Handling h{person, *approvals, from, serial, pairing::show_grouped(from)};
  // Only an answer can be accepted; every other message is done here.
  using Accepted = std::optional<AcceptedAnswer>;
  return std::visit(
      bridge::Overloaded{
          [&](const Message::Introduce& m) -> Accepted {
            on_introduce(h, m);
            return std::nullopt;
          },
          [&](const Message::Reveal& m) -> Accepted {
            on_reveal(h, m);
            return std::nullopt;
          },
          [&](const Message::Ask& m) -> Accepted {
            on_ask(h, m);
            return std::nullopt;
          },
          [&](const Message::Answer& m) -> Accepted { return on_answer(h, m); },
          [&](const Message::Withdraw& m) -> Accepted {
            on_withdraw(h, m);
            return std::nullopt;
          },
      },
      message->value);
}

ConsentQuestion foreign_question(std::string_view label, std::string_view asking,
                                 const pairing::SealedQuestion& sealed) {
  std::string to = bridge::text::display_name(sealed.to_session);
  std::string from = bridge::text::display_name(sealed.from_session);
  std::string headline = foreign_ask_headline(label, from, to, sealed.lasting_headline);
  // The window reports answers under this id, with the "foreign:" prefix followed by the ask id.
  return ConsentQuestion{.id = "foreign:" + std::string(asking),
                         .to_session = std::move(to),
                         .from_session = std::move(from),
                         .from_tool = sealed.from_tool,
                         .from_computer = std::string(label),
                         .here = false,
                         .headline = std::move(headline),
                         .text = sealed.text};
}

}  // namespace host
