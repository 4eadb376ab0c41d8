// Ending the local session: the member's sign-out and the wipe after the service rejected the
// refresh token. Neither tells the service anything.
#include "api/api_client.h"
#include "audit/audit_log.h"
#include "auth/detail/session_internal.h"
#include "auth/session.h"
#include "auth/store/refresh_token_store.h"
#include "common/log.h"
#include "common/runtime.h"
#include "state/app_state.h"
#include "state/persisted_config.h"

namespace qm::auth {
namespace {

void tell_signed_out(const StatePtr& state) {
  if (state->session_changed) state->session_changed(state::SessionChange::signed_out);
}

void forget_team(state::AppState& state) {
  auto presence = state.presence.lock();
  presence->team_id.reset();
  presence->manual_status.reset();
}

asio::awaitable<void> forget_realtime_token_when_free(StatePtr state) {
  auto cache = co_await state->realtime.lock();
  cache->token.reset();
  cache->expires.reset();
}

}  // namespace

namespace detail {

void forget_realtime_token(const StatePtr& state) {
  if (auto cache = state->realtime.try_lock()) {
    (*cache)->token.reset();
    (*cache)->expires.reset();
    return;
  }
  state->runtime->spawn(forget_realtime_token_when_free(state));
}

}  // namespace detail

Error wipe_session_on_unauthorized(const StatePtr& state, state::AuthSession& cache, std::string_view body) {
  log::warn(log::kAuth, "refresh: definitive 401 from server, wiping local session",
            {{"body", api::withheld_body(body)}});
  // The settings name the session's team: they go only with the token. A token the keyring would
  // not remove keeps them, so the next start finds the session whole, is refused again and wipes
  // it then.
  if (auto removed = delete_refresh_token(); !removed)
    log::warn(log::kAuth, "refresh: the rejected refresh token could not be removed; the settings stay",
              {{"error", removed.error().chain()}});
  else
    (void)state::delete_persisted_config(*state);
  forget_team(*state);
  cache.access_token.reset();
  cache.expires_at.reset();
  cache.unsaved_refresh_token.reset();
  detail::forget_realtime_token(state);
  tell_signed_out(state);
  (void)state->audit->record("refresh_unauthorized_signed_out");
  return Error("session_expired");
}

asio::awaitable<Result<void>> sign_out(StatePtr state) {
  {
    // Held from the first deletion on, so a refresh that is on the wire cannot store a rotated
    // token after the stored one is gone and bring the session back.
    auto cache = co_await state->auth.lock();
    CO_TRY(delete_refresh_token());
    CO_TRY(state::delete_persisted_config(*state));
    forget_team(*state);
    cache->access_token.reset();
    cache->expires_at.reset();
    cache->unsaved_refresh_token.reset();
  }
  detail::forget_realtime_token(state);
  (void)state->audit->record("sign_out");
  tell_signed_out(state);
  co_return Result<void>{};
}

void menu_sign_out(StatePtr state) {
  auto runtime = state->runtime;
  auto done = runtime->block_on(sign_out(std::move(state)));
  if (done && !*done) log::warn(log::kRoot, "menu sign_out wipe failed", {{"e", done->error().chain()}});
}

}  // namespace qm::auth
