/*
 * Checks the wire layer: the framed messages ("part", "ack", "sessions") and the envelope that
 * carries a message body. write_wire and write_envelope produce one compact text. read_wire and
 * read_envelope also accept positional arrays and extra keys, and check only shape and types.
 * envelope_to_parts cuts an envelope's text into hex "part" frames. take_part gathers them in a
 * PartTable keyed by sender and id until every index has arrived, then returns the joined bytes
 * and removes the entry. expire_parts drops entries by the stamp of their latest part, and a
 * sender's ninth open message evicts its oldest.
 */
#include "bridge/link/wire.h"

#include <gtest/gtest.h>

#include <string>

#include "bridge/util/ids.h"

namespace bridge::wire {
namespace {

constexpr std::string_view kId = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kSender = "0123456789ABCDEFGHJK";

std::string hex_of(std::string_view bytes) {
  // Turns raw bytes into their hex text, so each test can give a part's content as readable
  // characters.
  return ids::to_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// An id that differs from kId in its last two characters.
std::string id_number(int i) {
  std::string id(kId);
  // For example, i = 9 sets the last two characters to "09"; ids stay distinct for i up to 255.
  id[30] = "0123456789abcdef"[i / 16 % 16];
  id[31] = "0123456789abcdef"[i % 16];
  return id;
}

Envelope envelope_with_body(std::string body) {
  // All fields except the body are fixed, so the text length depends only on the body.
  return Envelope{std::string(kId), "alpha", records::Tool::Codex, "beta", 1700000000000, std::move(body)};
}

TEST(WireFrames, WritesEveryVariantAndReadsItBack) {
  struct Case {
    Wire frame;
    std::string_view text;
  };
  const Case cases[] = {
      {{Wire::Part{std::string(kId), 1, 3, "00ff"}},
       R"({"t":"part","id":"0123456789abcdef0123456789abcdef","n":1,"of":3,"hex":"00ff"})"},
      {{Wire::Ack{std::string(kId), AckOutcome::NoSuchSession}},
       R"({"t":"ack","id":"0123456789abcdef0123456789abcdef","outcome":"no_such_session"})"},
      {{Wire::Sessions{{{"a", records::Tool::Claude, true, false}, {"b c", records::Tool::Antigravity, false, true}}}},
       R"({"t":"sessions","list":[{"name":"a","tool":"Claude","online":true},)"
       R"({"name":"b c","tool":"Antigravity","online":false,"long_offline":true}]})"},
      {{Wire::Sessions{}}, R"({"t":"sessions","list":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(write_wire(c.frame), c.text);
    auto back = read_wire(c.text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c.frame);
  }
  // Every named outcome, taken by its index, must survive a write and a read.
  for (std::size_t i = 0; i < std::size(kAckOutcomeNames); ++i) {
    SCOPED_TRACE(std::string(kAckOutcomeNames[i]));
    Wire ack{Wire::Ack{"x", static_cast<AckOutcome>(i)}};
    EXPECT_EQ(read_wire(write_wire(ack)), ack);
  }
}

TEST(WireFrames, ReadsFormAndTypeOnly) {
  struct Case {
    std::string_view text;
    std::optional<Wire> expected;  // none: refused
  };
  const Wire part{Wire::Part{"id", 7, 2, "zz"}};  // meaning is take_part's business
  // read_wire checks only form and types: n = 7 with of = 2 and the non-hex "zz" pass here. Arrays
  // are read by position, an ack outcome may be an object keyed by its name, and a session's tool
  // may be a number (1 is Codex, 3 is Antigravity, 4 is out of range). Refused are a wrong-case or
  // unknown tag, a duplicate key, a missing field, trailing text, n above the 32-bit range or
  // negative or fractional, a wrong type, and an array with the wrong count.
  const Case cases[] = {
      {R"({"id":"id","n":7,"of":2,"hex":"zz","t":"part"})", part},
      {R"({"t":"part","id":"id","extra":{"a":[1]},"n":7,"of":2,"hex":"zz"})", part},
      {"{\"t\":\"part\",\"id\":\"id\",\"n\":7,\"of\":2,\"hex\":\"zz\"}\r\n", part},
      {R"(["part","id",7,2,"zz"])", part},
      {R"(["ack","i",{"invalid":null}])", Wire{Wire::Ack{"i", AckOutcome::Invalid}}},
      {R"({"t":"sessions","list":[["a",1,true],{"name":"b","tool":3,"online":false}]})",
       Wire{Wire::Sessions{{{"a", records::Tool::Codex, true, false}, {"b", records::Tool::Antigravity, false, false}}}}},
      {R"({"t":"Part","id":"id","n":7,"of":2,"hex":"zz"})", std::nullopt},
      {R"({"t":"nack","id":"id"})", std::nullopt},
      {R"({"t":1,"id":"id"})", std::nullopt},
      {R"({"id":"id","n":7,"of":2,"hex":"zz"})", std::nullopt},
      {R"({"t":"part","t":"part","id":"id","n":7,"of":2,"hex":"zz"})", std::nullopt},
      {R"({"t":"part","id":"id","id":"id","n":7,"of":2,"hex":"zz"})", std::nullopt},
      {R"({"t":"part","id":"id","n":7,"hex":"zz"})", std::nullopt},
      {"{\"t\":\"part\",\"id\":\"id\",\"n\":7,\"of\":2,\"hex\":\"zz\"}x", std::nullopt},
      {R"({"t":"part","id":"id","n":4294967296,"of":2,"hex":"zz"})", std::nullopt},
      {R"({"t":"part","id":"id","n":-1,"of":2,"hex":"zz"})", std::nullopt},
      {R"({"t":"part","id":"id","n":1.0,"of":2,"hex":"zz"})", std::nullopt},
      {R"({"t":"part","id":7,"n":1,"of":2,"hex":"zz"})", std::nullopt},
      {R"({"t":"ack","id":"i","outcome":"Accepted"})", std::nullopt},
      {R"({"t":"sessions","list":[["a",4,true]]})", std::nullopt},
      {R"(["part","id",7,2])", std::nullopt},
      {R"(["part","id",7,2,"zz","more"])", std::nullopt},
      {R"([])", std::nullopt},
      {R"([1,"id"])", std::nullopt},
      {R"("part")", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto frame = read_wire(c.text);
    ASSERT_EQ(frame.has_value(), c.expected.has_value()) << (frame ? "" : frame.error().message);
    if (frame) {
      EXPECT_EQ(*frame, *c.expected);
    }
  }
}

TEST(Envelope, WritesAndReads) {
  const Envelope e = envelope_with_body("hi \"you\"\n");
  const std::string_view text =
      R"({"id":"0123456789abcdef0123456789abcdef","from_session":"alpha","from_tool":"Codex",)"
      R"("to_session":"beta","sent_at_ms":1700000000000,"body":"hi \"you\"\n"})";
  EXPECT_EQ(write_envelope(e), text);
  EXPECT_EQ(read_envelope(text), e);
  // sent_at_ms takes the full unsigned 64-bit range; key order and an unknown "x" do not matter.
  EXPECT_EQ(read_envelope(R"({"body":"b","x":null,"sent_at_ms":18446744073709551615,"to_session":"t",)"
                          R"("from_tool":"Claude","from_session":"f","id":"i"})"),
            (Envelope{"i", "f", records::Tool::Claude, "t", 18446744073709551615ull, "b"}));
  // The array form lists id, from_session, from_tool, to_session, sent_at_ms and body in that
  // order.
  EXPECT_EQ(read_envelope(R"(["i","f","Cursor","t",5,"b"])"), (Envelope{"i", "f", records::Tool::Cursor, "t", 5, "b"}));

  for (std::string_view bad : {
           R"({"id":"i","from_session":"f","from_tool":"Claude","to_session":"t","sent_at_ms":5})",
           R"({"id":"i","from_session":"f","from_tool":1,"to_session":"t","sent_at_ms":5,"body":"b"})",
           R"({"id":"i","from_session":"f","from_tool":"Claude","to_session":"t","sent_at_ms":-5,"body":"b"})",
           R"(["i","f","Cursor","t",5])",
           "not json",
       }) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_FALSE(read_envelope(bad));
  }
}

TEST(EnvelopeParts, CutsAtExactByteOffsetsAndJoinsBack) {
  // The length of the envelope text with an empty body, so a body of text_bytes minus overhead
  // characters makes the text exactly text_bytes long.
  const std::size_t overhead = write_envelope(envelope_with_body("")).size();
  struct Case {
    std::string_view name;
    std::size_t text_bytes;
    std::size_t parts;
    std::size_t last_hex;
  };
  // Each part carries up to kChunkBytes bytes as kMaxHexChars hex characters. For example, 2 *
  // kChunkBytes + 100 bytes fill two parts and leave 100 bytes, or 200 hex characters, for the
  // third.
  const Case cases[] = {
      {"one full chunk", kChunkBytes, 1, kMaxHexChars},
      {"one byte over", kChunkBytes + 1, 2, 2},
      {"three parts", 2 * kChunkBytes + 100, 3, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body(c.text_bytes - overhead, 'x');
    // In the longest text, a two-byte character placed across the first cut:
    // the body starts `overhead - 2` bytes into the text (before `"}`).
    if (c.parts == 3) body.replace(kChunkBytes - 1 - (overhead - 2), 2, "\xC3\xA9");
    const Envelope e = envelope_with_body(body);
    ASSERT_EQ(write_envelope(e).size(), c.text_bytes);
    if (c.parts == 3) {
      // This confirms the two-byte character sits at offsets kChunkBytes - 1 and kChunkBytes. The
      // cut is made by byte offset and splits it, yet the joined text must still read back equal.
      ASSERT_EQ(write_envelope(e).substr(kChunkBytes - 1, 2), "\xC3\xA9");
    }

    std::vector<std::string> parts = envelope_to_parts(e);
    ASSERT_EQ(parts.size(), c.parts);
    PartTable table;
    std::optional<Joined> joined;
    for (std::size_t n = 0; n < parts.size(); ++n) {
      auto frame = read_wire(parts[n]);
      ASSERT_TRUE(frame);
      const auto& part = std::get<Wire::Part>(frame->value);
      EXPECT_EQ(part.id, kId);
      EXPECT_EQ(part.n, n);
      EXPECT_EQ(part.of, c.parts);
      EXPECT_EQ(part.hex.size(), n + 1 == parts.size() ? c.last_hex : kMaxHexChars);
      EXPECT_EQ(part.hex.find_first_not_of("0123456789abcdef"), std::string::npos);
      // Nothing may be joined before the last part arrives; parts are fed in index order here.
      ASSERT_FALSE(joined);
      joined = take_part(table, kSender, part.id, part.n, part.of, part.hex, false, false, 0);
    }
    ASSERT_TRUE(joined);
    EXPECT_EQ(read_envelope(joined->bytes), e);
  }
}

TEST(TakePart, RefusesBadPartsWithoutChangingAnything) {
  const std::string id(kId);
  struct Case {
    std::string_view name;
    std::string id;
    std::uint32_t n;
    std::uint32_t of;
    std::string hex;
  };
  // A part is refused when n is not below of, when of is not between 1 and 64, or when the id is
  // not 32 lower-case hex characters. It is also refused when its hex is longer than kMaxHexChars
  // (56,000), odd in length or not hex.
  const Case cases[] = {
      {"n equal to of", id, 2, 2, "00"},
      {"of zero", id, 0, 0, "00"},
      {"of 65", id, 0, 65, "00"},
      {"id in upper case", "0123456789ABCDEF0123456789ABCDEF", 0, 2, "00"},
      {"id of 31", id.substr(1), 0, 2, "00"},
      {"id of 33", id + "0", 0, 2, "00"},
      {"id with g", id.substr(1) + "g", 0, 2, "00"},
      {"hex of 56,002", id, 0, 2, std::string(kMaxHexChars + 2, 'a')},
      {"hex of odd length", id, 0, 2, "abc"},
      {"hex with a non-digit", id, 0, 2, "0g"},
  };
  PartTable table;
  // A held half-message at stamp 5 with both flags off; the refused parts below carry stamp 9 and
  // both flags on, so any change they made would show.
  ASSERT_FALSE(take_part(table, kSender, id, 1, 2, "11", false, false, 5));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(take_part(table, kSender, c.id, c.n, c.of, c.hex, true, true, 9));
    ASSERT_EQ(table.size(), 1u);
    const PartialMessage& held = table.begin()->second;
    EXPECT_EQ(held.received, 1u);
    EXPECT_EQ(held.stamp, 5u);
    EXPECT_FALSE(held.over_internet || held.marked);
  }
  // The held message is still whole once its other part comes.
  EXPECT_EQ(take_part(table, kSender, id, 0, 2, "00", false, false, 6), (Joined{std::string("\x00\x11", 2)}));
}

TEST(TakePart, AcceptsTheBoundaries) {
  PartTable table;
  // A message of a single empty part joins to empty bytes with both flags off.
  EXPECT_EQ(take_part(table, kSender, kId, 0, 1, "", false, false, 0), Joined{});  // a part of zero bytes
  // Hex digits in part data may be in either case, unlike the id.
  EXPECT_EQ(take_part(table, kSender, kId, 0, 1, "aBcD", false, false, 0), (Joined{"\xAB\xCD"}));
  const std::string full(kMaxHexChars, 'F');
  auto joined = take_part(table, kSender, kId, 0, 1, full, false, false, 0);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->bytes, std::string(kChunkBytes, '\xFF'));
  // Index 63 of 64 is the highest accepted. The three whole messages above were removed when
  // joined, so only this entry is held.
  EXPECT_FALSE(take_part(table, kSender, kId, 63, 64, "00", false, false, 0));
  EXPECT_EQ(table.size(), 1u);
}

TEST(TakePart, JoinsInIndexOrderWhateverTheArrivalOrder) {
  PartTable table;
  EXPECT_FALSE(take_part(table, kSender, kId, 2, 3, hex_of("C"), false, false, 1));
  EXPECT_FALSE(take_part(table, kSender, kId, 0, 3, hex_of("A"), false, false, 2));
  // Parts are placed by n, not by arrival order, and the finished entry leaves the table.
  EXPECT_EQ(take_part(table, kSender, kId, 1, 3, hex_of("B"), false, false, 3), (Joined{"ABC"}));
  EXPECT_TRUE(table.empty());
}

TEST(TakePart, ARepeatedPartReplacesTheFirstAndCountsOnce) {
  PartTable table;
  EXPECT_FALSE(take_part(table, kSender, kId, 0, 2, hex_of("old"), false, false, 1));
  // The second part with n = 0 overwrites the first part's bytes without raising the received
  // count.
  EXPECT_FALSE(take_part(table, kSender, kId, 0, 2, hex_of("new"), false, false, 2));
  EXPECT_EQ(table.begin()->second.received, 1u);
  EXPECT_EQ(take_part(table, kSender, kId, 1, 2, hex_of("!"), false, false, 3), (Joined{"new!"}));
}

TEST(TakePart, SameIdFromTwoSendersFillsTwoEntries) {
  PartTable table;
  EXPECT_FALSE(take_part(table, "SENDERONE", kId, 0, 2, hex_of("a"), false, false, 1));
  EXPECT_FALSE(take_part(table, "SENDERTWO", kId, 1, 2, hex_of("B"), false, false, 1));
  EXPECT_EQ(table.size(), 2u);
  // Entries are keyed by sender and id together, so the same id from two senders is joined
  // separately.
  EXPECT_EQ(take_part(table, "SENDERONE", kId, 1, 2, hex_of("b"), false, false, 2), (Joined{"ab"}));
  EXPECT_EQ(take_part(table, "SENDERTWO", kId, 0, 2, hex_of("A"), false, false, 2), (Joined{"AB"}));
}

TEST(TakePart, ADifferentPartCountDiscardsTheMessage) {
  PartTable table;
  EXPECT_FALSE(take_part(table, kSender, kId, 0, 3, "00", false, false, 1));
  EXPECT_FALSE(take_part(table, kSender, kId, 1, 3, "01", false, false, 1));
  // A part that disagrees with the held part count removes the whole entry and is not kept itself.
  EXPECT_FALSE(take_part(table, kSender, kId, 1, 2, "11", false, false, 2));
  EXPECT_TRUE(table.empty());
  // A later part starts afresh with its own count.
  EXPECT_FALSE(take_part(table, kSender, kId, 1, 2, "11", false, false, 3));
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table.begin()->second.slots.size(), 2u);
  EXPECT_EQ(take_part(table, kSender, kId, 0, 2, "00", false, false, 4), (Joined{std::string("\x00\x11", 2)}));
}

