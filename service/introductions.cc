/*
 * Builds, sends and tracks consent messages exchanged with other computers' brokers for one
 * person's approvals. introduce_to sends the person's public keys with a commitment and records a
 * pending Introduction, while allow_introduction limits how often that may happen with a sliding
 * window of timestamps. ask_other_computer seals a question bound to this computer's serial, a
 * fresh asking id and the question id, posts it, and records the SentAsk under that asking id. The
 * remaining helpers read or update the Approvals maps and deques: which introductions expired,
 * which queued questions still need asking elsewhere, and the bounded queue of asks from other
 * computers.
 */
#include "service/introductions.h"

#include <algorithm>

#include "bridge/link/pairing_crypto.h"
#include "service/random_id.h"

namespace host {

namespace pairing = bridge::pairing;

void post_consent_message(const Person& person, std::string_view serial, const pairing::BetweenBrokers& message) {
  auto to = bridge::identity::parse_serial(serial);
  if (!to) return;  // no computer can be addressed by it
  // The message goes down the person's computer link on the consent channel as written
  // consent-message text.
  person.computer.post(bridge::link::LinkDown{bridge::link::LinkDown::Send{
      std::move(*to), std::string(bridge::link::kConsentChannel), pairing::write_between_brokers(message)}});
}

bool introduce_to(const Person& person, Approvals& approvals, std::string_view serial, bool answering) {
  const pairing::PublicKeys keys = pairing::public_keys(*person.approval_keys);
  auto promise = pairing::make_promise(keys, *person.random);
  // Without a promise nothing is posted or recorded.
  if (!promise) return false;
  post_consent_message(person, serial,
                       pairing::BetweenBrokers{pairing::BetweenBrokers::Introduce{keys, promise->commit, answering}});
  // A second introduction to the same serial replaces the first, restarting its clock.
  approvals.introductions.insert_or_assign(std::string(serial),
                                           Introduction{std::move(*promise), std::nullopt, person.steady->now_ms()});
  return true;
}

bool allow_introduction(Approvals& approvals, std::uint64_t now_ms) {
  auto& times = approvals.introduction_times;
  // An instant later than now (it cannot be, on a monotonic clock) counts as recent.
  while (!times.empty() && now_ms > times.front() && now_ms - times.front() > kIntroductionWindowMs) {
    times.pop_front();
  }
  // A refused call records nothing, so refusals do not extend the limit.
  if (times.size() >= kMaxIntroductionsPerHour) return false;
  times.push_back(now_ms);
  return true;
}

void ask_other_computer(const Person& person, Approvals& approvals, std::string_view serial,
                        const pairing::PublicKeys& keys, std::string_view own_serial, std::string_view id,
                        const pairing::SealedQuestion& question) {
  // A fresh asking id per ask lets replies be matched to one sent ask; if the id or the seal
  // fails, the ask is dropped without a record.
  auto asking = random_hex_id(*person.random);
  if (!asking) return;
  const std::string plaintext = pairing::write_sealed_question(question);
  // The associated data binds this computer's serial, the asking id and the question id to the
  // sealed text, so they travel in the clear but cannot be swapped.
  const std::string associated = join_three_lines(own_serial, *asking, id);
  auto sealed = pairing::seal(*person.approval_keys, keys, associated, plaintext, *person.random);
  if (!sealed) return;
  post_consent_message(person, serial,
                       pairing::BetweenBrokers{pairing::BetweenBrokers::Ask{
                           *asking, std::string(id), std::move(sealed->seal_nonce), std::move(sealed->sealed)}});
  // Recorded only after posting, keyed by asking id.
  approvals.asks_sent.insert_or_assign(std::move(*asking), SentAsk{std::string(id), std::string(serial)});
}

std::string join_three_lines(std::string_view serial, std::string_view asking, std::string_view id) {
  return pairing::ask_associated_data(serial, asking, id);
}

std::string group_code(const std::optional<bridge::link::LinkComputer>& row, std::string_view serial) {
  if (row) return row->name;
  return pairing::show_grouped(serial);
}

std::vector<bridge::Serial> askable_computers(const std::vector<bridge::link::LinkedComputer>& rows,
                                              const bridge::link::LinkHandle& link) {
  std::vector<bridge::Serial> out;
  for (const auto& row : rows) {
    // Only connected computers reached without the internet are considered.
    if (!row.connected || row.over_internet) continue;
    // The mark is read again from the link's current list; a computer it no
    // longer lists is left out.
    auto current = link.find_computer(row.serial);
    if (!current || current->marked) continue;
    out.push_back(row.serial);
  }
  return out;
}

std::vector<std::string> expired_introductions(const std::map<std::string, Introduction>& introductions,
                                               std::uint64_t now_ms) {
  std::vector<std::string> out;
  for (const auto& [serial, introduction] : introductions) {
    // A send time at or after now never counts as expired; expiry needs strictly more than
    // kIntroductionTimeoutMs.
    if (now_ms > introduction.sent_at_ms && now_ms - introduction.sent_at_ms > kIntroductionTimeoutMs) {
      out.push_back(serial);
    }
  }
  return out;
}

std::vector<ElsewhereQuestion> questions_to_ask_elsewhere(const std::deque<QueuedQuestion>& questions,
                                                          const std::map<std::string, SentAsk>& asks_sent) {
  std::vector<ElsewhereQuestion> out;
  for (const QueuedQuestion& q : questions) {
    if (!q.may_answer_elsewhere) continue;
    // A question already asked of any computer is skipped.
    const bool asked = std::any_of(asks_sent.begin(), asks_sent.end(),
                                   [&](const auto& entry) { return entry.second.id == q.key; });
    if (asked) continue;
    out.push_back(ElsewhereQuestion{q.key, q.question.headline, q.question.text});
  }
  return out;
}

std::vector<std::string> asks_about(const std::map<std::string, SentAsk>& asks_sent, std::string_view id) {
  std::vector<std::string> out;
  for (const auto& [asking, ask] : asks_sent) {
    // One question may have asks out to several computers, so every matching asking id is
    // collected.
    if (ask.id == id) out.push_back(asking);
  }
  return out;
}

bool ask_matches(const SentAsk& ask, std::string_view serial, std::string_view id) {
  return ask.computer == serial && ask.id == id;
}

bool has_foreign_ask(const std::deque<ForeignAsk>& foreign_asks, std::string_view asking) {
  return find_foreign_ask(foreign_asks, asking).has_value();
}

std::optional<std::size_t> find_foreign_ask(const std::deque<ForeignAsk>& foreign_asks, std::string_view asking) {
  for (std::size_t i = 0; i < foreign_asks.size(); ++i) {
    if (foreign_asks[i].asking == asking) return i;
  }
  return std::nullopt;
}

bool queue_foreign_ask(Approvals& approvals, ForeignAsk ask) {
  // Duplicates are judged by asking id alone, whereas drop_foreign_asks needs both sender and
  // asking id to match.
  if (approvals.foreign_asks.size() >= kMaxForeignAsks || has_foreign_ask(approvals.foreign_asks, ask.asking)) {
    return false;
  }
  approvals.foreign_asks.push_back(std::move(ask));
  return true;
}

void drop_foreign_asks(std::deque<ForeignAsk>& foreign_asks, std::string_view from, std::string_view asking) {
  std::erase_if(foreign_asks, [&](const ForeignAsk& a) { return a.from == from && a.asking == asking; });
}

}  // namespace host
