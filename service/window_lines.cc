/*
 * Reads and writes the approval window's protocol lines. Every incoming line is parsed with a
 * nesting limit first. A hello then refuses unknown members and also accepts the array form, while
 * a request refuses repeated member names, finds its "op" index and decodes the variant
 * alternative at that index. The Fields specializations tie each JSON member name to a struct
 * field for the codec. Outgoing questions carry a cleaned headline, and replies are tagged by
 * "reply".
 */
#include "service/window_lines.h"

#include <cstdint>
#include <set>
#include <string_view>

#include "bridge/util/codec.h"
#include "bridge/util/text.h"

namespace host {

namespace {

// The window's lines are read with this nesting limit:
// the outermost container is level 1, one level more fails.
constexpr json::ParseOptions kLineParse{.max_depth = 128};

// Any member name given twice makes a window line invalid, also a name the
// line's record does not read.
json::Status refuse_repeated_members(const json::Value& v) {
  // Arrays and scalars pass here; whether their shape fits is judged by the later reading.
  if (!v.is_object()) return {};
  std::set<std::string_view> seen;
  for (const json::Member& m : v.members) {
    // The first repeated name ends the check, so {"op":"next","op":"answer"} fails on the second
    // "op".
    if (!seen.insert(m.name).second) return json::fail("duplicate field `" + m.name + "`");
  }
  return {};
}

json::Status decode_problem_kind(const json::Value& v, ProblemKind& out) {
  return bridge::codec::decode_enum(v, kProblemKindNames, "a problem kind", out);
}

// A request names its operation in "op", anywhere in the object; a request
// is never an array.
constexpr bridge::codec::Tagging kOpTag{.tag = "op"};

// The Show field list and the writer below both use this one entry, so they cannot disagree on the
// name.
constexpr bridge::codec::Req kQuestionMember{"question", &ConsentReply::Show::question};

}  // namespace

json::Result<std::size_t> read_consent_op(const json::Value& v) {
  return bridge::codec::read_tag_index(v, kOpTag, kConsentOpNames);
}

void write_consent_question_field(json::ObjectWriter& w, const ConsentQuestion& q) {
  w.field(kQuestionMember.name, q);
}

}  // namespace host

namespace bridge::codec {

using host::ConsentHello;
using host::ConsentQuestion;
using Request = host::ConsentRequest;

template <>
struct Fields<ConsentHello> {
  static constexpr auto list = std::tuple{Req{"nonce", &ConsentHello::nonce}};
};

template <>
struct Fields<Request::Answer> {
  static constexpr auto list = std::tuple{Req{"id", &Request::Answer::id}, Req{"yes", &Request::Answer::yes}};
};
template <>
struct Fields<Request::Problem> {
  // "what" is read by name through kProblemKindNames, so "too_low" gives ProblemKind::TooLow.
  static constexpr auto list = std::tuple{With{"what", &Request::Problem::what, &host::decode_problem_kind}};
};

template <>
struct Fields<ConsentQuestion> {
  using Q = ConsentQuestion;
  static constexpr auto list = std::tuple{
      Req{"id", &Q::id},
      Req{"to_session", &Q::to_session},
      Req{"from_session", &Q::from_session},
      Req{"from_tool", &Q::from_tool},
      Req{"from_computer", &Q::from_computer},
      Req{"here", &Q::here},
      Req{"headline", &Q::headline},
      Req{"text", &Q::text},
  };
};
template <>
struct Fields<host::ConsentReply::Show> {
  // Named pairs the member with its own writer, so the question goes out through
  // write_consent_question_field.
  static constexpr auto list =
      std::tuple{Named{host::kQuestionMember, &host::write_consent_question_field}};
};

}  // namespace bridge::codec

namespace host {

json::Result<ConsentHello> parse_consent_hello(std::string_view line) {
  auto v = json::parse(line, kLineParse);
  if (!v) return std::unexpected(v.error());
  // Unknown members are refused before any field is read, so {"nonce":"x","extra":1} fails as a
  // whole.
  if (auto only = bridge::codec::refuse_unknown_members<ConsentHello>(*v, "a consent hello"); !only) {
    return std::unexpected(only.error());
  }
  return bridge::codec::read_members<ConsentHello>(*v, "a consent hello", json::ArrayForm::Allow);
}

json::Result<ConsentRequest> parse_consent_request(std::string_view line) {
  auto v = json::parse(line, kLineParse);
  if (!v) return std::unexpected(v.error());
  // Checking for repeats before reading "op" means a line with two "op" members can never have
  // either one chosen.
  if (auto once = refuse_repeated_members(*v); !once) return std::unexpected(once.error());
  auto op = read_consent_op(*v);
  if (!op) return std::unexpected(op.error());
  // kConsentOpNames lists its names in the variant's order (Next, Answer, Problem), so "answer" at
  // index 1 reads Answer's id and yes.
  return bridge::codec::read_tagged_at<ConsentRequest>(*v, kOpTag, kConsentOpNames, *op);
}

std::string window_headline(std::string_view headline) {
  return bridge::text::strip_invisible(headline, kHeadlineMaxChars);
}

void encode(std::string& out, const ConsentQuestion& q) {
  // The headline is cleaned on a copy, so the caller's question keeps its headline unchanged.
  ConsentQuestion shown = q;
  shown.headline = window_headline(q.headline);
  bridge::codec::write_record(out, shown);
}

std::string write_consent_reply(const ConsentReply& reply) {
  std::string out;
  // kConsentReplyNames follows the variant's order (Show, Nothing, Done, Refused).
  bridge::codec::write_tagged(out, "reply", kConsentReplyNames, reply.value);
  return out;
}

}  // namespace host