TEST(TakePart, ANinthMessageEvictsTheSendersOldest) {
  PartTable table;
  // Eight messages; the one numbered 3 has the oldest latest part.
  for (int i = 0; i < 8; ++i) {
    // Stamps are 100 + i, except message 3, which gets 10 and is the oldest.
    std::uint64_t stamp = i == 3 ? 10 : 100 + static_cast<std::uint64_t>(i);
    EXPECT_FALSE(take_part(table, kSender, id_number(i), 0, 2, "00", false, false, stamp));
  }
  // An older entry of another sender is not the sender's to lose.
  EXPECT_FALSE(take_part(table, "OTHERSENDER", id_number(0), 0, 2, "00", false, false, 1));
  // A further part of a held message moves its stamp and evicts nothing.
  EXPECT_FALSE(take_part(table, kSender, id_number(5), 0, 2, "01", false, false, 200));
  EXPECT_EQ(table.size(), 9u);

  // A ninth open message from kSender evicts that sender's entry with the lowest stamp, message 3.
  // The count stays 9: eight from kSender and one from OTHERSENDER.
  EXPECT_FALSE(take_part(table, kSender, id_number(8), 0, 2, "00", false, false, 300));
  EXPECT_EQ(table.size(), 9u);
  EXPECT_FALSE(table.contains(PartKey{std::string(kSender), id_number(3)}));
  EXPECT_TRUE(table.contains(PartKey{std::string(kSender), id_number(8)}));
  EXPECT_TRUE(table.contains(PartKey{"OTHERSENDER", id_number(0)}));

  // The next new message goes for the next oldest: message 0 at stamp 100.
  EXPECT_FALSE(take_part(table, kSender, id_number(9), 0, 2, "00", false, false, 301));
  EXPECT_FALSE(table.contains(PartKey{std::string(kSender), id_number(0)}));
  // Message 5 survives because its stamp was raised to 200 when its further part came.
  EXPECT_TRUE(table.contains(PartKey{std::string(kSender), id_number(5)}));
  EXPECT_EQ(table.size(), 9u);
}

