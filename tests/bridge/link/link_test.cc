/*
 * Tests the JSON text of the two message sets, LinkUp and LinkDown, with their writers and
 * readers. Each message is one object tagged by a "what" string. Writing gives a set key order and
 * canonical serials. Reading accepts keys in any order, ignores unknown keys and takes serials in
 * any accepted spelling, yet refuses a missing, repeated or wrongly typed field. The round-trip
 * tables check both directions against one text.
 */
#include "bridge/link/link.h"

#include <gtest/gtest.h>

#include <string>

namespace bridge::link {
namespace {

constexpr std::string_view kSerialA = "0123456789ABCDEFGHJK";
constexpr std::string_view kSerialB = "ZYXWVTSRQPNMKJHGFEDC";

// Builds a Serial straight from text that is already canonical, so expected values do not depend
// on parse_serial.
Serial serial(std::string_view text) { return Serial::from_canonical(std::string(text)); }

// Turns a JSON parse failure into the same Result type as a read failure, so a case can fail at
// either stage.
json::Result<LinkUp> up_from(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  return read_link_up(*v);
}

std::string up_text(const LinkUp& up) {
  std::string out;
  write_link_up(out, up);
  return out;
}

// The written text is compared byte for byte. That pins each variant's key order, the escaping of
// quotes in names and bodies, and that an in_control of nullopt is written as null. Reading the
// text back must give an equal value.
TEST(LinkUp, WritesEveryVariantAndReadsItBack) {
  struct Case {
    LinkUp up;
    std::string_view text;
  };
  const Case cases[] = {
      {{LinkUp::Computers{serial(kSerialA),
                          {{serial(kSerialB), "Desk \"2\"", true, false, true}},
                          std::nullopt}},
       R"({"what":"computers","own_serial":"0123456789ABCDEFGHJK","computers":[{"serial":"ZYXWVTSRQPNMKJHGFEDC",)"
       R"("name":"Desk \"2\"","connected":true,"over_internet":false,"marked":true}],"in_control":null})"},
      {{LinkUp::Computers{serial(kSerialA), {}, serial(kSerialB)}},
       R"({"what":"computers","own_serial":"0123456789ABCDEFGHJK","computers":[],)"
       R"("in_control":"ZYXWVTSRQPNMKJHGFEDC"})"},
      {{LinkUp::Frame{serial(kSerialB), std::string(kBridgeChannel), "{\"t\":\"ack\"}", true, false}},
       R"({"what":"frame","from":"ZYXWVTSRQPNMKJHGFEDC","kind":"mirelot.bridge.1",)"
       R"("body":"{\"t\":\"ack\"}","over_internet":true,"marked":false})"},
      {{LinkUp::Connected{serial(kSerialB)}}, R"({"what":"connected","serial":"ZYXWVTSRQPNMKJHGFEDC"})"},
      {{LinkUp::Disconnected{serial(kSerialB)}}, R"({"what":"disconnected","serial":"ZYXWVTSRQPNMKJHGFEDC"})"},
      {{LinkUp::Unpaired{serial(kSerialB)}}, R"({"what":"unpaired","serial":"ZYXWVTSRQPNMKJHGFEDC"})"},
      {{LinkUp::Usage{"[]"}}, R"({"what":"usage","tools":"[]"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(up_text(c.up), c.text);
    auto back = up_from(c.text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c.up);
  }
}

