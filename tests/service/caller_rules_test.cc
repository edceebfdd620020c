// The decisions about a caller made on its identity alone: who is admitted
// on the broker pipe, and which caller may use a window's nonce on the
// consent pipe. The identities are fed as data, as no test can make the
// tokens (low integrity, restricted, app container, LocalService) for real.

#include <gtest/gtest.h>

#include <string>

#include "service/admission.h"
#include "service/consent_connection.h"
#ifdef _WIN32
#include "platform/win/walled.h"
#endif

namespace {

using platform::walled::ClientIdentity;
using platform::walled::PersonRule;

#ifdef _WIN32
const std::string kPerson = "S-1-5-21-1004336348-1177238915-682003330-1001";
const std::string kCloudPerson = "S-1-12-1-1-2-3-4";
// The local system, LocalService and a per-service account: never people,
// whatever their integrity.
const std::string kNotPeople[] = {"S-1-5-18", "S-1-5-19", "S-1-5-80-4052287146-3033079126-3585959872-495165128-3931917779"};
const std::string kWindow = std::string(platform::walled::kLocalServiceSid);
#else
const std::string kPerson = "1000";
const std::string kCloudPerson = "60000";
// Root, nobody, the broker's and the window's accounts.
const std::string kNotPeople[] = {"0", "65534", "998", "999"};
const std::string kWindow = "999";
#endif

PersonRule persons() {
  PersonRule rule;
  rule.broker_uid = 998;
  rule.window_uid = 999;
  return rule;
}

TEST(CallerRules, APersonIsAdmittedAtMediumIntegrityUnrestrictedOutsideAppContainersWhilePolicyAllows) {
  struct Case {
    const char* what;
    ClientIdentity caller;
    bool disabled;
    bool admitted;
    bool policy_read;
  };
  const Case cases[] = {
      {"medium", {kPerson, 0x2000, 1, false, false}, false, true, true},
      {"high, session 0", {kCloudPerson, 0x3000, 0, false, false}, false, true, true},
      {"sessions disabled", {kPerson, 0x2000, 1, false, false}, true, false, true},
      {"just below medium", {kPerson, 0x1fff, 1, false, false}, false, false, false},
      {"low", {kPerson, 0x1000, 1, false, false}, false, false, false},
      {"restricted", {kPerson, 0x3000, 1, true, false}, false, false, false},
      {"app container", {kPerson, 0x2000, 1, false, true}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int reads = 0;
    EXPECT_EQ(host::admits(c.caller, persons(), [&] { return ++reads, c.disabled; }), c.admitted);
    EXPECT_EQ(reads, c.policy_read ? 1 : 0);
  }
  for (const std::string& sid : kNotPeople) {
    SCOPED_TRACE(sid);
    EXPECT_FALSE(host::admits({sid, 0x4000, 1, false, false}, persons(), [] { return false; }));
  }
}

TEST(CallerRules, OnlyTheWindowsAccountAtTheRequiredIntegrityMaySpendANonce) {
  host::WindowClient client;
  client.account_sid = kWindow;
  client.integrity = 0x4000;
  constexpr std::uint32_t kAssistive = 1u << 8;
  struct Case {
    const char* what;
    ClientIdentity caller;
    std::uint32_t flags;
    bool allowed;
  };
  const Case cases[] = {
      {"the window", {kWindow, 0x4000, 1, false, false}, 0, true},
      {"the window, high", {kWindow, 0x3000, 1, false, false}, 0, false},
      {"the window, assistive, 0x2010", {kWindow, 0x2010, 1, false, false}, kAssistive, true},
      {"the window, assistive, medium", {kWindow, 0x2000, 1, false, false}, kAssistive, false},
      {"the window, own desktop and input only", {kWindow, 0x3000, 1, false, false}, 1u | (1u << 16), false},
      // Restriction and app containers are the launcher's business here.
      {"the window, restricted", {kWindow, 0x4000, 1, true, true}, 0, true},
      {"a person", {kPerson, 0x4000, 1, false, false}, 0, false},
      {"an account whose text starts alike", {kWindow + "0", 0x4000, 1, false, false}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(host::window_caller_allowed(c.caller, client, c.flags), c.allowed);
  }
}

}  // namespace
