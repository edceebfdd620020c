/*
 * Lets each kind through at most once a period by pruning expired entries under the mutex, then
 * inserting the kind only if it is still absent.
 */
#include "bridge/util/rate_limit.h"

namespace bridge {

RateLimit::RateLimit(const platform::Clock& clock, std::uint64_t period_ms) : clock_(clock), period_ms_(period_ms) {}

bool RateLimit::allow(const std::string& kind) {
  const std::uint64_t now = clock_.now_ms();
  std::lock_guard lock(mutex_);
  // Noted at 1000 with period 60000: at 61000 the entry is dropped and the kind passes again. A
  // time later than now also drops it.
  std::erase_if(let_through_, [&](const auto& entry) { return now < entry.second || now - entry.second >= period_ms_; });
  return let_through_.try_emplace(kind, now).second;
}

std::size_t RateLimit::size() const {
  std::lock_guard lock(mutex_);
  return let_through_.size();
}

}  // namespace bridge