TEST(TakePart, FlagsOfAnyPartStayOn) {
  struct Case {
    bool first_internet, first_marked, second_internet, second_marked;
  };
  const Case cases[] = {
      {true, false, false, false}, {false, false, true, false}, {false, true, false, false},
      {false, false, false, true}, {false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first_internet << c.first_marked << c.second_internet << c.second_marked);
    PartTable table;
    EXPECT_FALSE(take_part(table, kSender, kId, 0, 2, "", c.first_internet, c.first_marked, 1));
    auto joined = take_part(table, kSender, kId, 1, 2, "", c.second_internet, c.second_marked, 2);
    ASSERT_TRUE(joined);
    // Flags are OR-ed over the parts, so a flag set on either part is set on the joined result.
    EXPECT_EQ(joined->over_internet, c.first_internet || c.second_internet);
    EXPECT_EQ(joined->marked, c.first_marked || c.second_marked);
  }
}

TEST(TakePart, JoinedBytesAreGivenEvenWhenNoEnvelope) {
  PartTable table;
  auto joined = take_part(table, kSender, kId, 0, 1, hex_of("not an envelope"), false, false, 0);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->bytes, "not an envelope");
  // take_part joins bytes without parsing them; reading the envelope is left to the caller.
  EXPECT_FALSE(read_envelope(joined->bytes));
}

