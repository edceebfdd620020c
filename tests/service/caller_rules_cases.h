#pragma once
// The decisions about a caller made on its identity alone: who is admitted
// on the broker endpoint, and which caller may use a window's nonce on the
// consent endpoint. The identities are fed as data, as no test can make the
// tokens (low integrity, restricted, app container, LocalService) for real;
// each system's test gives the identities in its own form.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/admission.h"
#include "service/consent_connection.h"

namespace caller_rules {

using platform::walled::ClientIdentity;
using platform::walled::PersonRule;

/// A system's identities: a person, a person of another kind, accounts that
/// are never people whatever their integrity, and the window's account; and
/// the rule of who counts as a person there.
struct CallerIds {
  std::string person;
  std::string cloud_person;
  std::vector<std::string> not_people;
  std::string window;
  PersonRule persons;
};

inline void expect_person_rules(const CallerIds& ids) {
  struct Case {
    const char* what;
    ClientIdentity caller;
    bool disabled;
    bool admitted;
    bool policy_read;
  };
  const Case cases[] = {
      {"medium", {ids.person, 0x2000, 1, false, false}, false, true, true},
      {"high, session 0", {ids.cloud_person, 0x3000, 0, false, false}, false, true, true},
      {"sessions disabled", {ids.person, 0x2000, 1, false, false}, true, false, true},
      {"just below medium", {ids.person, 0x1fff, 1, false, false}, false, false, false},
      {"low", {ids.person, 0x1000, 1, false, false}, false, false, false},
      {"restricted", {ids.person, 0x3000, 1, true, false}, false, false, false},
      {"app container", {ids.person, 0x2000, 1, false, true}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int reads = 0;
    EXPECT_EQ(host::admits(c.caller, ids.persons, [&] { return ++reads, c.disabled; }), c.admitted);
    EXPECT_EQ(reads, c.policy_read ? 1 : 0);
  }
  for (const std::string& sid : ids.not_people) {
    SCOPED_TRACE(sid);
    EXPECT_FALSE(host::admits({sid, 0x4000, 1, false, false}, ids.persons, [] { return false; }));
  }
}

inline void expect_window_rules(const CallerIds& ids) {
  host::WindowClient client;
  client.account_sid = ids.window;
  client.integrity = 0x4000;
  constexpr std::uint32_t kAssistive = 1u << 8;
  struct Case {
    const char* what;
    ClientIdentity caller;
    std::uint32_t flags;
    bool allowed;
  };
  const Case cases[] = {
      {"the window", {ids.window, 0x4000, 1, false, false}, 0, true},
      {"the window, high", {ids.window, 0x3000, 1, false, false}, 0, false},
      {"the window, assistive, 0x2010", {ids.window, 0x2010, 1, false, false}, kAssistive, true},
      {"the window, assistive, medium", {ids.window, 0x2000, 1, false, false}, kAssistive, false},
      {"the window, own desktop and input only", {ids.window, 0x3000, 1, false, false}, 1u | (1u << 16), false},
      // Restriction and app containers are the launcher's business here.
      {"the window, restricted", {ids.window, 0x4000, 1, true, true}, 0, true},
      {"a person", {ids.person, 0x4000, 1, false, false}, 0, false},
      {"an account whose text starts alike", {ids.window + "0", 0x4000, 1, false, false}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(host::window_caller_allowed(c.caller, client, c.flags), c.allowed);
  }
}

}  // namespace caller_rules
