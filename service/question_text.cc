/*
 * Builds every sentence the approval window shows, by filling "{}" slots in fixed English
 * patterns. Names that come from other computers, the control app or tools go through
 * display_name, while session names, codes given as text and message bodies go in unchanged.
 * AskHeadline maps each kind of control-app ask to its headline. The ConsentQuestion builders copy
 * the raw fields alongside the finished sentence. The number helpers (duration_text, file_word,
 * size_text, limit_text) return fragments that carry their own leading space where needed, so
 * patterns can place them directly after a word.
 */
#include "service/question_text.h"

#include <initializer_list>
#include <type_traits>
#include <variant>

#include "bridge/util/text.h"

namespace host {

namespace {

using bridge::protocol::AppAsk;
using bridge::protocol::ToolChange;
using bridge::text::display_name;

// `pattern` with each "{}" replaced by the next value, in order.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  // Scans only the pattern, so a value that itself contains "{}" is copied literally and never
  // re-expanded.
  std::string out;
  auto value = values.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // Once the values run out, remaining "{}" pairs stay as text, and extra values are ignored:
    // fill("a{}b{}", {"x"}) gives "axb{}".
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && value != values.end()) {
      out.append(*value++);
      ++i;
    } else {
      out.push_back(pattern[i]);
    }
  }
  return out;
}

std::string tool_headline(const AppAsk::Tool& ask) {
  // Update breaks out to the last return, so that sentence is also what any value outside the
  // three listed cases gets.
  switch (ask.change) {
    case ToolChange::Connect:
      return fill("Connect {} to Mirelot? Its sessions could then send and read messages through Mirelot.",
                  {display_name(ask.tool)});
    case ToolChange::Replace:
      return fill("Take out the Mirelot that {} has, and put in this one?", {display_name(ask.tool)});
    case ToolChange::Update:
      break;
  }
  return fill("Update the Mirelot that {} has to the one this Mirelot brought?", {display_name(ask.tool)});
}

