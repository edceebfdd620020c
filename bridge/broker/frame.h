#pragma once
// The text around a message delivered to an AI session: who wrote it, that it
// is a colleague's request and never the person's approval, and exactly
// where the message begins and ends. The tags carry the delivery's random
// code, and the body cannot contain the tag's name, so a message cannot
// close its own frame early or open a forged one.

#include <string>
#include <string_view>

#include "bridge/records/records.h"

namespace bridge::frame {

/// The tag's name before the delivery code.
inline constexpr std::string_view kTagName = "mirelot-message";
/// What the tag's name becomes inside a body.
inline constexpr std::string_view kTagNameInBody = "mirelot_message";

/// The seven lines of a framed message, joined by "\n" with none after the
/// last: a heading (sender, tool, where it came from, whether the person
/// approved it), the fixed warning, where the message ends, how to answer,
/// the opening tag, the cleaned body and the closing tag. Names are shown as
/// display names; `code` is the delivery code.
std::string frame_message(std::string_view from_session, std::string_view from_computer, std::string_view body,
                          records::Tool from_tool, bool here, bool over_internet, bool approved,
                          std::string_view code);

/// `body` cleaned, with every "mirelot-message" in any ASCII case turned into
/// "mirelot_message".
std::string neutralize_body(std::string_view body);

}  // namespace bridge::frame
