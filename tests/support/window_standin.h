#pragma once
// A scripted approval window for tests: one window connection's requests,
// handed to the host's request handling as the connection would hand them,
// with the connection's shown question and problem flag.

#include <optional>
#include <string>

#include "service/person.h"
#include "service/questions.h"
#include "service/window_lines.h"

namespace testing_support {

class WindowStandIn {
 public:
  explicit WindowStandIn(host::Person person) : person_(std::move(person)) {}

  host::ConsentReply next() { return send(host::ConsentRequest{host::ConsentRequest::Next{}}); }

  host::ConsentReply answer(std::string id, bool yes) {
    return send(host::ConsentRequest{host::ConsentRequest::Answer{std::move(id), yes}});
  }

  host::ConsentReply problem(host::ProblemKind what) {
    return send(host::ConsentRequest{host::ConsentRequest::Problem{what}});
  }

  /// Asks for the next question and answers it; the id of the question
  /// answered, none when nothing was shown.
  std::optional<std::string> answer_next(bool yes) {
    auto reply = next();
    const auto* show = std::get_if<host::ConsentReply::Show>(&reply.value);
    if (show == nullptr) return std::nullopt;
    answer(show->question.id, yes);
    return show->question.id;
  }

  /// The id of the question `reply` shows; none for any other reply.
  static std::optional<std::string> shown_id(const host::ConsentReply& reply) {
    const auto* show = std::get_if<host::ConsentReply::Show>(&reply.value);
    if (show == nullptr) return std::nullopt;
    return show->question.id;
  }

  const std::optional<host::ShownQuestion>& shown() const { return shown_; }
  bool problem_reported() const { return problem_; }

 private:
  host::ConsentReply send(const host::ConsentRequest& request) {
    return host::handle_consent_request(person_, shown_, problem_, request);
  }

  host::Person person_;
  std::optional<host::ShownQuestion> shown_;
  bool problem_ = false;
};

}  // namespace testing_support
