#include "service/approvals.h"

#include <algorithm>

#include "service/question_text.h"

namespace host {

std::optional<std::uint64_t> PersonQuestionKind::app_token() const {
  if (const auto* ask = std::get_if<AppAsk>(&value)) return ask->token;
  if (const auto* files = std::get_if<TakeFiles>(&value)) return files->token;
  return std::nullopt;
}

Approvals load_approvals(const std::filesystem::path& folder) {
  Approvals approvals;
  approvals.trusted_brokers = bridge::pairing::load_trusted_brokers(folder);
  approvals.files_from = load_files_from(folder);
  return approvals;
}

Person make_person(std::string sid, std::filesystem::path folder, bridge::link::LinkHandle computer,
                   std::shared_ptr<bridge::broker::Broker> broker, bridge::pairing::ApprovalKeys keys,
                   Approvals approvals) {
  return Person{
      .sid = std::move(sid),
      .folder = std::move(folder),
      .computer = std::move(computer),
      .broker = std::move(broker),
      .connections = bridge::async::Permits(kConnectionPermits),
      .approvals = std::make_shared<bridge::broker::Locked<Approvals>>(std::move(approvals)),
      .wake = std::make_shared<bridge::async::Notify>(),
      .approval_keys = std::make_shared<const bridge::pairing::ApprovalKeys>(std::move(keys)),
  };
}

bool has_question(const std::deque<QueuedQuestion>& questions, std::string_view key) {
  return std::any_of(questions.begin(), questions.end(), [&](const QueuedQuestion& q) { return q.key == key; });
}

void enqueue_question(const Person& person, QueuedQuestion question) {
  auto approvals = person.approvals->lock();
  if (has_question(approvals->questions, question.key)) return;
  if (approvals->questions.size() >= kMaxQuestions) {
    const auto token = question.kind.app_token();
    approvals.unlock();
    // Only a control app's ask learns that its question was dropped.
    if (token) bridge::broker::answer_ask(*person.broker, *token, false, false);
    return;
  }
  approvals->questions.push_back(std::move(question));
  approvals->give_up = false;
  if (approvals->window.is_none()) return;  // the caller's window check starts one
  const bool own_desktop = approvals->own_desktop;
  approvals.unlock();
  // A person question is shown only on the window's own desktop: the window
  // on the normal desktop ends, and the next launch puts it on its own.
  if (!own_desktop) person.wake->notify();
}

QueuedQuestion app_ask_question(std::uint64_t token, const bridge::protocol::AppAsk& what, bool may_answer_elsewhere) {
  std::string key = "lasting:app:" + std::to_string(token);
  ConsentQuestion question = make_question(key, app_ask_text(what), std::string(kOwnQuestionHint));
  PersonQuestionKind kind{PersonQuestionKind::AppAsk{token}};
  if (const auto* files = std::get_if<bridge::protocol::AppAsk::TakeFiles>(&what.value)) {
    kind = PersonQuestionKind{PersonQuestionKind::TakeFiles{files->computer, token}};
  }
  return QueuedQuestion{std::move(key), std::move(question), std::move(kind), may_answer_elsewhere};
}

QueuedQuestion auto_question(const std::string& session) {
  std::string key = auto_key(session);
  return QueuedQuestion{key, make_question(key, auto_headline(session), std::string(kOwnQuestionHint)),
                        PersonQuestionKind{PersonQuestionKind::SetAuto{session}}, true};
}

QueuedQuestion resume_question(const std::string& session) {
  std::string key = resume_key(session);
  return QueuedQuestion{key, make_question(key, resume_headline(session), std::string(kOwnQuestionHint)),
                        PersonQuestionKind{PersonQuestionKind::Resume{session}}, true};
}

}  // namespace host
