#include "platform/posix/x11_access.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/posix/x_server.h"

namespace platform::x11_access {
namespace {

using testing_support::XServer;

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The server takes entries only for accounts it can look up: the window's
// account is played by `nobody`, another entry by `daemon`.
TEST(X11Access, AddsAndRemovesOnlyTheLocalUserEntry) {
  XServer x;
  if (!x.ok()) GTEST_SKIP() << "Xvfb is not installed";
  const Server server{x.display(), x.authority()};
  ASSERT_TRUE(add_local_user(server, "daemon").has_value());
  auto before = list_entries(server);
  ASSERT_TRUE(before.has_value()) << before.error().text();

  ASSERT_TRUE(add_local_user(server, "nobody").has_value());
  ASSERT_TRUE(add_local_user(server, "nobody").has_value());  // a second grant adds nothing
  auto granted = list_entries(server);
  ASSERT_TRUE(granted.has_value());
  auto expected = *before;
  expected.push_back("localuser:nobody");
  EXPECT_EQ(sorted(*granted), sorted(expected));

  ASSERT_TRUE(remove_local_user(server, "nobody").has_value());
  ASSERT_TRUE(remove_local_user(server, "nobody").has_value());  // nothing left to remove
  EXPECT_EQ(sorted(list_entries(server).value()), sorted(*before));
}

// The server lets in only a client with its cookie: one found in the
// authority file for this host and display, not one for another host.
TEST(X11Access, SpeaksWithTheCookieOfTheAuthorityFile) {
  XServer x;
  if (!x.ok()) GTEST_SKIP() << "Xvfb is not installed";
  EXPECT_TRUE(list_entries({x.display(), x.authority()}).has_value());
  EXPECT_FALSE(list_entries({x.display(), std::nullopt}).has_value());
  EXPECT_FALSE(list_entries({x.display(), x.folder() / "missing"}).has_value());
  EXPECT_FALSE(add_local_user({x.display(), x.folder() / "server-auth"}, "nobody").has_value());
}

}  // namespace
}  // namespace platform::x11_access
