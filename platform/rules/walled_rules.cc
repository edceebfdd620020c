// The pure rules of caller identity: who is a person, the login range, the
// session scope in a cgroup path, the fields of login records, confinement,
// and the Windows text rules for closed objects and person SIDs.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rules/walled.h"

namespace platform::walled {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A plain decimal number (digits only, no sign) that fits in 32 bits.
std::optional<std::uint32_t> decimal_u32(std::string_view text) {
  // Digits are checked first, so any sign or other character fails; from_chars then refuses values
  // past 4294967295.
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (!is_digit(c)) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Carriage return counts as blank, so lines with CRLF endings lose their '\r' in trim.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Calls `f` with each line of `text`, without its "\n".
template <class F>
void for_each_line(std::string_view text, F f) {
  // Empty text never calls f, and a final newline yields no empty last line: "a\n\nb\n" gives "a",
  // "" and "b".
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    f(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

// Both bounds are inclusive. The overflow uid and any broker or window uid that is set are refused
// even inside the range.
bool is_person(std::uint32_t uid, const PersonUids& rule) {
  if (uid < rule.uid_min || uid > rule.uid_max) return false;
  if (uid == kOverflowUid) return false;
  if (rule.broker_uid && uid == *rule.broker_uid) return false;
  if (rule.window_uid && uid == *rule.window_uid) return false;
  return true;
}

// Fields the text does not name keep their defaults, and later lines override earlier ones. The
// key ends at the first blank, so "UID_MIN 1000 # min" sets 1000, while "UID_MIN=1000" has no
// separate value and is skipped.
PersonUids login_range_from_text(std::string_view text) {
  PersonUids rule;
  for_each_line(text, [&](std::string_view line) {
    line = trim(line.substr(0, line.find('#')));
    std::size_t gap = 0;
    while (gap < line.size() && !is_blank(line[gap])) ++gap;
    const std::string_view key = line.substr(0, gap);
    const auto value = decimal_u32(trim(line.substr(gap)));
    if (!value) return;
    if (key == "UID_MIN") rule.uid_min = *value;
    if (key == "UID_MAX") rule.uid_max = *value;
  });
  return rule;
}

// For uid 1000 the line "0::/user.slice/user-1000.slice/session-3.scope" gives 3. The last line
// with the prefix and a ".scope" part decides, even when its id is not numeric and so gives
// nullopt.
std::optional<std::uint32_t> session_scope_from_cgroup(std::string_view text, std::uint32_t uid) {
  std::optional<std::uint32_t> session;
  const std::string prefix = "0::/user.slice/user-" + std::to_string(uid) + ".slice/session-";
  for_each_line(text, [&](std::string_view line) {
    if (!line.starts_with(prefix)) return;
    line.remove_prefix(prefix.size());
    const std::string_view scope = line.substr(0, line.find('/'));
    if (!scope.ends_with(".scope")) return;
    session = decimal_u32(scope.substr(0, scope.size() - 6));
  });
  return session;
}

// The last line of the form "NAME=value" wins. The size test keeps the '=' index in range, and
// "UID=" gives an empty value.
std::optional<std::string_view> record_field(std::string_view text, std::string_view name) {
  std::optional<std::string_view> value;
  for_each_line(text, [&](std::string_view line) {
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == '=') {
      value = line.substr(name.size() + 1);
    }
  });
  return value;
}

namespace {

// The record of login session `session` when it names user `uid`.
std::optional<std::string> session_of_user(std::uint32_t session, std::uint32_t uid, const LoginRecordReader& read) {
  auto record = read(RecordKind::Session, session);
  // A missing UID field compares unequal and fails too. The match is on exact text, so "UID=01000"
  // does not name uid 1000.
  if (!record || record_field(*record, "UID") != std::to_string(uid)) return std::nullopt;
  return record;
}

}  // namespace

std::uint32_t scope_session_from(std::string_view cgroup, std::uint32_t uid, const LoginRecordReader& read) {
  auto session = session_scope_from_cgroup(cgroup, uid);
  // Only the login manager writes the records: the scope counts when its
  // record names the same user.
  return session && session_of_user(*session, uid, read) ? *session : 0;
}

std::uint32_t login_session_from(std::string_view cgroup, std::uint32_t uid, const LoginRecordReader& read) {
  // A scope in the cgroup decides alone, even when its record fails and the result is 0.
  if (session_scope_from_cgroup(cgroup, uid)) return scope_session_from(cgroup, uid, read);
  auto user = read(RecordKind::User, uid);
  if (!user) return 0;
  // The user's display session: the login manager's choice of the user's
  // graphical session.
  if (auto display = decimal_u32(record_field(*user, "DISPLAY").value_or(""))) {
    if (session_of_user(*display, uid, read)) return *display;
  }
  // Else the one active session with a seat, when there is exactly one.
  std::optional<std::uint32_t> only;
  // The list is split at single spaces. Empty or non-numeric pieces are skipped, and a repeat of
  // the session already chosen is not counted twice. With "3 5 3" and only 3 active on a seat, the
  // result is 3; if 5 also qualified, it would be 0.
  std::string_view list = record_field(*user, "SESSIONS").value_or("");
  while (!list.empty()) {
    const std::size_t gap = list.find(' ');
    const auto session = decimal_u32(list.substr(0, gap));
    list = gap == std::string_view::npos ? std::string_view{} : list.substr(gap + 1);
    if (!session || session == only) continue;
    auto record = session_of_user(*session, uid, read);
    if (!record || record_field(*record, "ACTIVE") != "1" || record_field(*record, "SEAT").value_or("").empty())
      continue;
    if (only) return 0;
    only = *session;
  }
  return only.value_or(0);
}

// Requires a non-root real, effective and saved uid, and empty effective, permitted and
// inheritable capability sets.
bool is_confined(const Privileges& p) {
  return p.real_uid != 0 && p.effective_uid != 0 && p.saved_uid != 0 && p.effective_caps == 0 &&
         p.permitted_caps == 0 && p.inheritable_caps == 0;
}

// Accepts local system and built-in administrators by SID or SDDL alias, the allowed SID itself,
// and "LA" only when the allowed SID ends in "-500".
bool is_allowed_trustee(std::string_view allowed_sid, std::string_view trustee) {
  if (trustee == "S-1-5-18" || trustee == "SY" || trustee == "BA" || trustee == "S-1-5-32-544") return true;
  if (trustee == allowed_sid) return true;
  return trustee == "LA" && allowed_sid.size() > 3 && allowed_sid.ends_with("-500");
}

bool check_sddl_closed(std::string_view sddl, std::string_view allowed_sid, bool require_protected) {
  if (!sddl.starts_with("O:")) return false;
  // The owner is the text between "O:" and the first "D:", so a group section placed there leaves
  // it unmatched.
  const std::size_t dacl = sddl.find("D:", 2);
  if (dacl == std::string_view::npos) return false;
  if (!is_allowed_trustee(allowed_sid, sddl.substr(2, dacl - 2))) return false;

  const std::size_t first_ace = sddl.find('(', dacl + 2);
  if (first_ace == std::string_view::npos) return false;  // no ACE, or a null list
  // Each flag must be A, I, P or R: "PAI" passes, while "NO_ACCESS_CONTROL" fails.
  const std::string_view flags = sddl.substr(dacl + 2, first_ace - dacl - 2);
  for (char c : flags)
    if (c != 'A' && c != 'I' && c != 'P' && c != 'R') return false;
  if (require_protected && flags.find('P') == std::string_view::npos) return false;

  // Entries must run to the end of the text, so a trailing section such as "S:" fails the '('
  // test.
  std::string_view rest = sddl.substr(first_ace);
  while (!rest.empty()) {
    if (rest.front() != '(') return false;
    const std::size_t close = rest.find(')');
    if (close == std::string_view::npos) return false;
    std::string_view ace = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);

    std::string_view fields[6];
    std::size_t count = 0;
    // A seventh field is refused before it is stored; "A;;FA;;;SY" splits into exactly the six
    // needed, ending with trustee SY.
    for (;;) {
      const std::size_t semi = ace.find(';');
      if (count == 6) return false;
      fields[count++] = ace.substr(0, semi);
      if (semi == std::string_view::npos) break;
      ace.remove_prefix(semi + 1);
    }
    if (count != 6) return false;
    // Only allow entries without object types pass; flags and rights are not checked.
    if (fields[0] != "A" || !fields[3].empty() || !fields[4].empty()) return false;
    if (!is_allowed_trustee(allowed_sid, fields[5])) return false;
  }
  return true;
}

bool is_closed(const ObjectSecurity& security, std::string_view allowed_sid, bool require_protected) {
  return !security.reparse_point && check_sddl_closed(security.sddl, allowed_sid, require_protected);
}

bool person_sid(std::string_view sid) {
  // Both prefixes are nine characters, so substr(9) serves either. Then come non-empty digit
  // groups joined by single dashes: "S-1-5-21-1-2-1001" passes, while "S-1-5-21-" and
  // "S-1-5-21-1--2" fail.
  if (!sid.starts_with("S-1-5-21-") && !sid.starts_with("S-1-12-1-")) return false;
  std::string_view rest = sid.substr(9);
  for (;;) {
    const std::size_t dash = rest.find('-');
    const std::string_view group = rest.substr(0, dash);
    if (group.empty()) return false;
    for (char c : group)
      if (!is_digit(c)) return false;
    if (dash == std::string_view::npos) return true;
    rest.remove_prefix(dash + 1);
  }
}

}  // namespace platform::walled
