#pragma once
// One source of time for the whole agent, so tests can move time instead of sleeping.
#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>

namespace qm {

// Monotonic time that goes on while the machine sleeps (CLOCK_BOOTTIME), unlike steady_clock:
// what a lifetime granted by the service is counted on.
struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;
  using BootTime = BootClock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual WallTime wall_now() const = 0;
  virtual MonoTime mono_now() const = 0;
  virtual BootTime boot_now() const = 0;
  // Completes once mono_now() has reached `deadline`; runs on the caller's executor.
  virtual asio::awaitable<void> sleep_until(MonoTime deadline) = 0;

  asio::awaitable<void> sleep_for(Duration d);
};

// The process clock: system_clock, steady_clock and BootClock.
std::shared_ptr<Clock> real_clock();

// A clock that only moves when told to. Sleepers wake when `advance` passes their deadline.
class ManualClock final : public Clock, public std::enable_shared_from_this<ManualClock> {
 public:
  ManualClock();
  ~ManualClock() override;
  WallTime wall_now() const override;
  MonoTime mono_now() const override;
  BootTime boot_now() const override;
  asio::awaitable<void> sleep_until(MonoTime deadline) override;

  // Moves all three clocks.
  void advance(Duration d);
  // A suspend of `d`: the wall and boot clocks move, the monotonic one and its sleepers do not.
  void suspend(Duration d);
  void set_wall(WallTime t);
  // How many coroutines are waiting in sleep_until right now.
  std::size_t sleepers() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm
