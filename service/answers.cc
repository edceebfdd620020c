/*
 * Applies a person's answers to queued questions and keeps the lasting decisions about other
 * computers: trusted brokers and computers whose files may come in. An answer first leaves the
 * queue under the approvals lock, and its effect on the broker follows after the lock is given
 * back. Changes to trusted_brokers or files_from are saved to the person's folder while the lock
 * is still held, so the file matches the set.
 */
#include "service/answers.h"

#include <optional>
#include <set>
#include <utility>

#include "bridge/broker/decisions.h"
#include "bridge/broker/sessions.h"
#include "bridge/records/identity.h"
#include "bridge/link/pairing.h"
#include "bridge/util/overloaded.h"
#include "service/files_from.h"
#include "service/question_text.h"
#include "service/remote_asks.h"

namespace host {

namespace {

// A forget question's key is this prefix followed by the computer's grouped serial, and the serial
// is what Forget carries.
constexpr std::string_view kForgetKeyPrefix = "lasting:forget:";

/// Withdraws the lasting decisions about one computer (a yes to its forget
/// question).
void forget_decisions(const Person& person, const std::string& grouped) {
  auto approvals = person.approvals->lock();
  // A computer's trust key goes into declined only when the computer was trusted, and the file is
  // rewritten only then.
  if (approvals->trusted_brokers.erase(grouped) > 0) {
    approvals->declined.insert(trust_key(grouped));
    (void)bridge::pairing::save_trusted_brokers(approvals->trusted_brokers, person.folder);
  }
  if (approvals->files_from.erase(grouped) > 0) save_files_from(approvals->files_from, person.folder);
}

/// Files from `computer` may come in without the window from now on. A text
/// that is no serial adds nothing. The file is written also when the
/// computer was listed already.
void take_files_from(const Person& person, const std::string& computer) {
  // The text is normalized first, so differently written forms of one serial give the same entry.
  auto grouped = grouped_serial(computer);
  if (!grouped) return;
  auto approvals = person.approvals->lock();
  approvals->files_from.insert(*grouped);
  save_files_from(approvals->files_from, person.folder);
}

}  // namespace

std::string trust_key(std::string_view grouped) { return "trust:" + std::string(grouped); }

// Returns none when the text does not normalize to kSerialLength characters, otherwise the grouped
// form of the canonical serial.
std::optional<std::string> grouped_serial(std::string_view text) {
  auto canonical = bridge::identity::normalize_serial(text, bridge::identity::kSerialLength);
  if (!canonical) return std::nullopt;
  return bridge::pairing::show_grouped(*canonical);
}

// Only the first queued question with the key is taken.
void apply_answer(const Person& person, const std::string& key, bool yes, bool elsewhere) {
  std::optional<QueuedQuestion> question;
  {
    auto approvals = person.approvals->lock();
    auto& queue = approvals->questions;
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (it->key == key) {
        question = std::move(*it);
        queue.erase(it);
        break;
      }
    }
  }
  // A key no longer queued (answered already or withdrawn) changes nothing.
  if (!question) return;
  withdraw_asks(person, key);
  auto& broker = *person.broker;
  std::visit(
      bridge::Overloaded{
          [&](const PersonQuestionKind::SetAuto& kind) {
            // A no to SetAuto, Resume or Forget does nothing, and the broker's results are
            // discarded.
            if (yes) (void)bridge::broker::set_auto(broker, kind.session, true);
          },
          [&](const PersonQuestionKind::Resume& kind) {
            if (yes) (void)bridge::broker::resume(broker, kind.session);
          },
          [&](const PersonQuestionKind::AppAsk& kind) { bridge::broker::answer_ask(broker, kind.token, yes, elsewhere); },
          [&](const PersonQuestionKind::Forget& kind) {
            if (yes) forget_decisions(person, kind.serial);
          },
          [&](const PersonQuestionKind::TakeFiles& kind) {
            // Only a yes given here is remembered: a yes on another computer
            // lets these files in, not every later one.
            if (yes && !elsewhere) take_files_from(person, kind.computer);
            bridge::broker::answer_ask(broker, kind.token, yes, elsewhere);
          },
      },
      question->kind.value);
}

// The lists are copied under the lock, and the questions are built after it is given back.
void forget_questions(const Person& person, std::uint64_t token) {
  std::set<std::string> trusted;
  FilesFrom files;
  {
    auto approvals = person.approvals->lock();
    for (const auto& [grouped, keys] : approvals->trusted_brokers) trusted.insert(grouped);
    files = approvals->files_from;
  }
  // With nothing remembered, the app's ask is not answered here. Instead the person is asked about
  // TrustedComputers.
  if (trusted.empty() && files.empty()) {
    enqueue_question(person, app_ask_question(token, bridge::protocol::AppAsk{bridge::protocol::AppAsk::TrustedComputers{}},
                                              false));
    return;
  }
  // Otherwise the app's ask is answered yes at once, and one forget question is queued for each
  // remembered computer.
  bridge::broker::answer_ask(*person.broker, token, true, false);
  // A computer in both lists gets one question with the trusted headline. For example, trusted {A}
  // and files {A, B} give two questions: A with the trusted headline, B with the files headline.
  std::set<std::string> all = trusted;
  all.insert(files.begin(), files.end());
  for (const auto& s : all) {
    std::string name = s;
    // The headline names the grouped serial unless this computer's records have a row for it,
    // whose name is used instead.
    if (auto canonical = bridge::identity::normalize_serial(s, bridge::identity::kSerialLength)) {
      if (auto row = person.computer.find_computer(bridge::Serial::from_canonical(*canonical))) name = row->name;
    }
    std::string key = std::string(kForgetKeyPrefix) + s;
    std::string headline = trusted.contains(s) ? forget_trusted_headline(name) : forget_files_headline(name);
    ConsentQuestion question = make_question(key, std::move(headline), std::string(kForgetHint));
    enqueue_question(person, QueuedQuestion{key, std::move(question), PersonQuestionKind{PersonQuestionKind::Forget{s}},
                                            false});
  }
}

void forget_computer(const Person& person, const std::string& serial) {
  // pairings, declined, trusted_brokers and files_from are keyed by the grouped form, while
  // introductions and introduced are keyed by the serial as given.
  const std::string grouped = bridge::pairing::show_grouped(serial);
  auto approvals = person.approvals->lock();
  approvals->pairings.erase(grouped);
  approvals->introductions.erase(serial);
  approvals->introduced.erase(serial);
  approvals->declined.erase(trust_key(grouped));
  if (approvals->trusted_brokers.erase(grouped) > 0) {
    (void)bridge::pairing::save_trusted_brokers(approvals->trusted_brokers, person.folder);
  }
  if (approvals->files_from.erase(grouped) > 0) save_files_from(approvals->files_from, person.folder);
}

}  // namespace host
