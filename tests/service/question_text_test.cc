/*
 * Checks the sentences that the question module builds for each kind of question, and the small
 * helpers they are made from. app_ask_text turns each AppAsk alternative into one full headline.
 * size_text, duration_text, file_word and limit_text supply the numbers and plurals inside the
 * file and time asks. make_question, relay_question_text, pairing_question and
 * foreign_ask_headline build ConsentQuestion records and headlines. The expected strings are whole
 * sentences, so any change of wording must be matched here word for word.
 */
#include "service/question_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace host {
namespace {

using bridge::protocol::AppAsk;
using bridge::protocol::ToolChange;

// Added to the asks that would let another computer pair: StartPairing, Pairing, SameCode,
// InternetPairing and InternetCode.
const std::string kPowers =
    "It would be able to send this computer messages and files, and control it if you place it.";

TEST(AppAskText, EveryKind) {
  // 100 characters, longer than the 64 that a cleaned name keeps.
  const std::string long_name(100, 'x');
  // What the 100-character name becomes once cut.
  const std::string cut_name(64, 'x');
  struct Case {
    AppAsk ask;
    // The whole expected sentence, tail included, as app_ask_text returns it.
    std::string headline;
  };
  // Most headlines quote the name, but SameCode and InternetPairing show it bare. InternetWindow
  // and InternetControl take their time from duration_text, and InternetControl's boolean picks
  // the direction: true lets the other computer control this one, false takes control of it.
  // TakeFiles joins file_word, size_text and limit_text. For example, 1610612736 bytes is 1.5
  // times 1073741824, so it reads "1.5 GB", and 1536 is below 1048576, so it stays in bytes. In
  // the cleaning cases, a quote, a newline or angle brackets become "_", but the zero-width space
  // in the code is dropped.
  const std::vector<Case> cases = {
      {{AppAsk::StartPairing{"PC-2"}}, "Start pairing with \"PC-2\"? " + kPowers},
      {{AppAsk::Pairing{"PC-2", "1234 5678"}}, "Pair with \"PC-2\", if it shows the code 1234 5678? " + kPowers},
      {{AppAsk::SameCode{"PC-2", "1234 5678"}},
       "Does PC-2 show the code 1234 5678? Say yes only if it is the same there. " + kPowers},
      {{AppAsk::OpenPairingWindow{}}, "Let computers ask to pair with this one, for a few minutes?"},
      {{AppAsk::LiftMark{"PC-2"}}, "Treat \"PC-2\" as if it had been paired with the mouse at this computer?"},
      {{AppAsk::ScreenView{"PC-2"}}, "Let \"PC-2\" see everything on this computer's screens?"},
      {{AppAsk::Place{"PC-2"}}, "Place \"PC-2\" next to this computer, so that it can type and move the pointer here?"},
      {{AppAsk::InternetInvitation{}},
       "Make a one-time invitation, so that a computer that has it can ask over the internet to pair with this one?"},
      {{AppAsk::InternetPairing{"PC-2"}}, "Ask PC-2 to pair over the internet? " + kPowers},
      {{AppAsk::InternetCode{"PC-2"}}, "Pair with \"PC-2\" over the internet, with the code you typed? " + kPowers},
      {{AppAsk::InternetWindow{"PC-2", std::nullopt}},
       "Connect over the internet with \"PC-2\" until you end it? The time counts for every computer connected this "
       "way. This by itself gives nobody control here."},
      {{AppAsk::InternetWindow{"PC-2", 30}},
       "Connect over the internet with \"PC-2\" for 30 minutes? The time counts for every computer connected this "
       "way. This by itself gives nobody control here."},
      {{AppAsk::InternetControl{"PC-2", true, 1}},
       "Let \"PC-2\" control the mouse and keyboard of this computer over the internet for 1 minutes?"},
      {{AppAsk::InternetControl{"PC-2", false, std::nullopt}},
       "Take control of the mouse and keyboard of \"PC-2\" over the internet until you end it?"},
      {{AppAsk::Sharing{}}, "Turn on sharing the mouse and keyboard with the computers you placed?"},
      {{AppAsk::Clipboard{}},
       "Turn on sharing the clipboard with the computers you placed? What is copied on one of them can then be "
       "pasted on the others."},
      {{AppAsk::Files{}}, "Turn on copying files between this computer and the ones you placed?"},
      {{AppAsk::TakeFiles{"PC-2", 1, 1536, false}}, "Take 1 file, 1536 bytes, from \"PC-2\"?"},
      {{AppAsk::TakeFiles{"PC-2", 3, 1610612736, true}},
       "Take 3 files, 1.5 GB, from \"PC-2\"? It is past its limit for the day."},
      {{AppAsk::TakeFiles{"PC-2", 0, 1048576, false}}, "Take 0 files, 1.0 MB, from \"PC-2\"?"},
      {{AppAsk::TakeFiles{"PC-2", 2, 1, false}}, "Take 2 files, 1 bytes, from \"PC-2\"?"},
      {{AppAsk::FilesKnownFrom{"PC-2"}}, "Have you taken files from \"PC-2\" before?"},
      {{AppAsk::Tool{"Codex", ToolChange::Connect}},
       "Connect Codex to Mirelot? Its sessions could then send and read messages through Mirelot."},
      {{AppAsk::Tool{"Codex", ToolChange::Replace}}, "Take out the Mirelot that Codex has, and put in this one?"},
      {{AppAsk::Tool{"Codex", ToolChange::Update}},
       "Update the Mirelot that Codex has to the one this Mirelot brought?"},
      {{AppAsk::StartOver{}},
       "Start over with a new identity for this computer? Every other computer would have to pair with it again. "
       "This cannot be undone."},
      {{AppAsk::TrustedComputers{}},
       "No other computer's presses count here for messages between AI sessions, and no computer is remembered for "
       "files."},
      // Names from outside are cleaned: cut to 64 characters, "unknown" when
      // nothing is left, anything but name characters made "_".
      {{AppAsk::ScreenView{long_name}}, "Let \"" + cut_name + "\" see everything on this computer's screens?"},
      {{AppAsk::ScreenView{""}}, "Let \"unknown\" see everything on this computer's screens?"},
      {{AppAsk::SameCode{"a\"b\nc", "12\u200B34"}},
       "Does a_b_c show the code 1234? Say yes only if it is the same there. " + kPowers},
      {{AppAsk::Tool{"<x>", ToolChange::Replace}}, "Take out the Mirelot that _x_ has, and put in this one?"},
  };
  // Tracing the headline names the failing case in the output.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headline);
    EXPECT_EQ(app_ask_text(c.ask), c.headline);
  }
}

