/*
 * Runs the shared caller-rule cases, for a person and for the approval window, against one fixed
 * set of Windows account SIDs.
 */
#include "service/caller_rules_cases.h"
#include "platform/win/walled.h"

namespace {

// Accounts by SID; never people: the local system, LocalService and a
// per-service account.
const caller_rules::CallerIds kIds = {"S-1-5-21-1004336348-1177238915-682003330-1001",
                                    "S-1-12-1-1-2-3-4",
                                    {"S-1-5-18", "S-1-5-19",
                                     "S-1-5-80-4052287146-3033079126-3585959872-495165128-3931917779"},
                                    std::string(platform::walled::kLocalServiceSid),
                                    {}};

TEST(CallerRules, APersonIsAdmittedAtMediumIntegrityUnrestrictedOutsideAppContainersWhilePolicyAllows) {
  caller_rules::expect_person_rules(kIds);
}

// Both tests share kIds, so any change to it shifts the person and the window cases together.
TEST(CallerRules, OnlyTheWindowsAccountAtTheRequiredIntegrityMaySpendANonce) {
  caller_rules::expect_window_rules(kIds);
}

}  // namespace
