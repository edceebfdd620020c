#include "platform/posix/unix_socket.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/transport.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

// A socket name that the kernel would cut short reaches another socket than
// the one named, so both listening and connecting refuse it before any
// system call: a name with a NUL inside, and one longer than an address
// holds. Nothing is created for either.
TEST(UnixSocketPath, NamesTheKernelWouldCutAreRefused) {
  testing_support::TempDir dir;
  const std::string with_nul = (dir / "a").native() + std::string(1, '\0') + "b.sock";
  const std::string too_long = (dir / std::string(120, 'x')).native();
  for (const std::string& name : {with_nul, too_long}) {
    SCOPED_TRACE(name.size());
    auto listening = unix_socket::listen(name, std::filesystem::perms::owner_all);
    ASSERT_FALSE(listening);
    EXPECT_EQ(listening.error().kind, IoKind::InvalidInput);
    auto connected = transport::open_pipe(name);
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().error.kind, IoKind::InvalidInput);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace platform