TEST(QuestionValues, SizesAndDurations) {
  struct Size {
    std::uint64_t bytes;
    std::string text;
  };
  // Below 1048576 the size is exact bytes; below 1073741824 it is MB with one decimal; from there
  // on it is GB. Example: 1048576 + 52429 is 1.0500003 MB, which rounds to 1.1. 1310720 is exactly
  // 1.25 MB, and the tie goes to 1.2. The largest value is 2^64 - 1 bytes, about 2^34 GB, which
  // shows as 17179869184.0 GB.
  const std::vector<Size> sizes = {
      {0, "0 bytes"},
      {1048575, "1048575 bytes"},
      {1048576, "1.0 MB"},
      {1048576 + 104857, "1.1 MB"},      // 1.09999... rounds up
      {1048576 + 52428, "1.0 MB"},       // 1.04999...
      {1048576 + 52429, "1.1 MB"},       // 1.05000...
      {1310720, "1.2 MB"},               // 1.25: a tie goes to the even digit
      {1835008, "1.8 MB"},               // 1.75
      {1073741823, "1024.0 MB"},         // just below 1 GiB rounds to 1024.0
      {1073741824, "1.0 GB"},
      {1610612736, "1.5 GB"},
      {1073741824ULL * 10 - 1, "10.0 GB"},
      {18446744073709551615ULL, "17179869184.0 GB"},
  };
  for (const Size& s : sizes) {
    SCOPED_TRACE(s.bytes);
    EXPECT_EQ(size_text(s.bytes), s.text);
  }
  // Each piece begins with a space so it can follow a word directly. No duration means no end, and
  // any 32-bit count, 0 included, is printed as it stands.
  EXPECT_EQ(duration_text(std::nullopt), " until you end it");
  EXPECT_EQ(duration_text(0), " for 0 minutes");
  EXPECT_EQ(duration_text(4294967295U), " for 4294967295 minutes");
  // Only a count of exactly 1 is singular; 0 takes the plural.
  EXPECT_EQ(file_word(1), "file");
  EXPECT_EQ(file_word(0), "files");
  EXPECT_EQ(file_word(2), "files");
  // Empty when not past the limit, so the sentence ends right after the question mark.
  EXPECT_EQ(limit_text(true), " It is past its limit for the day.");
  EXPECT_EQ(limit_text(false), "");
}

// make_question sets the id, headline and text it is given. It also sets from_tool to the value
// shown and here to true, and the equality covers every member of ConsentQuestion.
TEST(OwnQuestions, MadeWithTheHint) {
  auto q = make_question("lasting:auto:a", "headline", std::string(kOwnQuestionHint));
  ConsentQuestion expected;
  expected.id = "lasting:auto:a";
  expected.from_tool = bridge::records::Tool::Claude;
  expected.here = true;
  expected.headline = "headline";
  expected.text = "If you did not ask for this just now, say not now.";
  EXPECT_EQ(q, expected);
  // The hint lengths are pinned, so any change to either text shows up here.
  EXPECT_EQ(kOwnQuestionHint.size(), 50u);
  EXPECT_EQ(kForgetHint.size(), 81u);

  // The keys are the prefix plus the name as given; the space is kept, with no cleaning.
  EXPECT_EQ(auto_key("my session"), "lasting:auto:my session");
  EXPECT_EQ(resume_key("b"), "lasting:resume:b");
  EXPECT_EQ(auto_headline("a"), "Let messages to session \"a\" reach it from now on without asking you?");
  EXPECT_EQ(resume_headline("a"), "Session \"a\" was stopped for going back and forth too long. Let it go on?");
  EXPECT_EQ(forget_trusted_headline("PC-2"),
            "A real press on \"PC-2\" counts here for messages between AI sessions, and files from it may not bring "
            "up this window. Stop that?");
  EXPECT_EQ(forget_files_headline("0123-4567-89AB-CDEF-GHJK"),
            "Files from \"0123-4567-89AB-CDEF-GHJK\" do not bring up this window, after a yes here before. Stop "
            "that, so that the next ones do?");
}

