#include "service/run.h"

#include <gtest/gtest.h>

namespace {

// The pipes' security descriptors, as the service writes them for its own
// SID: owner and full access the service's, a protected list, and the
// callers' access without the right to make instances.
TEST(PipeSecurity, DescriptorsForTheServicesOwnSid) {
  const std::string sid = "S-1-5-80-4052287146-3033079126-3585959872-495165128-3931917779";
  EXPECT_EQ(host::broker_pipe_sddl(sid), "O:" + sid + "D:P(A;;GA;;;" + sid + ")(A;;0x120083;;;AU)");
  EXPECT_EQ(host::consent_pipe_sddl(sid), "O:" + sid + "D:P(A;;GA;;;" + sid + ")(A;;0x120083;;;LS)");
}

}  // namespace
