/*
 * Tests three Windows SDDL and SID string checks. check_sddl_closed judges an owner plus DACL
 * against one service SID, with or without requiring protection. is_allowed_trustee decides which
 * trustees that check accepts. person_sid accepts only SIDs of the S-1-5-21- and S-1-12-1- shapes.
 * Each test runs a table of strings through one function and names the failing input with
 * SCOPED_TRACE.
 */
#include "platform/rules/walled.h"
#include "platform/walled.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::walled {
namespace {

// A service SID, passed as the one trustee the checks allow beyond the fixed ones.
constexpr const char* kService = "S-1-5-80-1111-2222-3333-4444-5555";

TEST(WalledRules, ClosedSecurityDescriptorText) {
  const std::string svc = kService;
  struct Case {
    std::string sddl;
    bool closed;            // protection not required
    bool closed_protected;  // protection required
  };
  // To pass, the owner must be BA, SY or the service, and every ACE must be a plain allow ACE with
  // no object GUIDs or extra fields. P, also within PAI, meets the protected check, while AI or AR
  // alone does not. A SACL, whitespace, stray text, an unclosed ACE, an empty DACL or a missing
  // part fails both checks.
  const Case cases[] = {
      {"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + svc + ")", true, true},
      {"O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + svc + ")", true, false},
      {"O:SYD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;ID;0x1301bf;;;S-1-5-32-544)", true, false},
      {"O:" + svc + "D:PAI(A;;FA;;;S-1-5-18)", true, true},
      {"O:BAD:AR(A;;FA;;;SY)", true, false},
      {"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FR;;;BU)", false, false},
      {"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FR;;;AU)", false, false},
      {"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FR;;;WD)", false, false},
      {"O:BAD:P(A;OICI;FA;;;SY)(A;;FA;;;S-1-5-21-1-2-3-1001)", false, false},
      {"O:BAD:P(D;OICI;FA;;;SY)", false, false},
      {"O:BAD:P(OA;;FA;abc;;SY)", false, false},
      {"O:BAD:P(A;;FA;abc;;SY)", false, false},
      {"O:BAD:P(A;;FA;;abc;SY)", false, false},
      {"O:BAD:P(A;;FA;;;SY;x)", false, false},
      {"O:BAD:P(A;;FA;;SY)", false, false},
      {"O:BUD:P(A;;FA;;;SY)", false, false},
      {"O:LAD:P(A;;FA;;;SY)", false, false},
      {"O:BAD:P", false, false},
      {"O:BAD:NO_ACCESS_CONTROL", false, false},
      {"O:BAD:P(A;;FA;;;SY)S:(AU;SA;FA;;;WD)", false, false},
      {"O:BAD:P(A;;FA;;;SY) ", false, false},
      {"O:BAD:P (A;;FA;;;SY)", false, false},
      {"O:BAD:P(A;;FA;;;SY)x(A;;FA;;;SY)", false, false},
      {"O:BAD:P(A;;FA;;;SY", false, false},
      {"O:BAD:X(A;;FA;;;SY)", false, false},
      {"O:BA", false, false},
      {"D:P(A;;FA;;;SY)", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sddl);
    EXPECT_EQ(check_sddl_closed(c.sddl, svc, false), c.closed);
    EXPECT_EQ(check_sddl_closed(c.sddl, svc, true), c.closed_protected);
  }
}

TEST(WalledRules, AllowedTrustees) {
  struct Case {
    const char* allowed;
    const char* trustee;
    bool ok;
  };
  // Trustees match case-sensitively, as aliases or numeric SIDs. LA is allowed only when the
  // allowed SID ends in -500, so a trailing -5000 or a bare 500 fails.
  const Case cases[] = {
      {kService, "S-1-5-18", true},
      {kService, "SY", true},
      {kService, "BA", true},
      {kService, "S-1-5-32-544", true},
      {kService, kService, true},
      {kService, "sy", false},
      {kService, "S-1-5-32-545", false},
      {kService, "LA", false},
      {"S-1-5-21-1-2-3-500", "LA", true},
      {"-500", "LA", true},
      {"500", "LA", false},
      {"S-1-5-21-1-2-3-5000", "LA", false},
      {kService, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.allowed) + " " + c.trustee);
    EXPECT_EQ(is_allowed_trustee(c.allowed, c.trustee), c.ok);
  }
  // The -500 rule carries into the full check, for the owner and for an ACE trustee alike.
  EXPECT_TRUE(check_sddl_closed("O:LAD:P(A;;FA;;;LA)", "S-1-5-21-1-2-3-500", true));
}

TEST(WalledRules, PersonSidShape) {
  struct Case {
    const char* sid;
    bool person;
  };
  // A SID passes only as S-1-5-21- or S-1-12-1- followed by dash-separated decimal runs of any
  // length. An empty field, a sign, a letter, a trailing dash or a lower-case s fails.
  const Case cases[] = {
      {"S-1-5-21-1-2-3-1001", true},
      {"S-1-5-21-0", true},
      {"S-1-5-21-12345678901234567890123456789-1-2-3-4-5-6-7-8", true},
      {"S-1-12-1-111-222-333-444", true},
      {"S-1-5-21-", false},
      {"S-1-12-1-", false},
      {"S-1-5-21-1-2a-3", false},
      {"S-1-5-21-1--3", false},
      {"S-1-5-21-1-2-", false},
      {"S-1-5-21--1", false},
      {"S-1-5-21-+1", false},
      {"S-1-5-18", false},
      {"S-1-5-19", false},
      {"S-1-5-80-1-2", false},
      {"s-1-5-21-1-2", false},
      {"1000", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sid);
    EXPECT_EQ(person_sid(c.sid), c.person);
  }
}

}  // namespace
}  // namespace platform::walled
