#include "service/remote_asks.h"

#include <algorithm>
#include <set>
#include <string>

#include "bridge/link/pairing.h"
#include "service/introductions.h"

namespace host {

namespace {

namespace pairing = bridge::pairing;
using bridge::records::InboxEntry;
using bridge::records::MessageState;

// Sends this broker's introduction to each eligible computer that has just
// become eligible and has no pairing under way, waiting or refused.
void keep_pairing_going(const Person& person, Approvals& a) {
  std::vector<bridge::Serial> eligible = askable_computers(person.computer.computers(), person.computer);
  std::sort(eligible.begin(), eligible.end(),
            [](const bridge::Serial& x, const bridge::Serial& y) { return x.text() < y.text(); });
  std::set<std::string> eligible_texts;
  for (const auto& serial : eligible) eligible_texts.insert(serial.text());

  for (const std::string& serial : expired_introductions(a.introductions, person.steady->now_ms())) {
    a.introductions.erase(serial);
    a.introduced.erase(serial);
  }
  // A computer that left starts a new introduction when it comes back.
  std::erase_if(a.introduced, [&](const std::string& serial) { return !eligible_texts.contains(serial); });

  for (const auto& serial : eligible) {
    const std::string& text = serial.text();
    const std::string grouped = pairing::show_grouped(text);
    const bool needed = !a.pairings.contains(grouped) && !a.declined.contains("trust:" + grouped) &&
                        !a.introductions.contains(text);
    const bool newly = a.introduced.insert(text).second;
    // A computer already trusted is introduced too: its broker answers known
    // keys without a question, and different keys raise one.
    if (needed && newly) introduce_to(person, a, text, /*answering=*/false);
  }
}

bool asked_about(const Approvals& a, std::string_view id) {
  return std::any_of(a.asks_sent.begin(), a.asks_sent.end(),
                     [&](const auto& entry) { return entry.second.id == id; });
}

}  // namespace

void sync_with_other_computers(const Person& person, Approvals& a, const InboxReader& read_inbox) {
  keep_pairing_going(person, a);

  const auto controller = person.computer.controller();
  if (!controller) return;
  const auto keys = pairing::trusted_keys(a.trusted_brokers, controller->serial);
  if (!keys) return;  // not paired: nothing is asked of it
  const std::string to = controller->serial.text();
  const std::string own = person.computer.own_serial().text();

  for (const ElsewhereQuestion& q : questions_to_ask_elsewhere(a.questions, a.asks_sent)) {
    ask_other_computer(person, a, to, *keys, own, q.key,
                       pairing::SealedQuestion{"", "", bridge::records::Tool::Claude, "", q.text, q.headline});
  }
  for (const InboxEntry& entry : read_inbox()) {
    if (entry.state != MessageState::Waiting || a.declined.contains(entry.id) || asked_about(a, entry.id)) continue;
    ask_other_computer(person, a, to, *keys, own, entry.id,
                       pairing::SealedQuestion{entry.session, entry.from_session, entry.from_tool,
                                               entry.from_computer, entry.body, std::nullopt});
  }
}

void withdraw_asks(const Person& person, std::string_view id) {
  auto a = person.approvals->lock();
  for (const std::string& asking : asks_about(a->asks_sent, id)) {
    const auto node = a->asks_sent.extract(asking);
    post_consent_message(person, node.mapped().computer,
                         pairing::BetweenBrokers{pairing::BetweenBrokers::Withdraw{asking}});
  }
}

}  // namespace host
