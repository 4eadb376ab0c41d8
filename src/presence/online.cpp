#include <chrono>

#include "common/log.h"
#include "common/text.h"
#include "presence/detail/activity.h"
#include "presence/detail/beat.h"
#include "presence/detail/rules.h"
#include "presence/presence.h"
#include "state/app_state.h"
#include "state/persisted_config.h"
#include "wire/events.h"

namespace qm::presence {

namespace {

constexpr auto kManualGuard = std::chrono::seconds(15);

}  // namespace

bool apply_online_flag(state::AppState& state, bool online, SwitchedBy by) {
  {
    auto p = state.presence.lock();
    if (by == SwitchedBy::member) p->last_manual_online_change = state.clock->mono_now();
    if (p->online == online) return false;
    p->online = online;
  }
  if (auto r = state::persist_online(state, online); !r)
    log::warn(log::kHeartbeat, "apply_online_flag: persist failed", {{"e", r.error().chain()}});
  if (state.emit_to_pages)
    state.emit_to_pages(std::string(wire::kOnlineChanged.name),
                        wire::write_compact(wire::OnlineChanged{online}));
  return true;
}

asio::awaitable<void> send_presence_beat(StatePtr state) {
  const auto presence = detail::presence_snapshot(*state);
  if (!presence) co_return;
  co_await detail::one_shot_beat(
      state, *presence, detail::Sender::presence_beat,
      {"send_presence_beat: no access token", "send_presence_beat: one-shot heartbeat failed"});
}

asio::awaitable<void> ensure_online(StatePtr state) {
  if (state->presence.lock()->online) co_return;
  apply_online_flag(*state, true, SwitchedBy::member);
  detail::restart_session(*state);
  co_await send_presence_beat(state);
}

asio::awaitable<void> startup_presence_task(StatePtr state, bool online) {
  if (online)
    co_await send_presence_beat(state);
  else
    co_await ensure_online(state);
}

namespace {

// Switching off: announce the member offline and end the tracked task. Every failure is only
// logged; the switch stays off either way.
constexpr detail::OfflineStep kSwitchOff{
    detail::Sender::offline_beat,
    "manual_clear",
    {"set_online: no access token", "set_online: one-shot heartbeat failed"},
    "set_online: no device id for offline task clear",
    "set_online: offline task clear failed",
    "set_online: task clear audit failed",
};

asio::awaitable<void> go_offline(StatePtr state) {
  if (auto presence = detail::presence_snapshot(*state))
    co_await detail::announce_offline(state, *presence, kSwitchOff);
}

}  // namespace

asio::awaitable<Result<void>> set_online(StatePtr state, bool online) {
  if (!apply_online_flag(*state, online, SwitchedBy::member)) co_return Result<void>{};
  if (online) {
    detail::restart_session(*state);
    co_await send_presence_beat(state);
  } else {
    co_await go_offline(state);
  }
  co_return Result<void>{};
}

bool sync_online_silent(StatePtr state, bool online) {
  bool apply = true;
  {
    auto p = state->presence.lock();
    if (p->online != online && p->last_manual_online_change) {
      const auto since = state->clock->mono_now() - *p->last_manual_online_change;
      apply = std::chrono::duration_cast<std::chrono::seconds>(since) >= kManualGuard;
    }
  }
  if (apply) apply_online_flag(*state, online, SwitchedBy::sync);
  return state->presence.lock()->online;
}

bool is_online(StatePtr state) {
  return state->presence.lock()->online;
}

asio::awaitable<Result<void>> set_manual_status(StatePtr state, std::optional<std::string> status,
                                                std::optional<std::string> away_reason) {
  std::optional<std::string> new_status;
  if (status) {
    const auto trimmed = text::trim_white_space(*status);
    if (!trimmed.empty()) new_status = std::string(trimmed);
  }
  std::optional<std::string> new_reason;
  if (new_status == "away" && away_reason) {
    const auto cut = text::first_chars(text::trim_white_space(*away_reason), kAwayReasonChars);
    if (!cut.empty()) new_reason = std::string(cut);
  }
  {
    auto p = state->presence.lock();
    p->manual_status = std::move(new_status);
    p->away_reason = std::move(new_reason);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> force_presence_beat(StatePtr state) {
  co_await send_presence_beat(state);
  co_return Result<void>{};
}

}  // namespace qm::presence
