#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "common/async_mutex.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/log.h"
#include "common/runtime.h"

using namespace std::chrono_literals;

TEST(Error, WrapKeepsShortTextAndCausesForLogs) {
  qm::Error inner("connection refused");
  inner.caused_by("tcp connect");
  auto outer = inner.wrap("exchange supabase session");
  EXPECT_EQ(outer.text(), "exchange supabase session");
  EXPECT_EQ(outer.chain(), "exchange supabase session: connection refused: tcp connect");
}

namespace {

// Step n fails when bit n of `failing` is set.
qm::Result<std::unique_ptr<int>> value_step(int n, unsigned failing) {
  if (failing & (1u << n)) return qm::fail("step " + std::to_string(n));
  return std::make_unique<int>(n + 1);
}
qm::Result<void> void_step(int n, unsigned failing) {
  if (failing & (1u << n)) return qm::fail("step " + std::to_string(n));
  return {};
}
asio::awaitable<qm::Result<void>> awaited_void_step(int n, unsigned failing) {
  co_return void_step(n, failing);
}

qm::Result<int> plain_chain(unsigned failing) {
  TRY_LET(a, value_step(0, failing));
  TRY(void_step(1, failing));
  TRY_LET(b, value_step(2, failing));
  return *a + *b;
}

asio::awaitable<qm::Result<int>> co_chain(unsigned failing) {
  CO_TRY_LET(a, value_step(0, failing));
  CO_TRY(co_await awaited_void_step(1, failing));
  CO_TRY_LET(b, value_step(2, failing));
  co_return *a + *b;
}

}  // namespace

// The first failure comes back unchanged; a move-only value is moved out.
TEST(Error, TryFormsReturnTheFirstFailure) {
  const std::pair<unsigned, qm::Result<int>> cases[] = {
      {0b000, 4},
      {0b001, qm::fail("step 0")},
      {0b010, qm::fail("step 1")},
      {0b110, qm::fail("step 1")},
      {0b100, qm::fail("step 2")},
  };
  qm::Runtime rt(1);
  for (const auto& [failing, want] : cases) {
    EXPECT_EQ(plain_chain(failing), want) << failing;
    EXPECT_EQ(rt.block_on(co_chain(failing)), want) << failing;
  }
}

// Whatever would end a line or reorder it for the reader is shown as an escape; other text stays.
TEST(LogEscape, LineBreakersAndDirectionControlsBecomeVisible) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a\nb\rc\td\x1b[2K", "a\\nb\\rc\\td\\x1b[2K"},
      {"\xC2\x85next \xC2\x9B", "\\u{85}next \\u{9b}"},
      {"ok\xE2\x80\xA8"
       "forged\xE2\x80\xA9",
       "ok\\u{2028}forged\\u{2029}"},
      {"invoice_\xE2\x80\xAE"
       "fdp.exe",
       "invoice_\\u{202e}fdp.exe"},
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "\\u{202a}\\u{202b}\\u{202c}\\u{202d}"},
      {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
      {"\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C", "\\u{200e}\\u{200f}\\u{61c}"},
      // Neighbours that neither break nor reorder a line stay as they are.
      {"caf\xC3\xA9 \xE2\x80\x8D \xE2\x80\xAF \xE2\x81\xA5 \xD8\x9B \xD7\x90",
       "caf\xC3\xA9 \xE2\x80\x8D \xE2\x80\xAF \xE2\x81\xA5 \xD8\x9B \xD7\x90"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(qm::log::escape_value(in), out) << in;
}

TEST(AsyncMutex, HolderExcludesOthersAcrossSuspension) {
  qm::Runtime rt(4);
  qm::AsyncMutex<int> m(0);
  std::atomic<int> inside{0}, max_inside{0};
  auto worker = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      auto g = co_await m.lock();
      int now = ++inside;
      max_inside = std::max(max_inside.load(), now);
      // Suspend while holding the lock: a blocking mutex would deadlock or interleave here.
      asio::steady_timer t(co_await asio::this_coro::executor, 100us);
      co_await t.async_wait(asio::use_awaitable);
      ++*g;
      --inside;
    }
  };
  std::vector<std::thread> waiters;
  for (int k = 0; k < 4; ++k) waiters.emplace_back([&] { rt.block_on(worker()); });
  for (auto& t : waiters) t.join();
  EXPECT_EQ(max_inside.load(), 1);
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(**g, 200);
  EXPECT_FALSE(m.try_lock());
}

namespace {
asio::awaitable<void> sleep_then_set(std::shared_ptr<qm::Clock> clock, qm::Clock::MonoTime until,
                                     std::atomic<bool>* flag) {
  co_await clock->sleep_until(until);
  *flag = true;
}
}  // namespace

TEST(ManualClock, SleepersWakeOnlyWhenTimeIsMoved) {
  qm::Runtime rt(1);
  auto clock = std::make_shared<qm::ManualClock>();
  std::atomic<bool> woke{false};
  auto start = clock->mono_now();
  // A named coroutine function: a lambda's captures would die with the temporary closure.
  rt.spawn(sleep_then_set(clock, start + 20s, &woke));
  while (clock->sleepers() == 0) std::this_thread::sleep_for(1ms);
  clock->advance(19s);
  // The runtime's one thread runs what it was given in order: a wake-up the advance handed it
  // has run once this marker has.
  std::promise<void> drained;
  asio::post(rt.executor(), [&drained] { drained.set_value(); });
  drained.get_future().wait();
  EXPECT_FALSE(woke);
  EXPECT_EQ(clock->sleepers(), 1u);
  clock->advance(1s);
  for (int i = 0; i < 1000 && !woke; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(woke);
}

TEST(Runtime, BlockOnGivesUpAtItsLimit) {
  qm::Runtime rt(1);
  auto never = []() -> asio::awaitable<int> {
    asio::steady_timer t(co_await asio::this_coro::executor, 10s);
    std::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return 1;
  };
  EXPECT_EQ(rt.block_on(never(), 50ms), std::nullopt);
  auto quick = []() -> asio::awaitable<int> { co_return 7; };
  EXPECT_EQ(rt.block_on(quick(), 1000ms), 7);
}
