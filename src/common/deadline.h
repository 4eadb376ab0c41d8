#pragma once
// Runs an action once a time of the injected clock has passed, unless disarmed first. Arm,
// disarm and the action all run on one strand (the caller's executor), so the action may touch
// the caller's sockets. Disarming also cancels a real timer at once; a manual clock's sleeper
// simply wakes later and finds it disarmed.
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <functional>
#include <memory>

#include "common/clock.h"

namespace qm {

class Deadline {
 public:
  template <class Executor>
  Deadline(const Executor& executor, std::shared_ptr<Clock> clock, Clock::Duration after,
           std::function<void()> action)
      : shared_(std::make_shared<Shared>()) {
    shared_->action = std::move(action);
    // The sleep is made here so the waiting task holds no owner of the clock: a manual clock
    // keeps its sleepers, and an owner among them would keep the clock alive for ever.
    asio::co_spawn(executor, wait(shared_, clock->sleep_for(after)),
                   asio::bind_cancellation_slot(shared_->cancel.slot(), asio::detached));
  }
  ~Deadline() { disarm(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void disarm() {
    if (!shared_) return;
    shared_->action = nullptr;
    shared_->cancel.emit(asio::cancellation_type::terminal);
    shared_.reset();
  }

 private:
  struct Shared {
    std::function<void()> action;
    asio::cancellation_signal cancel;
  };

  static asio::awaitable<void> wait(std::shared_ptr<Shared> shared, asio::awaitable<void> sleep) {
    co_await std::move(sleep);
    if (auto action = std::exchange(shared->action, nullptr)) action();
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace qm
