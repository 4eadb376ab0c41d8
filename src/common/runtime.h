#pragma once
// The async runtime: one io_context driven by a small pool of worker threads. Command bodies,
// background loops and one-shot tasks are coroutines spawned here.
#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace qm {

class Runtime {
 public:
  explicit Runtime(unsigned threads = 2);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context::executor_type executor() { return ctx_.get_executor(); }
  asio::io_context& context() { return ctx_; }

  // Starts a task that nothing waits for. An escaping exception is a bug: it is logged.
  void spawn(asio::awaitable<void> task);

  // Runs a task and blocks the calling thread until it completes, or until `limit` passes.
  // On time-out the task goes on in the background and none is returned. Never call this from
  // a worker thread of this runtime.
  template <class T>
  std::optional<T> block_on(asio::awaitable<T> task,
                            std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    auto done = std::make_shared<std::promise<T>>();
    auto fut = done->get_future();
    asio::co_spawn(ctx_, std::move(task), [done](std::exception_ptr e, T value) {
      if (e)
        done->set_exception(e);
      else
        done->set_value(std::move(value));
    });
    if (limit && fut.wait_for(*limit) != std::future_status::ready) return std::nullopt;
    return fut.get();
  }
  bool block_on(asio::awaitable<void> task, std::optional<std::chrono::milliseconds> limit = std::nullopt);

  // Stops the workers; pending tasks are dropped.
  void stop();

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// True once the task this coroutine runs in has been cancelled (a step under a time limit that
// stops quietly at its next check). Always false in a task spawned without a cancellation slot.
inline asio::awaitable<bool> cancelled() {
  const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

}  // namespace qm
