// Thousands of SIGKILL rounds against the test broker, run by hand:
//
//   kill_bench [rounds] [kill within µs] [seed]
//
// (defaults 1000, 30000 and a random seed). Prints the figures of the run;
// exits with 1 when anything was lost, stored twice, damaged or never
// received, when a message was seen twice outside the batch in flight at a
// kill, or when a start failed.

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>

#include "support/posix/kill_rounds.h"
#include "support/temp_dir.h"

int main(int argc, char** argv) {
  const std::uint32_t rounds = argc > 1 ? static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1000;
  const auto within = std::chrono::microseconds(argc > 2 ? std::strtoll(argv[2], nullptr, 10) : 30'000);
  const std::uint32_t seed =
      argc > 3 ? static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)) : std::random_device{}();
  testing_support::TempDir dir;
  const auto began = std::chrono::steady_clock::now();
  auto f = testing_support::KillRounds(dir / "person", seed, within).run(rounds);
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::cout << "seed " << seed << ", " << f.rounds << " rounds in " << seconds << " s\n"
            << "failed starts       " << f.failed_starts << "\n"
            << "sent (acknowledged) " << f.sent << "\n"
            << "sends cut off       " << f.unanswered << "\n"
            << "received            " << f.received << "\n"
            << "repeats in flight   " << f.repeated_in_flight << "\n"
            << "repeats otherwise   " << f.repeated_otherwise << "\n"
            << "lost                " << f.lost << "\n"
            << "stored twice        " << f.stored_twice << "\n"
            << "never received      " << f.never_received << "\n"
            << "damaged             " << f.damaged << "\n";
  const bool sound = f.failed_starts == 0 && f.lost == 0 && f.stored_twice == 0 && f.never_received == 0 &&
                     f.repeated_otherwise == 0 && f.damaged == 0;
  return sound ? 0 : 1;
}
