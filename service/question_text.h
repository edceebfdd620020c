#pragma once
// The wording of every question the approval window shows, exact to the byte.
//
// Names that come from the control app or the link helper (computer names,
// pairing codes, tool names) are shown through `text::display_name`: only
// letters, digits and name punctuation, at most 64 characters, "unknown"
// when nothing is left. A question's members keep such a name as received;
// only the sentence shows the cleaned label. Session names and message
// bodies are used as they are.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/protocol/protocol.h"
#include "bridge/records/records.h"
#include "service/window_lines.h"

namespace host {

/// The text under the person's own questions (about sessions and the
/// control app's asks).
inline constexpr std::string_view kOwnQuestionHint = "If you did not ask for this just now, say not now.";
/// The text under the questions that offer to forget a computer's decisions.
inline constexpr std::string_view kForgetHint =
    "This is for this computer. To stop it the other way, say so on that computer too.";

/// One of the broker's own questions: `id` the key, no sessions, no
/// computer, from_tool Claude, here true, the headline and text as given.
ConsentQuestion make_question(std::string id, std::string headline, std::string text);

/// The headline of a control app's ask.
std::string app_ask_text(const bridge::protocol::AppAsk& ask);

/// The question for a message that waits for the person's approval: the
/// entry's id, sessions, tool, computer and `here`, its body unchanged as
/// the text, and the sentence naming sender, origin and receiver.
ConsentQuestion relay_question_text(const bridge::records::InboxEntry& entry);

/// The confirmation of a pairing with another computer's broker: id
/// "trust:<grouped serial>", `label` the computer's name (or the grouped
/// serial when the link knows no name), `code` the number both screens show.
ConsentQuestion pairing_question(std::string_view grouped_serial, std::string_view label, std::string_view code);

/// Keys and headlines of the questions about one session.
std::string auto_key(std::string_view session);
std::string resume_key(std::string_view session);
std::string auto_headline(std::string_view session);
std::string resume_headline(std::string_view session);

/// The headlines offering to forget what is remembered about a computer:
/// `name` its link name or its grouped serial.
std::string forget_trusted_headline(std::string_view name);
std::string forget_files_headline(std::string_view name);

/// The headline of a question another computer's broker asks: `label` that
/// computer's name (or grouped serial), the rest from the sealed question.
/// With a lasting headline: On "<label>": <lasting headline>. Without: the
/// sentence naming the sending and the receiving session.
std::string foreign_ask_headline(std::string_view label, std::string_view from_session, std::string_view to_session,
                                 const std::optional<std::string>& lasting_headline);

// The values put into the headlines.

/// " for <n> minutes", or " until you end it" when none.
std::string duration_text(std::optional<std::uint32_t> minutes);
/// "file" for 1, "files" otherwise.
std::string_view file_word(std::uint64_t files);
/// At least 1 GiB: the count of GiB with one decimal and " GB"; at least
/// 1 MiB: of MiB and " MB"; else "<n> bytes". A tie rounds to the even digit.
std::string size_text(std::uint64_t bytes);
/// " It is past its limit for the day." when past the limit, else "".
std::string_view limit_text(bool past_daily_limit);

}  // namespace host