// relay_question_text copies the entry's id, sessions, tool, origin and body into the question,
// keeping the body as it is, \r\n included. Only the headline changes with where the message came
// from.
TEST(RelayQuestion, NamesTheOrigin) {
  bridge::records::InboxEntry entry;
  entry.id = "0123456789abcdef0123456789abcdef";
  entry.session = "reviewer";
  entry.from_session = "writer";
  entry.from_tool = bridge::records::Tool::Cursor;
  entry.here = true;
  entry.body = "Please look at\r\nthis.";

  auto here = relay_question_text(entry);
  EXPECT_EQ(here.id, entry.id);
  EXPECT_EQ(here.to_session, "reviewer");
  EXPECT_EQ(here.from_session, "writer");
  EXPECT_EQ(here.from_tool, bridge::records::Tool::Cursor);
  // A message from this computer carries no computer name.
  EXPECT_EQ(here.from_computer, "");
  EXPECT_TRUE(here.here);
  EXPECT_EQ(here.headline,
            "Session \"writer\", by its own account, on this computer, wants to send this to session \"reviewer\":");
  EXPECT_EQ(here.text, "Please look at\r\nthis.");

  entry.here = false;
  entry.from_computer = "PC-2";
  auto there = relay_question_text(entry);
  EXPECT_FALSE(there.here);
  EXPECT_EQ(there.from_computer, "PC-2");
  EXPECT_EQ(there.headline,
            "Session \"writer\", by its own account, on \"PC-2\", wants to send this to session \"reviewer\":");

  // The sentence shows a cleaned name; the member keeps it as received.
  entry.from_computer = "";
  // An empty computer name shows as "unknown" in the sentence.
  EXPECT_EQ(relay_question_text(entry).headline,
            "Session \"writer\", by its own account, on \"unknown\", wants to send this to session \"reviewer\":");
  entry.from_computer = std::string(100, 'y');
  auto long_name = relay_question_text(entry);
  // The member keeps all 100 characters; only the headline cuts the name to 64.
  EXPECT_EQ(long_name.from_computer, std::string(100, 'y'));
  EXPECT_EQ(long_name.headline, "Session \"writer\", by its own account, on \"" + std::string(64, 'y') +
                                    "\", wants to send this to session \"reviewer\":");
}

// The id is "trust:" plus the serial, and no session or tool comes from the asker. from_computer
// keeps the raw name, quotes included, while the headline shows the cleaned name with its quotes
// made "_". The code stands alone between blank lines.
TEST(PairingQuestion, ShowsTheCodeToCompare) {
  auto q = pairing_question("0123-4567-89AB-CDEF-GHJK", "Desk \"PC\"", "1234 5678");
  EXPECT_EQ(q.id, "trust:0123-4567-89AB-CDEF-GHJK");
  EXPECT_EQ(q.to_session, "");
  EXPECT_EQ(q.from_session, "");
  EXPECT_EQ(q.from_tool, bridge::records::Tool::Claude);
  EXPECT_EQ(q.from_computer, "Desk \"PC\"");
  EXPECT_FALSE(q.here);
  EXPECT_EQ(q.headline,
            "Should a real press on either of this computer and \"Desk _PC_\" count for the other, for messages "
            "between AI sessions?");
  EXPECT_EQ(q.text,
            "Both screens should show the same number:\n\n1234 5678\n\nIf they do, hold the button on both. If they "
            "do not, something is in between, so do not.");
}

// Given a lasting headline, it is prefixed with "On" and the quoted name. Without one, the
// sentence is built from the two sessions and begins in lower case after the colon.
TEST(ForeignAskHeadline, WithAndWithoutLastingHeadline) {
  EXPECT_EQ(foreign_ask_headline("PC-2", "w", "r", std::string("Let messages to session \"r\" reach it?")),
            "On \"PC-2\": Let messages to session \"r\" reach it?");
  EXPECT_EQ(foreign_ask_headline("0123-4567-89AB-CDEF-GHJK", "w", "r", std::nullopt),
            "On \"0123-4567-89AB-CDEF-GHJK\": session \"w\", by its own account, wants to send this to session "
            "\"r\":");
}

}  // namespace
}  // namespace host
