#pragma once
// Counters of permits that are only ever tried, never waited for: a full
// limit turns the newcomer away at once instead of queueing it.
//
// A `Permit` gives its place back when it is released or destroyed, so a
// holder that ends in any way frees its place. Thread-safe and lock-free.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace bridge::async {

class Permit;

/// A limit of `count` places. Copies share the same places.
class Permits {
 public:
  explicit Permits(std::size_t count);

  /// One place, or none when all are taken. Never waits.
  std::optional<Permit> try_acquire() const;

  /// The places free at this moment.
  std::size_t available() const;

 private:
  std::shared_ptr<std::atomic<std::size_t>> free_;
};

/// One taken place. Move-only.
class Permit {
 public:
  Permit(Permit&& other) noexcept = default;
  Permit& operator=(Permit&& other) noexcept;
  ~Permit() { release(); }

  /// Gives the place back now; later calls do nothing.
  void release();

 private:
  friend class Permits;
  explicit Permit(std::shared_ptr<std::atomic<std::size_t>> free) : free_(std::move(free)) {}

  std::shared_ptr<std::atomic<std::size_t>> free_;
};

}  // namespace bridge::async