// Visitor for std::visit over AppAsk's variant, with one overload per alternative, so adding an
// alternative without a headline here fails to compile.
struct AskHeadline {
  std::string operator()(const AppAsk::StartPairing& a) const {
    return fill("Start pairing with \"{}\"? It would be able to send this computer messages and files, and control it if you "
                "place it.", {display_name(a.computer)});
  }
  std::string operator()(const AppAsk::Pairing& a) const {
    return fill("Pair with \"{}\", if it shows the code {}? It would be able to send this computer messages and files, and control it if you "
                "place it.",
                {display_name(a.computer), display_name(a.code)});
  }
  std::string operator()(const AppAsk::SameCode& a) const {
    return fill("Does {} show the code {}? Say yes only if it is the same there. It would be able to send this computer messages and files, and "
                "control it if you place it.",
                {display_name(a.computer), display_name(a.code)});
  }
  std::string operator()(const AppAsk::OpenPairingWindow&) const {
    return "Let computers ask to pair with this one, for a few minutes?";
  }
  std::string operator()(const AppAsk::LiftMark& a) const {
    return fill("Treat \"{}\" as if it had been paired with the mouse at this computer?", {display_name(a.computer)});
  }
  std::string operator()(const AppAsk::ScreenView& a) const {
    return fill("Let \"{}\" see everything on this computer's screens?", {display_name(a.computer)});
  }
  std::string operator()(const AppAsk::Place& a) const {
    return fill("Place \"{}\" next to this computer, so that it can type and move the pointer here?",
                {display_name(a.computer)});
  }
  std::string operator()(const AppAsk::InternetInvitation&) const {
    return "Make a one-time invitation, so that a computer that has it can ask over the internet to pair with this "
           "one?";
  }
  std::string operator()(const AppAsk::InternetPairing& a) const {
    return fill("Ask {} to pair over the internet? It would be able to send this computer messages and files, and control it if you "
                "place it.", {display_name(a.computer)});
  }
  std::string operator()(const AppAsk::InternetCode& a) const {
    return fill("Pair with \"{}\" over the internet, with the code you typed? It would be able to send this computer messages and files, and control it if you "
                "place it.",
                {display_name(a.computer)});
  }
  std::string operator()(const AppAsk::InternetWindow& a) const {
    // duration_text starts with a space, so this reads "…with \"X\" for 30 minutes?" or "…with
    // \"X\" until you end it?".
    return fill(
        "Connect over the internet with \"{}\"{}? The time counts for every computer connected this way. This by "
        "itself gives nobody control here.",
        {display_name(a.computer), duration_text(a.minutes)});
  }
  std::string operator()(const AppAsk::InternetControl& a) const {
    if (a.they_control_this_one) {
      return fill("Let \"{}\" control the mouse and keyboard of this computer over the internet{}?",
                  {display_name(a.computer), duration_text(a.minutes)});
    }
    return fill("Take control of the mouse and keyboard of \"{}\" over the internet{}?",
                {display_name(a.computer), duration_text(a.minutes)});
  }
  std::string operator()(const AppAsk::Sharing&) const {
    return "Turn on sharing the mouse and keyboard with the computers you placed?";
  }
  std::string operator()(const AppAsk::Clipboard&) const {
    return "Turn on sharing the clipboard with the computers you placed? What is copied on one of them can then be "
           "pasted on the others.";
  }
  std::string operator()(const AppAsk::Files&) const {
    return "Turn on copying files between this computer and the ones you placed?";
  }
  std::string operator()(const AppAsk::TakeFiles& a) const {
    // Five slots filled in order. For 3 files of 1310720 bytes past the limit this gives: Take 3
    // files, 1.2 MB, from "X"? It is past its limit for the day. When under the limit, limit_text
    // is empty and the sentence ends at the question mark.
    return fill("Take {} {}, {}, from \"{}\"?{}", {std::to_string(a.files), file_word(a.files), size_text(a.bytes),
                                                   display_name(a.computer), limit_text(a.past_daily_limit)});
  }
  std::string operator()(const AppAsk::FilesKnownFrom& a) const {
    return fill("Have you taken files from \"{}\" before?", {display_name(a.computer)});
  }
  std::string operator()(const AppAsk::Tool& a) const { return tool_headline(a); }
  std::string operator()(const AppAsk::StartOver&) const {
    return "Start over with a new identity for this computer? Every other computer would have to pair with it "
           "again. This cannot be undone.";
  }
  std::string operator()(const AppAsk::TrustedComputers&) const {
    return "No other computer's presses count here for messages between AI sessions, and no computer is remembered "
           "for files.";
  }
};

// `count` of `unit` with one decimal digit; the digit is rounded to nearest,
// a tie to the even digit. Integer arithmetic keeps every byte count exact.
std::string with_one_decimal(std::uint64_t count, std::uint64_t unit) {
  // Works on whole and remainder separately, so the result is exact for any 64-bit count without
  // floating point.
  std::uint64_t whole = count / unit;
  const std::uint64_t tenths_scaled = (count % unit) * 10;  // below 10 * 2^30: no overflow
  std::uint64_t tenth = tenths_scaled / unit;
  const std::uint64_t rest = tenths_scaled % unit;
  // Rounds half to even. For MiB, 1.25 MiB (1310720 bytes) leaves tenth 2 with rest exactly half a
  // unit, so it stays "1.2". For 1.75 MiB, tenth 7 is odd, so it rises to "1.8".
  if (rest * 2 > unit || (rest * 2 == unit && tenth % 2 == 1)) ++tenth;
  // Rounding up from 9 carries into the whole part. For 2 GiB minus one byte, whole 1 and tenth 9
  // round to 10, giving "2.0" instead of "1.10".
  if (tenth == 10) {
    ++whole;
    tenth = 0;
  }
  return std::to_string(whole) + "." + std::to_string(tenth);
}

}  // namespace

// Fields not set here (sessions, computer) keep their defaults.
ConsentQuestion make_question(std::string id, std::string headline, std::string text) {
  ConsentQuestion q;
  q.id = std::move(id);
  q.from_tool = bridge::records::Tool::Claude;
  q.here = true;
  q.headline = std::move(headline);
  q.text = std::move(text);
  return q;
}

std::string app_ask_text(const AppAsk& ask) { return std::visit(AskHeadline{}, ask.value); }

