// The last word to the service when the agent ends, said the way the online switch says it when
// it goes off: one offline heartbeat, then a task clear and `task_cleared`.
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <future>
#include <optional>

#include "api/api_client.h"
#include "audit/audit_log.h"
#include "auth/client_event_id.h"
#include "auth/store/device_id.h"
#include "common/deadline.h"
#include "common/log.h"
#include "common/runtime.h"
#include "presence/detail/beat.h"
#include "presence/presence.h"
#include "state/app_state.h"
#include "wire/records.h"

namespace qm::presence {

namespace detail {

asio::awaitable<void> announce_offline(StatePtr state, const PresenceSnapshot& presence,
                                       const OfflineStep& step) {
  auto token = co_await one_shot_beat(state, presence, step.sender, step.beat);
  if (!token) co_return;

  auto device_id = auth::get_or_create_device_id();
  if (!device_id) {
    log::warn(log::kHeartbeat, step.no_device_id, {{"e", device_id.error().chain()}});
    co_return;
  }
  wire::ClearTaskBody clear;
  clear.team_id = presence.team_id;
  clear.client_event_id = auth::new_client_event_id(*device_id, *state->clock);
  clear.reason = std::string(step.clear_reason);
  clear.client_id = "desktop:" + *device_id;
  auto cleared = co_await state->api->clear_task(*token, clear);
  if (co_await cancelled()) co_return;
  if (!cleared) {
    log::warn(log::kHeartbeat, step.clear_failed, {{"e", cleared.error().chain()}});
    co_return;
  }
  if (auto recorded = state->audit->record("task_cleared"); !recorded)
    log::warn(log::kHeartbeat, step.audit_failed, {{"e", recorded.error().chain()}});
}

}  // namespace detail

namespace {

constexpr auto kExitLimit = std::chrono::seconds(3);
// How long past the limit the exit waits for the step's strand to drop the step, and how often
// it looks at the injected clock meanwhile.
constexpr auto kDropGrace = std::chrono::milliseconds(100);
constexpr auto kClockLook = std::chrono::milliseconds(20);

constexpr detail::OfflineStep kLeaveSession{
    detail::Sender::final_offline,
    "idle_close",
    {"leave_session: no access token", "leave_session: offline heartbeat failed"},
    "leave_session: no device id for task clear",
    "leave_session: task clear failed",
    "leave_session: task clear audit failed",
};

// One exit step racing its time limit. Touched only on the strand, except `done`.
struct BoundedRun {
  std::promise<bool> done;  // true: the step ended; false: the limit passed first
  bool settled = false;
  asio::cancellation_signal cancel;
  std::optional<Deadline> limit;

  void settle(bool finished) {
    if (settled) return;
    settled = true;
    if (finished) {
      limit->disarm();
    } else {
      // Drops the step at whatever wait it is in; it then ends without another word.
      cancel.emit(asio::cancellation_type::terminal);
    }
    done.set_value(finished);
  }
};

// Waits on this thread until `done` is ready or `limit` has passed on `clock`.
bool ready_within(const std::future<bool>& done, const Clock& clock, Clock::Duration limit) {
  const auto end = clock.mono_now() + limit;
  for (auto now = clock.mono_now(); now < end; now = clock.mono_now()) {
    if (done.wait_for(std::min<Clock::Duration>(end - now, kClockLook)) == std::future_status::ready)
      return true;
  }
  return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace

asio::awaitable<void> leave_session(StatePtr state) {
  // A cancelled step stops quietly at its next check instead of throwing out of a wait.
  co_await asio::this_coro::throw_if_cancelled(false);
  // Only the team matters: an agent switched offline still says goodbye.
  const auto presence = detail::presence_snapshot(*state);
  if (!presence) co_return;
  co_await detail::announce_offline(state, *presence, kLeaveSession);
}

void quit_flush(StatePtr state) {
  auto runtime = state->runtime;
  runtime->block_on(leave_session(std::move(state)));
}

void exit_flush(StatePtr state) {
  auto run = std::make_shared<BoundedRun>();
  auto finished = run->done.get_future();
  auto strand = asio::make_strand(state->runtime->executor());
  asio::post(strand, [run, state, strand] {
    run->limit.emplace(strand, state->clock, kExitLimit, [run] { run->settle(false); });
    asio::co_spawn(strand, leave_session(state),
                   asio::bind_cancellation_slot(
                       run->cancel.slot(),
                       asio::bind_executor(strand, [run](std::exception_ptr) { run->settle(true); })));
  });
  // The limit runs on the strand, where it can drop the step at once. The same limit is also
  // kept here, on a thread of no runtime, for when the step or other tasks block the workers (a
  // store waiting for a lock another program holds): the exit then leaves the step behind.
  const bool settled = ready_within(finished, *state->clock, kExitLimit) ||
                       finished.wait_for(kDropGrace) == std::future_status::ready;
  if (!settled || !finished.get()) log::warn(log::kRoot, "exit flush timed out");
}

}  // namespace qm::presence
