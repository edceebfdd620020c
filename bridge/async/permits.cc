/*
 * Every Permits copy and each Permit share one atomic count of free places: acquiring lowers it
 * and releasing raises it.
 */
#include "bridge/async/permits.h"

#include <utility>

namespace bridge::async {

Permits::Permits(std::size_t count) : free_(std::make_shared<std::atomic<std::size_t>>(count)) {}

std::optional<Permit> Permits::try_acquire() const {
  std::size_t free = free_->load(std::memory_order_relaxed);
  // A failed compare_exchange_weak reloads `free`, so a lost race retries with the current count
  // and never goes below zero.
  do {
    if (free == 0) return std::nullopt;
  } while (!free_->compare_exchange_weak(free, free - 1, std::memory_order_acquire, std::memory_order_relaxed));
  return Permit(free_);
}

std::size_t Permits::available() const { return free_->load(std::memory_order_relaxed); }

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    free_ = std::move(other.free_);
  }
  return *this;
}

void Permit::release() {
  if (auto free = std::exchange(free_, nullptr)) free->fetch_add(1, std::memory_order_release);
}

}  // namespace bridge::async
