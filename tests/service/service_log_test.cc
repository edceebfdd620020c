#include "service/service_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ServiceLog, NewLogGetsPlainLines) {
  TempDir dir;
  const fs::path path = dir / "service.log";
  host::ServiceLog log = host::open_service_log(path);
  ASSERT_TRUE(log.has_value());
  host::log_line(log, host::format_started_line("mirelot", "no capabilities"));
  host::log_line(log, "listening");
  EXPECT_EQ(read(path), "started as mirelot, holding no capabilities\nlistening\n");

  host::ServiceLog none;
  host::log_line(none, "dropped");  // nothing happens
}

// The size rule at opening: a log of exactly the limit is kept and appended
// to, one byte more and it is begun anew.
TEST(ServiceLog, OversizedLogIsBegunAnew) {
  for (std::uint64_t size : {host::kLogLimit, host::kLogLimit + 1}) {
    SCOPED_TRACE(size);
    TempDir dir;
    const fs::path path = dir / "service.log";
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    host::ServiceLog log = host::open_service_log(path);
    ASSERT_TRUE(log.has_value());
    host::log_line(log, "stopped");
    const std::uint64_t expected = size == host::kLogLimit ? size + 8 : 8;
    EXPECT_EQ(fs::file_size(path), expected);
  }
}

// A link or a folder in the log's place is never written through.
TEST(ServiceLog, OnlyARegularFileIsOpened) {
  TempDir dir;
  std::ofstream(dir / "elsewhere") << "";
  fs::create_directory(dir / "folder.log");
  EXPECT_FALSE(host::open_service_log(dir / "folder.log").has_value());
  EXPECT_FALSE(host::open_service_log(dir / "missing" / "service.log").has_value());
  EXPECT_EQ(fs::file_size(dir / "elsewhere"), 0u);
}

}  // namespace
