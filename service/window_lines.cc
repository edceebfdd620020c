#include "service/window_lines.h"

#include <cstdint>
#include <set>
#include <string_view>

#include "bridge/records/record_reading.h"
#include "bridge/util/text.h"

namespace host {

namespace {

using bridge::records::finish;

// The window's lines are read with this nesting limit:
// the outermost container is level 1, one level more fails.
constexpr json::ParseOptions kLineParse{.max_depth = 128};

// Any member name given twice makes a window line invalid, also a name the
// line's record does not read.
json::Status refuse_repeated_members(const json::Value& v) {
  if (!v.is_object()) return {};
  std::set<std::string_view> seen;
  for (const json::Member& m : v.members) {
    if (!seen.insert(m.name).second) return json::fail("duplicate field `" + m.name + "`");
  }
  return {};
}

json::Status decode_problem_kind(const json::Value& v, ProblemKind& out) {
  auto index = bridge::records::read_name_only(v, kProblemKindNames, "a problem kind");
  if (!index) return std::unexpected(index.error());
  out = static_cast<ProblemKind>(*index);
  return {};
}

template <class S>
json::Result<ConsentRequest> request(S s) {
  return ConsentRequest{std::move(s)};
}

}  // namespace

json::Result<ConsentHello> parse_consent_hello(std::string_view line) {
  auto v = json::parse(line, kLineParse);
  if (!v) return std::unexpected(v.error());
  if (v->is_object()) {
    for (const json::Member& m : v->members) {
      if (m.name != "nonce") return json::fail("unknown field `" + m.name + "` in a consent hello");
    }
  }
  ConsentHello hello;
  json::Record r(*v, "a consent hello", json::ArrayForm::Allow);
  r.req("nonce", hello.nonce);
  return finish(r, std::move(hello));
}

json::Result<std::size_t> read_consent_op(const json::Value& v) {
  auto op = json::read_tag(v, "op");
  if (!op) return std::unexpected(op.error());
  for (std::size_t i = 0; i < std::size(kConsentOpNames); ++i) {
    if (kConsentOpNames[i] == *op) return i;
  }
  return json::fail("unknown variant `" + std::string(*op) + "` of `op`");
}

json::Result<ConsentRequest> parse_consent_request(std::string_view line) {
  auto v = json::parse(line, kLineParse);
  if (!v) return std::unexpected(v.error());
  if (auto once = refuse_repeated_members(*v); !once) return std::unexpected(once.error());
  auto op = read_consent_op(*v);
  if (!op) return std::unexpected(op.error());
  switch (*op) {
    case 0:
      return request(ConsentRequest::Next{});
    case 1: {
      ConsentRequest::Answer answer;
      json::Record r(*v, "answer");
      r.req("id", answer.id).req("yes", answer.yes);
      if (auto done = r.finish(); !done) return std::unexpected(done.error());
      return request(std::move(answer));
    }
    default: {
      ConsentRequest::Problem problem;
      json::Record r(*v, "problem");
      r.req("what", problem.what, decode_problem_kind);
      if (auto done = r.finish(); !done) return std::unexpected(done.error());
      return request(problem);
    }
  }
}

std::string window_headline(std::string_view headline) {
  return bridge::text::strip_invisible(headline, kHeadlineMaxChars);
}

void write_consent_question_field(json::ObjectWriter& w, const ConsentQuestion& q) {
  json::ObjectWriter inner(w.key("question"));
  inner.field("id", q.id)
      .field("to_session", q.to_session)
      .field("from_session", q.from_session);
  bridge::records::write_tool_field(inner, "from_tool", q.from_tool);
  inner.field("from_computer", q.from_computer)
      .field("here", q.here)
      .field("headline", window_headline(q.headline))
      .field("text", q.text);
  inner.close();
}

std::string write_consent_reply(const ConsentReply& reply) {
  std::string out;
  json::ObjectWriter w(out);
  w.field("reply", kConsentReplyNames[reply.value.index()]);
  if (const auto* show = std::get_if<ConsentReply::Show>(&reply.value)) {
    write_consent_question_field(w, show->question);
  }
  w.close();
  return out;
}

}  // namespace host
