#include "service/between.h"

#include <optional>

#include "bridge/broker/decisions.h"
#include "service/answers.h"
#include "service/consent_from_peers.h"
#include "service/person.h"
#include "service/remote_asks.h"

namespace host {

void handle_between_brokers(const Person& person, const std::string& from, const std::string& body,
                            bool over_internet) {
  const std::optional<AcceptedAnswer> answer = receive_between_brokers(person, from, body, over_internet);
  if (!answer) return;
  // The `Approvals` lock is released by now: answering a question takes it
  // again and approving takes the broker's state lock.
  if (answer->answers_question) {
    apply_answer(person, answer->id, answer->yes, /*elsewhere=*/true);
    return;
  }
  // A no leaves the message waiting; with its ask record gone, the next
  // synchronisation asks the computer in control again.
  if (answer->yes) (void)bridge::broker::approve(*person.broker, answer->id);
}

void sync_remote_approvals(const Person& person) {
  auto approvals = person.approvals->lock();
  sync_with_other_computers(person, *approvals,
                            [&] { return bridge::broker::inbox_of_session(*person.broker, std::nullopt); });
}

void withdraw_questions(const Person& person, const std::string& id) { withdraw_asks(person, id); }

}  // namespace host
