#pragma once
// The question a connected approval window is shown, and what the person's
// answer to it does.
//
// A window asks for one question at a time. Which one depends on where the
// window runs: a window on its own desktop is shown the person's own
// questions (marked asks of other computers, the question queue, pairing
// confirmations); a window on the normal desktop is shown the messages that
// wait for the person (unmarked asks of other computers, then the oldest
// waiting message not declined, then the oldest held outgoing message not
// declined). Showing a question changes nothing: only the question shown
// last on a connection can be answered, and an unanswered one is shown again.

#include <optional>
#include <string>
#include <variant>

#include "service/person.h"
#include "service/window_lines.h"

namespace host {

/// What answering the question on display does.
struct QuestionAction {
  /// The question's id is the message's id: yes approves the message, no
  /// puts the id into `declined`.
  struct ApproveMessage {
    bool operator==(const ApproveMessage&) const = default;
  };
  /// Yes trusts these keys for the computer, if its candidate is still the
  /// same; no declines "trust:<grouped serial>".
  struct ConfirmPairing {
    std::string grouped_serial;
    std::string sign;
    std::string seal;
    std::string code;
    bool operator==(const ConfirmPairing&) const = default;
  };
  /// The person's own question under `key` (`apply_answer`).
  struct AnswerQuestion {
    std::string key;
    bool operator==(const AnswerQuestion&) const = default;
  };
  /// A signed answer to another computer's ask `asking`.
  struct AnswerForeignAsk {
    std::string asking;
    bool operator==(const AnswerForeignAsk&) const = default;
  };

  std::variant<ApproveMessage, ConfirmPairing, AnswerQuestion, AnswerForeignAsk> value;
  bool operator==(const QuestionAction&) const = default;
};

/// The question a window connection has on display.
struct ShownQuestion {
  std::string id;
  QuestionAction action;
  bool operator==(const ShownQuestion&) const = default;
};

/// A question to show and what answering it does.
struct NextQuestion {
  QuestionAction action;
  ConsentQuestion question;
};

/// The question a window should show: on its own desktop (`own_desktop`)
/// the person's own questions, and after them, when `normal_too`, what a
/// normal window shows. Copies; nothing changes. The caller holds the
/// `Approvals` lock; the broker's state lock is taken inside.
std::optional<NextQuestion> next_question(const Person& person, const Approvals& approvals, bool own_desktop,
                                          bool normal_too);

/// Handles one request of a connected window: `next` shows a question (or
/// nothing) and remembers it in `shown`; `answer` carries out the action of
/// the shown question when the id is the shown one, else is refused;
/// `problem` sets `problem` and records one notice.
ConsentReply handle_consent_request(const Person& person, std::optional<ShownQuestion>& shown, bool& problem,
                                    const ConsentRequest& request);

}  // namespace host
