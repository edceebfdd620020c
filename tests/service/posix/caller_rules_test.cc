#include "service/caller_rules_cases.h"

namespace {

// Accounts by uid; never people: root, nobody, the broker's and the window's
// accounts (998 and 999 in the rule).
const caller_rules::CallerIds kIds = {
    "1000", "60000", {"0", "65534", "998", "999"}, "999", {.broker_uid = 998, .window_uid = 999}};

TEST(CallerRules, APersonIsAdmittedAtMediumIntegrityUnrestrictedOutsideAppContainersWhilePolicyAllows) {
  caller_rules::expect_person_rules(kIds);
}

TEST(CallerRules, OnlyTheWindowsAccountAtTheRequiredIntegrityMaySpendANonce) {
  caller_rules::expect_window_rules(kIds);
}

}  // namespace
