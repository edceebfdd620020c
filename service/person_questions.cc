/*
 * Builds the person's own queued questions and reads their kinds. A control app's ask is keyed by
 * its token, and a set-auto or resume request is keyed by its session. Each question passes its
 * key to make_question as the id, so the key and the question's id agree.
 */
#include "service/person_questions.h"

#include <algorithm>

#include "service/question_text.h"

namespace host {

// Only the two kinds that carry a control app's token yield one. SetAuto, Resume and Forget give
// none, so enqueue_question answers no ask when it drops them.
std::optional<std::uint64_t> PersonQuestionKind::app_token() const {
  if (const auto* ask = std::get_if<AppAsk>(&value)) return ask->token;
  if (const auto* files = std::get_if<TakeFiles>(&value)) return files->token;
  return std::nullopt;
}

bool has_question(const std::deque<QueuedQuestion>& questions, std::string_view key) {
  return std::any_of(questions.begin(), questions.end(), [&](const QueuedQuestion& q) { return q.key == key; });
}

QueuedQuestion app_ask_question(std::uint64_t token, const bridge::protocol::AppAsk& what, bool may_answer_elsewhere) {
  std::string key = "lasting:app:" + std::to_string(token);
  ConsentQuestion question = make_question(key, app_ask_text(what), std::string(kOwnQuestionHint));
  PersonQuestionKind kind{PersonQuestionKind::AppAsk{token}};
  // A take-files ask replaces the AppAsk kind chosen above. It keeps the same token, and the
  // computer as the app named it.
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
