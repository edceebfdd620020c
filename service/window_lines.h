#pragma once
// The lines of the approval window's protocol.
//
// The approval window talks to the broker on the consent socket in lines of
// compact JSON, one object per line, ended by "\n":
//   window -> broker: first a `ConsentHello` {"nonce": ...}, then
//                     `ConsentRequest` lines tagged by "op" ("next",
//                     "answer" {id, yes}, "problem" {what});
//   broker -> window: one `ConsentReply` per valid request, tagged by
//                     "reply" ("show" {question}, "nothing", "done",
//                     "refused").
// A line that does not read as the expected record is invalid as a whole;
// the connection then ends without a reply. A line that names any member
// twice is invalid. Nesting deeper than 128 levels is invalid.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "bridge/util/json.h"
#include "bridge/records/records.h"

namespace host {

namespace json = bridge::json;

/// The window's first line: the single-use nonce it was started with. Read
/// from an object whose only member is "nonce" (a string), or from an array
/// holding that one string. The nonce's form is not examined; it is only
/// looked up.
struct ConsentHello {
  std::string nonce;
  bool operator==(const ConsentHello&) const = default;
};

/// Why the window cannot work as it must. The broker treats all alike.
enum class ProblemKind : std::uint8_t { WrongAccount, TooLow, NoUiAccess, Privileges };
inline constexpr std::string_view kProblemKindNames[] = {"wrong_account", "too_low", "no_ui_access", "privileges"};

/// One later line of the window, tagged by "op" (anywhere in the object).
/// Members an op does not have are ignored.
struct ConsentRequest {
  /// Send the next question to show.
  struct Next {
    bool operator==(const Next&) const = default;
  };
  /// The person's answer to the question on display.
  struct Answer {
    std::string id;
    bool yes = false;
    bool operator==(const Answer&) const = default;
  };
  /// The window cannot work as it must.
  struct Problem {
    ProblemKind what = ProblemKind::WrongAccount;
    bool operator==(const Problem&) const = default;
  };

  std::variant<Next, Answer, Problem> value;
  bool operator==(const ConsentRequest&) const = default;
};
inline constexpr std::string_view kConsentOpNames[] = {"next", "answer", "problem"};

/// What the window shows. Written with its members in this order.
struct ConsentQuestion {
  std::string id;             // sent back by the window in its answer
  std::string to_session;     // the receiving session of a message; "" when none
  std::string from_session;   // the sending session; "" when none
  bridge::records::Tool from_tool = bridge::records::Tool::Claude;  // Claude when no session asks
  std::string from_computer;  // the computer the matter comes from; "" when none
  bool here = false;          // a matter of this computer (the broker's own questions too)
  std::string headline;       // the question, one sentence
  std::string text;           // the message body, the number to compare, or a hint

  bool operator==(const ConsentQuestion&) const = default;
};

/// The broker's one reply to each valid request, tagged by "reply".
struct ConsentReply {
  /// `next` found a question.
  struct Show {
    ConsentQuestion question;
    bool operator==(const Show&) const = default;
  };
  /// `next` found nothing to show.
  struct Nothing {
    bool operator==(const Nothing&) const = default;
  };
  /// An answer to the question on display was taken, or a problem reported.
  struct Done {
    bool operator==(const Done&) const = default;
  };
  /// An answer whose id is not that of the question on display.
  struct Refused {
    bool operator==(const Refused&) const = default;
  };

  std::variant<Show, Nothing, Done, Refused> value;
  bool operator==(const ConsentReply&) const = default;
};
inline constexpr std::string_view kConsentReplyNames[] = {"show", "nothing", "done", "refused"};

/// Characters of a headline as the window receives it, at most.
inline constexpr std::size_t kHeadlineMaxChars = 400;

/// Reads the first line (without its line end).
json::Result<ConsentHello> parse_consent_hello(std::string_view line);

/// Reads a request line (without its line end).
json::Result<ConsentRequest> parse_consent_request(std::string_view line);

/// The operation a request line's value names in its member "op": its
/// position in `kConsentOpNames`, or an error when "op" is missing, is no
/// text or names no operation.
json::Result<std::size_t> read_consent_op(const json::Value& v);

/// A headline as the window is given it: invisible characters dropped, every
/// white-space character made one space, cut after 400 characters.
std::string window_headline(std::string_view headline);

/// Appends the question's object: id, to_session, from_session, from_tool,
/// from_computer, here, headline, text, in this order; the headline as
/// `window_headline` gives it.
void encode(std::string& out, const ConsentQuestion& q);

/// Appends the member "question" of the reply "show": the question's object
/// as `encode` writes it.
void write_consent_question_field(json::ObjectWriter& w, const ConsentQuestion& q);

/// The reply as one compact JSON object, "reply" first, without a line end.
std::string write_consent_reply(const ConsentReply& reply);

}  // namespace host