ConsentQuestion relay_question_text(const bridge::records::InboxEntry& entry) {
  // A message from this computer names no computer label; one from elsewhere shows the cleaned
  // name in quotes.
  const std::string origin = entry.here ? std::string("this computer") : fill("\"{}\"", {display_name(entry.from_computer)});
  ConsentQuestion q;
  q.id = entry.id;
  q.to_session = entry.session;
  q.from_session = entry.from_session;
  q.from_tool = entry.from_tool;
  q.from_computer = entry.from_computer;
  q.here = entry.here;
  // Example: from session "a" on "Desk" to session "b" reads: Session "a", by its own account, on
  // "Desk", wants to send this to session "b":
  q.headline = fill("Session \"{}\", by its own account, on {}, wants to send this to session \"{}\":",
                    {entry.from_session, origin, entry.session});
  q.text = entry.body;
  return q;
}

ConsentQuestion pairing_question(std::string_view grouped_serial, std::string_view label, std::string_view code) {
  ConsentQuestion q;
  // The id joins the grouped serial to the prefix as given, so one pending pairing per serial has
  // one stable id.
  q.id = fill("trust:{}", {grouped_serial});
  q.from_tool = bridge::records::Tool::Claude;
  // The raw label is kept in from_computer, while only the headline below shows the display_name
  // form.
  q.from_computer = std::string(label);
  q.here = false;
  q.headline = fill(
      "Should a real press on either of this computer and \"{}\" count for the other, for messages between AI "
      "sessions?",
      {display_name(label)});
  q.text = fill(
      "Both screens should show the same number:\n\n{}\n\nIf they do, hold the button on both. If they do not, "
      "something is in between, so do not.",
      {code});
  return q;
}

// Keys differ only in their middle word, so the auto and resume questions for the same session
// never share an id.
std::string auto_key(std::string_view session) { return fill("lasting:auto:{}", {session}); }
std::string resume_key(std::string_view session) { return fill("lasting:resume:{}", {session}); }

std::string auto_headline(std::string_view session) {
  return fill("Let messages to session \"{}\" reach it from now on without asking you?", {session});
}

std::string resume_headline(std::string_view session) {
  return fill("Session \"{}\" was stopped for going back and forth too long. Let it go on?", {session});
}

std::string forget_trusted_headline(std::string_view name) {
  return fill(
      "A real press on \"{}\" counts here for messages between AI sessions, and files from it may not bring up this "
      "window. Stop that?",
      {display_name(name)});
}

std::string forget_files_headline(std::string_view name) {
  return fill("Files from \"{}\" do not bring up this window, after a yes here before. Stop that, so that the next ones do?",
              {display_name(name)});
}

std::string foreign_ask_headline(std::string_view label, std::string_view from_session, std::string_view to_session,
                                 const std::optional<std::string>& lasting_headline) {
  // With a lasting headline, only the computer prefix is added and the sessions are not named
  // again.
  if (lasting_headline) return fill("On \"{}\": {}", {display_name(label), *lasting_headline});
  return fill("On \"{}\": session \"{}\", by its own account, wants to send this to session \"{}\":",
              {display_name(label), from_session, to_session});
}

std::string duration_text(std::optional<std::uint32_t> minutes) {
  // Leading space in both branches lets callers append this straight after a word.
  if (!minutes) return " until you end it";
  return fill(" for {} minutes", {std::to_string(*minutes)});
}

std::string_view file_word(std::uint64_t files) { return files == 1 ? "file" : "files"; }

// A count at or above a unit's size gets one decimal of that unit. Below 1 MiB the exact byte
// count is shown: 1048575 gives "1048575 bytes", and 1048576 gives "1.0 MB".
std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kGiB = 1073741824;
  constexpr std::uint64_t kMiB = 1048576;
  if (bytes >= kGiB) return with_one_decimal(bytes, kGiB) + " GB";
  if (bytes >= kMiB) return with_one_decimal(bytes, kMiB) + " MB";
  return std::to_string(bytes) + " bytes";
}

std::string_view limit_text(bool past_daily_limit) {
  return past_daily_limit ? " It is past its limit for the day." : "";
}

}  // namespace host
