#pragma once
// The person's own questions: what a yes or a no to each kind does, the
// queued form, and the questions the control app's asks become.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bridge/protocol/protocol.h"
#include "service/window_lines.h"

namespace host {

/// What a yes or a no to a person question does.
struct PersonQuestionKind {
  /// Let messages reach `session` without asking from now on.
  struct SetAuto {
    std::string session;
    bool operator==(const SetAuto&) const = default;
  };
  /// Let `session`, stopped by the loop guard, go on.
  struct Resume {
    std::string session;
    bool operator==(const Resume&) const = default;
  };
  /// A control app's ask, answered under `token`.
  struct AppAsk {
    std::uint64_t token = 0;
    bool operator==(const AppAsk&) const = default;
  };
  /// Withdraw the lasting decisions about the computer `serial` (grouped).
  struct Forget {
    std::string serial;
    bool operator==(const Forget&) const = default;
  };
  /// A control app's ask to take files from `computer` (as the app named it),
  /// answered under `token`.
  struct TakeFiles {
    std::string computer;
    std::uint64_t token = 0;
    bool operator==(const TakeFiles&) const = default;
  };

  std::variant<SetAuto, Resume, AppAsk, Forget, TakeFiles> value;

  /// The token of a control app's ask (kinds app_ask and take_files).
  std::optional<std::uint64_t> app_token() const;
  bool operator==(const PersonQuestionKind&) const = default;
};

/// One of the person's own questions.
struct QueuedQuestion {
  /// Equal to `question.id`; no two queued questions share a key.
  std::string key;
  ConsentQuestion question;
  PersonQuestionKind kind;
  /// Another computer's broker may answer it too.
  bool may_answer_elsewhere = false;

  bool operator==(const QueuedQuestion&) const = default;
};

/// Whether a queued question has `key` (compared byte for byte).
bool has_question(const std::deque<QueuedQuestion>& questions, std::string_view key);


/// A control app's ask as a person question: key "lasting:app:<token>", the
/// ask's headline with the own-question hint, kind take_files (with the
/// computer as the app named it) for `take_files`, app_ask otherwise.
QueuedQuestion app_ask_question(std::uint64_t token, const bridge::protocol::AppAsk& what, bool may_answer_elsewhere);

/// The question asked when the control app asks to let messages reach
/// `session` without asking: key "lasting:auto:<session>", may be answered
/// elsewhere.
QueuedQuestion auto_question(const std::string& session);

/// The question asked when the control app asks to let the stopped `session`
/// go on: key "lasting:resume:<session>", may be answered elsewhere.
QueuedQuestion resume_question(const std::string& session);

}  // namespace host
