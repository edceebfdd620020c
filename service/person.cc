#include "service/person.h"

#include <utility>

#include "bridge/broker/sessions.h"

namespace host {

Person make_person(std::string sid, std::filesystem::path folder, bridge::link::LinkHandle computer,
                   std::shared_ptr<bridge::broker::Broker> broker, bridge::pairing::ApprovalKeys keys,
                   Approvals approvals) {
  return Person{
      .sid = std::move(sid),
      .folder = std::move(folder),
      .computer = std::move(computer),
      .broker = std::move(broker),
      .connections = bridge::async::Permits(kConnectionPermits),
      .approvals = std::make_shared<bridge::Guarded<Approvals>>(std::move(approvals)),
      .wake = std::make_shared<bridge::async::Notify>(),
      .approval_keys = std::make_shared<const bridge::pairing::ApprovalKeys>(std::move(keys)),
  };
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

}  // namespace host
