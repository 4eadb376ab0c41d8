#include "common/runtime.h"

#include "common/log.h"
#include "common/signal_stack.h"

namespace qm {

Runtime::Runtime(unsigned threads) : work_(ctx_.get_executor()) {
  for (unsigned i = 0; i < threads; ++i)
    threads_.emplace_back([this] {
      ThreadSignalStack signal_stack;
      ctx_.run();
    });
}

Runtime::~Runtime() {
  stop();
}

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(ctx_, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::error(log::kRoot, "runtime: task ended by an exception", {{"e", ex.what()}});
    } catch (...) {
      log::error(log::kRoot, "runtime: task ended by an exception");
    }
  });
}

bool Runtime::block_on(asio::awaitable<void> task, std::optional<std::chrono::milliseconds> limit) {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  asio::co_spawn(ctx_, std::move(task), [done](std::exception_ptr e) {
    if (e)
      done->set_exception(e);
    else
      done->set_value();
  });
  if (limit && fut.wait_for(*limit) != std::future_status::ready) return false;
  fut.get();
  return true;
}

void Runtime::stop() {
  work_.reset();
  ctx_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

}  // namespace qm
