// A stand-in service for the tests of the Windows service glue, installed
// with the service manager under a test's own name. Its command line (the
// service's binary path) gives the file it writes to and its behaviour:
//
//   service_standin <out> hold    writes its argument list, one entry a line,
//                                 then stays start pending (accepting no
//                                 control) until <out>.release exists; 5
//   service_standin <out> serve   writes its argument list, reports running,
//                                 writes "running", waits for the stop
//                                 control, writes "stopped"; 0
//
// Each wait gives up after 60 s (code 99), so a failed test leaves nothing
// running for long.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/win/service.h"

namespace {

constexpr auto kBound = std::chrono::seconds(60);

void append(const std::filesystem::path& out, std::string_view line) {
  std::ofstream file(out, std::ios::app | std::ios::binary);
  file << line << '\n';
}

std::uint32_t hold(const std::filesystem::path& out) {
  std::filesystem::path release = out;
  release += ".release";
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (!std::filesystem::exists(release)) {
    if (std::chrono::steady_clock::now() > until) return 99;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 5;
}

std::uint32_t serve(const std::filesystem::path& out) {
  platform::service::report_running();
  append(out, "running");
  if (!platform::service::stop_signal().wait_for(kBound)) return 99;
  append(out, "stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::filesystem::path out = argv[1];
  const std::string mode = argv[2];
  auto done = platform::service::run_dispatcher("MirelotStandin", [&](const std::vector<std::string>& args) {
    for (const auto& arg : args) append(out, arg);
    return mode == "hold" ? hold(out) : serve(out);
  });
  return done ? 0 : 1;
}
