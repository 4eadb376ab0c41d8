#include "common/clock.h"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace qm {

BootClock::time_point BootClock::now() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

asio::awaitable<void> Clock::sleep_for(Duration d) {
  co_await sleep_until(mono_now() + d);
}

namespace {
class RealClock final : public Clock {
 public:
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  MonoTime mono_now() const override { return std::chrono::steady_clock::now(); }
  BootTime boot_now() const override { return BootClock::now(); }
  asio::awaitable<void> sleep_until(MonoTime deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
};
}  // namespace

std::shared_ptr<Clock> real_clock() {
  static auto clock = std::make_shared<RealClock>();
  return clock;
}

struct ManualClock::Impl {
  mutable std::mutex mu;
  WallTime wall{std::chrono::system_clock::now()};
  MonoTime mono{std::chrono::steady_clock::now()};
  BootTime boot{BootClock::now()};
  // Each entry resumes one sleeper on its own executor.
  std::multimap<MonoTime, std::move_only_function<void()>> sleepers;
};

ManualClock::ManualClock() : impl_(std::make_unique<Impl>()) {}
ManualClock::~ManualClock() = default;

Clock::WallTime ManualClock::wall_now() const {
  std::lock_guard l(impl_->mu);
  return impl_->wall;
}

Clock::MonoTime ManualClock::mono_now() const {
  std::lock_guard l(impl_->mu);
  return impl_->mono;
}

Clock::BootTime ManualClock::boot_now() const {
  std::lock_guard l(impl_->mu);
  return impl_->boot;
}

asio::awaitable<void> ManualClock::sleep_until(MonoTime deadline) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, deadline](auto handler) {
        std::move_only_function<void()> resume = [h = std::move(handler)]() mutable {
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, std::move(h));
        };
        std::unique_lock l(impl_->mu);
        if (impl_->mono >= deadline) {
          l.unlock();
          resume();
          return;
        }
        impl_->sleepers.emplace(deadline, std::move(resume));
      },
      asio::use_awaitable);
}

void ManualClock::advance(Duration d) {
  std::vector<std::move_only_function<void()>> due;
  {
    std::lock_guard l(impl_->mu);
    impl_->mono += d;
    impl_->boot += d;
    impl_->wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    auto end = impl_->sleepers.upper_bound(impl_->mono);
    for (auto it = impl_->sleepers.begin(); it != end; ++it) due.push_back(std::move(it->second));
    impl_->sleepers.erase(impl_->sleepers.begin(), end);
  }
  for (auto& resume : due) resume();
}

void ManualClock::suspend(Duration d) {
  std::lock_guard l(impl_->mu);
  impl_->boot += d;
  impl_->wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

void ManualClock::set_wall(WallTime t) {
  std::lock_guard l(impl_->mu);
  impl_->wall = t;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard l(impl_->mu);
  return impl_->sleepers.size();
}

}  // namespace qm