// An absent in_control reads as nullopt, and the lower-case o that opens own_serial in the fourth
// case reads as 0.
TEST(LinkUp, ReadsLeniently) {
  struct Case {
    std::string_view text;
    LinkUp expected;
  };
  const Case cases[] = {
      // "what" after the keys, an unknown key anywhere, in a computer too.
      {R"({"serial":"ZYXWVTSRQPNMKJHGFEDC","extra":[1,{"x":null}],"what":"connected"})",
       {LinkUp::Connected{serial(kSerialB)}}},
      {R"({"what":"computers","own_serial":"0123456789ABCDEFGHJK","computers":[)"
       R"({"name":"n","x":1,"serial":"ZYXWVTSRQPNMKJHGFEDC","connected":false,"over_internet":true,"marked":false}]})",
       {LinkUp::Computers{serial(kSerialA), {{serial(kSerialB), "n", false, true, false}}, std::nullopt}}},
      // Serials in any accepted spelling are held canonical.
      {R"({"what":"unpaired","serial":"zyxw-vtsr-qpnm-kjhg-fedc"})", {LinkUp::Unpaired{serial(kSerialB)}}},
      {R"({"what":"computers","own_serial":"o123456789abcdefghjk","computers":[],"in_control":"ZYXW VTSR QPNM KJHG FEDC"})",
       {LinkUp::Computers{serial(kSerialA), {}, serial(kSerialB)}}},
      // A kind that is no channel label is the receiver's business, not a read error.
      {R"({"what":"frame","from":"0123456789ABCDEFGHJK","kind":"other","body":"","over_internet":false,"marked":true})",
       {LinkUp::Frame{serial(kSerialA), "other", "", false, true}}},
      // The usage text is not looked into.
      {R"({"what":"usage","tools":"not json"})", {LinkUp::Usage{"not json"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto up = up_from(c.text);
    ASSERT_TRUE(up) << up.error().message;
    EXPECT_EQ(*up, c.expected);
  }
}

// Duplicate keys are refused for "body" as well as for "what". Types are strict: a number is no
// boolean, an array is no usage text, and an object is no computer list. Each boolean field,
// marked included, must be present, unlike in_control.
TEST(LinkUp, RefusesMalformedMessages) {
  const std::string_view cases[] = {
      R"({"serial":"ZYXWVTSRQPNMKJHGFEDC"})",                                      // no "what"
      R"({"what":"connected","what":"connected","serial":"ZYXWVTSRQPNMKJHGFEDC"})",  // "what" twice
      R"({"what":"Connected","serial":"ZYXWVTSRQPNMKJHGFEDC"})",                   // case counts
      R"({"what":"reconnected","serial":"ZYXWVTSRQPNMKJHGFEDC"})",
      R"({"what":1,"serial":"ZYXWVTSRQPNMKJHGFEDC"})",
      R"(["connected","ZYXWVTSRQPNMKJHGFEDC"])",                                  // objects only
      R"({"what":"connected"})",
      R"({"what":"connected","serial":"ZYXWVTSRQPNMKJHGFED"})",                    // 19 symbols
      R"({"what":"connected","serial":"UYXWVTSRQPNMKJHGFEDC"})",                   // U is no symbol
      R"({"what":"connected","serial":null})",
      R"({"what":"frame","from":"0123456789ABCDEFGHJK","kind":"k","body":"b","over_internet":false})",
      R"({"what":"frame","from":"0123456789ABCDEFGHJK","kind":"k","body":"b","body":"c","over_internet":false,"marked":false})",
      R"({"what":"frame","from":"0123456789ABCDEFGHJK","kind":"k","body":"b","over_internet":0,"marked":false})",
      R"({"what":"usage","tools":[]})",
      R"({"what":"computers","own_serial":"0123456789ABCDEFGHJK","computers":{}})",
      R"({"what":"computers","own_serial":"0123456789ABCDEFGHJK","computers":[],"in_control":"bad"})",
      R"({"what":"computers","own_serial":"0123456789ABCDEFGHJK","computers":[{"serial":"ZYXWVTSRQPNMKJHGFEDC","name":"n","connected":true,"over_internet":true}]})",
  };
  for (std::string_view text : cases) {
    SCOPED_TRACE(std::string(text));
    EXPECT_FALSE(up_from(text));
  }
}

// bring_the_pointer_back carries no fields. The second loop shows that a send without a body and
// an unknown "what" are both refused.
TEST(LinkDown, WritesAndReadsBack) {
  struct Case {
    LinkDown down;
    std::string_view text;
  };
  const Case cases[] = {
      {{LinkDown::Send{serial(kSerialA), std::string(kConsentChannel), "{}"}},
       R"({"what":"send","to":"0123456789ABCDEFGHJK","kind":"mirelot.broker-consent.1","body":"{}"})"},
      {{LinkDown::BringThePointerBack{}}, R"({"what":"bring_the_pointer_back"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    std::string out;
    write_link_down(out, c.down);
    EXPECT_EQ(out, c.text);
    auto v = json::parse(c.text);
    ASSERT_TRUE(v);
    auto back = read_link_down(*v);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c.down);
  }
  for (std::string_view bad : {R"({"what":"send","to":"0123456789ABCDEFGHJK","kind":"k"})",
                               R"({"what":"bring_the_pointer"})"}) {
    SCOPED_TRACE(std::string(bad));
    auto v = json::parse(bad);
    ASSERT_TRUE(v);
    EXPECT_FALSE(read_link_down(*v));
  }
}

}  // namespace
}  // namespace bridge::link