TEST(ExpireParts, DropsEntriesMoreThanSixtySecondsOld) {
  PartTable table;
  EXPECT_FALSE(take_part(table, kSender, id_number(1), 0, 2, "", false, false, 1'000));
  EXPECT_FALSE(take_part(table, kSender, id_number(2), 0, 2, "", false, false, 50'000));
  EXPECT_FALSE(take_part(table, kSender, id_number(3), 0, 2, "", false, false, 90'000));  // ahead of the clock

  // At 61,000 the first entry is 60,000 ms old and stays; at 61,001 it is 60,001 ms old and is
  // dropped. The count of dropped entries is returned.
  EXPECT_EQ(expire_parts(table, 61'000), 0u);  // exactly 60 s old stays
  EXPECT_EQ(expire_parts(table, 61'001), 1u);
  EXPECT_FALSE(table.contains(PartKey{std::string(kSender), id_number(1)}));
  EXPECT_EQ(table.size(), 2u);

  // Parts that keep coming less than 60 s apart keep their message alive.
  EXPECT_FALSE(take_part(table, kSender, id_number(2), 0, 2, "", false, false, 100'000));
  // Message 2 was restamped at 100,000, so it is 50,001 ms old and stays. Message 3, stamped
  // 90,000, is now 60,001 ms old and is dropped.
  EXPECT_EQ(expire_parts(table, 150'001), 1u);
  EXPECT_TRUE(table.contains(PartKey{std::string(kSender), id_number(2)}));
  EXPECT_EQ(take_part(table, kSender, id_number(2), 1, 2, "", false, false, 150'002), Joined{});
}

}  // namespace
}  // namespace bridge::wire
