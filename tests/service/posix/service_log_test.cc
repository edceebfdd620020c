// The log's file on Linux: made private to the service's account, and never
// opened through a symbolic link.
#include "service/service_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

TEST(ServiceLog, NewLogIsMode0600AndALinkIsNeverOpened) {
  TempDir dir;
  const fs::path path = dir / "service.log";
  host::ServiceLog log = host::open_service_log(path);
  ASSERT_TRUE(log.has_value());
  host::log_line(log, "listening");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::ofstream(dir / "elsewhere") << "";
  fs::create_symlink(dir / "elsewhere", dir / "linked.log");
  EXPECT_FALSE(host::open_service_log(dir / "linked.log").has_value());
  EXPECT_EQ(fs::file_size(dir / "elsewhere"), 0u);
}

}  // namespace
