/*
 * Chooses which question the approval window shows next and carries out the person's answer.
 * next_question ranks the pending work held in Approvals and in the broker's state.
 * handle_consent_request answers the window's requests: a Next request records the chosen
 * question's id and action in `shown`, and an Answer request is applied only when it names that
 * same id. Each action then takes the approvals lock itself, or the broker's own call for
 * approving a message. A declined item goes into the declined set, which the pickers skip, so it
 * is not asked about again.
 */
#include "service/questions.h"

#include <cstdint>
#include <utility>

#include "bridge/broker/decisions.h"
#include "bridge/broker/sessions.h"
#include "bridge/records/identity.h"
#include "bridge/link/pairing.h"
#include "bridge/link/pairing_crypto.h"
#include "bridge/util/overloaded.h"
#include "service/answers.h"
#include "service/introductions.h"
#include "service/question_text.h"

namespace host {

namespace {

using bridge::records::InboxEntry;
using bridge::records::MessageState;

/// The oldest message that waits for the person and was not declined: an
/// inbox message first, else an outgoing message held for the person, asked
/// about as a message from this computer.
std::optional<NextQuestion> waiting_message(const Person& person, const Approvals& approvals) {
  // The broker's state stays locked for the whole scan, so the returned question is built from
  // entries that cannot change mid-walk.
  auto state = person.broker->state.lock();
  const InboxEntry* oldest = nullptr;
  for (const auto& [id, e] : state->inbox) {
    if (e.state != MessageState::Waiting || approvals.declined.contains(id)) continue;
    // Lowest seq wins, so among several waiting messages the oldest is asked about first, whatever
    // the map's order.
    if (oldest == nullptr || e.seq < oldest->seq) oldest = &e;
  }
  if (oldest != nullptr) {
    return NextQuestion{QuestionAction{QuestionAction::ApproveMessage{}}, relay_question_text(*oldest)};
  }
  const bridge::broker::OutboxEntry* held = nullptr;
  for (const auto& [id, out] : state->outbox) {
    if (!out.message.waiting_for_person || approvals.declined.contains(id)) continue;
    if (held == nullptr || out.message.seq < held->message.seq) held = &out;
  }
  if (held == nullptr) return std::nullopt;
  const auto& m = held->message;
  // A held outgoing message is reshaped into an inbox entry with here set and this computer's
  // label, so relay_question_text words it as a message from this computer.
  InboxEntry as_entry;
  as_entry.id = m.id;
  as_entry.seq = m.seq;
  as_entry.session = m.to_session;
  as_entry.from_session = m.from_session;
  as_entry.from_tool = m.from_tool;
  as_entry.from_computer = state->computer_label;
  as_entry.here = true;
  as_entry.body = m.body;
  return NextQuestion{QuestionAction{QuestionAction::ApproveMessage{}}, relay_question_text(as_entry)};
}

std::optional<NextQuestion> foreign_ask(const Approvals& approvals, bool marked) {
  for (const auto& ask : approvals.foreign_asks) {
    // Takes the first ask in vector order whose marked flag matches; the flag decides which tier
    // of next_question it can appear in.
    if (ask.marked != marked) continue;
    return NextQuestion{QuestionAction{QuestionAction::AnswerForeignAsk{ask.asking}}, ask.question};
  }
  return std::nullopt;
}

std::optional<NextQuestion> pairing(const Person& person, const Approvals& approvals) {
  for (const auto& [grouped, candidate] : approvals.pairings) {
    // A pairing the person declined is skipped, and the next one in the map's order is offered
    // instead.
    if (approvals.declined.contains(trust_key(grouped))) continue;
    std::string label = grouped;
    if (auto serial = bridge::identity::parse_serial(candidate.serial)) {
      // The label falls back to the grouped serial when the serial does not parse or no computer
      // row matches it.
      if (auto row = person.computer.find_computer(*serial)) label = row->name;
    }
    return NextQuestion{
        QuestionAction{QuestionAction::ConfirmPairing{grouped, candidate.sign, candidate.seal, candidate.code}},
        pairing_question(grouped, label, candidate.code)};
  }
  return std::nullopt;
}

void approve_message(const Person& person, const std::string& id, bool yes) {
  if (yes) {
    (void)bridge::broker::approve(*person.broker, id);
    return;
  }
  auto approvals = person.approvals->lock();
  // Recording the id keeps waiting_message from offering this message again.
  approvals->declined.insert(id);
}

void confirm_pairing(const Person& person, const QuestionAction::ConfirmPairing& action, const std::string& id,
                     bool yes) {
  auto approvals = person.approvals->lock();
  if (!yes) {
    approvals->declined.insert(id);
    return;
  }
  auto it = approvals->pairings.find(action.grouped_serial);
  // A newer reveal may have replaced the candidate the person saw: only the
  // keys and code shown are trusted.
  if (it == approvals->pairings.end() || it->second.sign != action.sign || it->second.seal != action.seal ||
      it->second.code != action.code) {
    return;
  }
  // The candidate is removed and the keys are stored together under the lock, so no other answer
  // sees one change without the other. The save result is not checked.
  approvals->pairings.erase(it);
  approvals->trusted_brokers.insert_or_assign(action.grouped_serial,
                                              bridge::pairing::PublicKeys{action.sign, action.seal});
  (void)bridge::pairing::save_trusted_brokers(approvals->trusted_brokers, person.folder);
}

void answer_foreign_ask(const Person& person, const std::string& asking, bool yes) {
  std::optional<ForeignAsk> ask;
  bridge::Serial own;
  {
    auto approvals = person.approvals->lock();
    auto& asks = approvals->foreign_asks;
    // The ask is taken out and the own serial read under the lock; signing and posting happen
    // after the lock is released.
    if (auto at = find_foreign_ask(asks, asking)) {
      const auto it = asks.begin() + static_cast<std::ptrdiff_t>(*at);
      ask = std::move(*it);
      asks.erase(it);
    }
    own = person.computer.own_serial();
  }
  if (!ask) return;  // withdrawn meanwhile
  bridge::pairing::AnswerFacts facts{ask->from, own.text(), ask->asking, ask->id, yes};
  std::string signature = bridge::pairing::sign_answer(*person.approval_keys, facts);
  post_consent_message(person, ask->from,
                       bridge::pairing::BetweenBrokers{bridge::pairing::BetweenBrokers::Answer{
                           ask->asking, ask->id, yes, std::move(signature)}});
}

}  // namespace

std::optional<NextQuestion> next_question(const Person& person, const Approvals& approvals, bool own_desktop,
                                          bool normal_too) {
  // On the person's own desktop, the order is: marked foreign asks, then the front of the
  // own-question queue, then pairings. Unmarked foreign asks and messages come after these only
  // when normal_too is set.
  if (own_desktop) {
    if (auto q = foreign_ask(approvals, true)) return q;
    if (!approvals.questions.empty()) {
      const auto& front = approvals.questions.front();
      return NextQuestion{QuestionAction{QuestionAction::AnswerQuestion{front.key}}, front.question};
    }
    if (auto q = pairing(person, approvals)) return q;
    if (!normal_too) return std::nullopt;
  }
  // Away from the own desktop, only unmarked foreign asks and waiting messages are offered.
  if (auto q = foreign_ask(approvals, false)) return q;
  return waiting_message(person, approvals);
}

ConsentReply handle_consent_request(const Person& person, std::optional<ShownQuestion>& shown, bool& problem,
                                    const ConsentRequest& request) {
  if (std::holds_alternative<ConsentRequest::Next>(request.value)) {
    std::optional<NextQuestion> next;
    {
      auto approvals = person.approvals->lock();
      next = next_question(person, *approvals, approvals->own_desktop, approvals->always_own_desktop);
    }
    if (!next) {
      shown.reset();
      return ConsentReply{ConsentReply::Nothing{}};
    }
    // Only the shown copy's headline is rewritten; the stored question and its action keep the
    // original.
    next->question.headline = window_headline(next->question.headline);
    shown = ShownQuestion{next->question.id, std::move(next->action)};
    return ConsentReply{ConsentReply::Show{std::move(next->question)}};
  }
  if (const auto* answer = std::get_if<ConsentRequest::Answer>(&request.value)) {
    // A stale or unknown id is refused and leaves `shown` untouched, so the shown question can
    // still be answered.
    if (!shown || shown->id != answer->id) return ConsentReply{ConsentReply::Refused{}};
    // `shown` is cleared before acting, so the same question cannot be answered twice.
    ShownQuestion taken = std::move(*shown);
    shown.reset();
    const bool yes = answer->yes;
    std::visit(
        bridge::Overloaded{
            [&](const QuestionAction::ApproveMessage&) { approve_message(person, taken.id, yes); },
            [&](const QuestionAction::ConfirmPairing& action) { confirm_pairing(person, action, taken.id, yes); },
            [&](const QuestionAction::AnswerQuestion& action) { apply_answer(person, action.key, yes, false); },
            [&](const QuestionAction::AnswerForeignAsk& action) { answer_foreign_ask(person, action.asking, yes); },
        },
        taken.action.value);
    return ConsentReply{ConsentReply::Done{}};
  }
  // Any other request kind marks the connection as faulty and tells the broker that the window
  // failed.
  problem = true;
  bridge::broker::note_approval_window_failed(*person.broker);
  return ConsentReply{ConsentReply::Done{}};
}

}  // namespace host
