// The access-token cache and its refresh. The cache lock is held across the whole refresh, so
// concurrent callers queue behind one request and then find its token.
#include <algorithm>
#include <chrono>
#include <limits>

#include "api/api_client.h"
#include "audit/audit_log.h"
#include "auth/detail/session_internal.h"
#include "auth/session.h"
#include "auth/store/device_id.h"
#include "auth/store/refresh_token_store.h"
#include "common/log.h"
#include "common/runtime.h"
#include "state/app_state.h"
#include "wire/records.h"

namespace qm::auth {
namespace {

using api::RefreshError;
using Kind = api::RefreshError::Kind;

constexpr auto kRenewalMargin = std::chrono::seconds(60);
constexpr auto kConflictPause = std::chrono::seconds(1);
// A service that refuses the token it has just renewed is asked again only after a pause that
// doubles each time, up to the cap.
constexpr auto kFirstRenewalPause = std::chrono::seconds(30);
constexpr auto kLongestRenewalPause = std::chrono::minutes(10);

// Whether a different token has been stored since `token` was read (a sign-in meanwhile). A
// store that is empty or cannot be read says nothing of the kind.
bool replaced_meanwhile(const std::string& token) {
  auto now = read_refresh_token();
  return now && *now && **now != token;
}

void forget_access_token(state::AuthSession& cache) {
  cache.access_token.reset();
  cache.expires_at.reset();
}

// A rotated token replaces the stored one, which the service has just spent. One the keyring does
// not take (its disk full, its prompt open) is kept in memory to serve the next refresh, and
// storing it is tried again at every call until it lands.
void store_rotated(state::AuthSession& cache, const std::string& token) {
  if (auto written = write_refresh_token(token); !written) {
    log::warn(log::kAuth,
              "refresh: the rotated refresh token could not be stored; kept in memory and retried",
              {{"error", written.error().chain()}});
    cache.unsaved_refresh_token = token;
    return;
  }
  if (cache.unsaved_refresh_token) log::info(log::kAuth, "refresh: the rotated refresh token is stored now");
  cache.unsaved_refresh_token.reset();
}

std::chrono::seconds renewal_pause(int refused_renewals) {
  auto pause = std::chrono::duration_cast<std::chrono::seconds>(kFirstRenewalPause);
  for (int i = 0; i < refused_renewals && pause < kLongestRenewalPause; ++i) pause *= 2;
  return std::min(pause, std::chrono::duration_cast<std::chrono::seconds>(kLongestRenewalPause));
}

}  // namespace

namespace detail {

Clock::BootTime expiry_after(Clock::BootTime now, std::uint64_t seconds) {
  using Boot = Clock::BootTime;
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Boot::max() - now).count();
  if (seconds >= static_cast<std::uint64_t>(room)) return Boot::max();
  return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

namespace {

// A reply to a refresh that decides the session: a new access token, or the service's refusal
// of the refresh token (401).
using Reply = std::expected<wire::RefreshResponse, RefreshError>;

// Sends the refresh; a rotation conflict (two refreshes of one token crossing) is sent once more
// after a pause. Any outcome but a reply that decides the session fails the call and leaves the
// session as it is.
asio::awaitable<Result<Reply>> send_refresh(const std::shared_ptr<state::AppState>& state,
                                            state::AuthSession& cache, const wire::RefreshBody& body) {
  Reply reply = co_await state->api->refresh_device_token(body);
  if (co_await cancelled()) co_return fail("cancelled");

  if (!reply && reply.error().kind == Kind::RotationConflict) {
    log::warn(log::kAuth, "refresh: 409 rotation_conflict, retrying once on grace path",
              {{"body", api::withheld_body(reply.error().body)}});
    (void)state->audit->record("refresh_rotation_conflict_retried");
    co_await state->clock->sleep_for(kConflictPause);
    if (co_await cancelled()) co_return fail("cancelled");
    reply = co_await state->api->refresh_device_token(body);
    if (co_await cancelled()) co_return fail("cancelled");
    if (!reply) {
      const RefreshError& second = reply.error();
      if (second.kind == Kind::RotationConflict) {
        log::warn(log::kAuth, "refresh: 409 rotation_conflict on retry, leaving session intact",
                  {{"body", api::withheld_body(second.body)}});
        forget_access_token(cache);
        co_return fail("refresh_rotation_conflict");
      }
      if (second.kind == Kind::Other) {
        forget_access_token(cache);
        co_return fail(second.error);
      }
    }
  } else if (!reply && reply.error().kind == Kind::Other) {
    log::warn(log::kAuth, "refresh: transient error, leaving session intact",
              {{"error", reply.error().error.chain()}});
    (void)state->audit->record("refresh_transient_error");
    forget_access_token(cache);
    co_return fail(reply.error().error);
  }
  co_return std::move(reply);
}

// Caches the reply's access token and stores its rotated refresh token. The access token is good
// whether or not the rotated one reaches the store: dropping it would leave the session with a
// spent token only.
std::string take_fresh_token(Clock& clock, state::AuthSession& cache, wire::RefreshResponse fresh) {
  if (fresh.refresh_token) store_rotated(cache, *fresh.refresh_token);
  cache.expires_at = expiry_after(clock.boot_now(), fresh.expires_in);
  cache.access_token = fresh.access_token;
  return std::move(fresh.access_token);
}

}  // namespace

asio::awaitable<Result<std::string>> access_token_locked(std::shared_ptr<state::AppState> state,
                                                         state::AuthSession& cache) {
  Clock& clock = *state->clock;
  if (cache.unsaved_refresh_token) store_rotated(cache, *cache.unsaved_refresh_token);
  if (cache.access_token && cache.expires_at && clock.boot_now() + kRenewalMargin < *cache.expires_at) {
    co_return *cache.access_token;
  }

  // A sign-in may store a new session while a refresh is on the wire (it never waits for this
  // lock). The outcome of the old token must then neither overwrite nor wipe the new one: the
  // refresh starts over, once, with the token now stored.
  for (int pass = 0;; ++pass) {
    auto stored = read_refresh_token();
    // A rotated token the keyring did not take is newer than whatever it holds.
    const std::optional<std::string> unsaved = cache.unsaved_refresh_token;
    if (!stored && !unsaved) {
      // A store that cannot be read now (its unlock prompt is open) leaves a cached token that
      // has not expired yet usable until it does.
      if (pass == 0 && cache.access_token && cache.expires_at && clock.boot_now() < *cache.expires_at)
        co_return *cache.access_token;
      co_return fail(stored.error());
    }
    if (!unsaved && !*stored) co_return fail("not signed in");
    CO_TRY_LET(device_id, get_or_create_device_id());

    const wire::RefreshBody body{unsaved ? *unsaved : **stored, device_id};
    CO_TRY_LET(reply, co_await send_refresh(state, cache, body));
    const bool changes_store = !reply || reply->refresh_token.has_value();
    if (changes_store && stored && *stored && replaced_meanwhile(**stored)) {
      // The new session's token is the one to use; a rotated one of the old session is void.
      cache.unsaved_refresh_token.reset();
      if (pass == 0) continue;
      forget_access_token(cache);
      co_return fail("refresh_rotation_conflict");
    }

    if (!reply) {
      cache.unsaved_refresh_token.reset();
      co_return fail(wipe_session_on_unauthorized(state, cache, reply.error().body));
    }
    co_return take_fresh_token(clock, cache, std::move(*reply));
  }
}

}  // namespace detail

asio::awaitable<Result<std::string>> valid_access_token(StatePtr state) {
  auto cache = co_await state->auth.lock();
  co_return co_await detail::access_token_locked(state, *cache);
}

namespace {

asio::awaitable<Result<std::string>> renew_refused(std::weak_ptr<state::AppState> weak,
                                                   std::string rejected) {
  auto state = weak.lock();
  if (!state) co_return fail("not signed in");
  auto cache = co_await state->auth.lock();
  // Another call may have renewed it already; its token is then used as it is.
  if (cache->access_token != rejected) co_return co_await detail::access_token_locked(state, *cache);

  const auto now = state->clock->boot_now();
  if (cache->renewed_after_refusal == rejected) {
    // The token renewed for the last refusal was refused too: the service refuses bearer tokens
    // as such, and a new one each call would not change that.
    if (cache->last_renewal && now < *cache->last_renewal + renewal_pause(cache->refused_renewals))
      co_return fail("the service refused the renewed access token");
    ++cache->refused_renewals;
  } else {
    cache->refused_renewals = 0;
  }
  log::warn(log::kAuth, "valid_access_token: the service refused the cached token, refreshing");
  forget_access_token(*cache);
  auto renewed = co_await detail::access_token_locked(state, *cache);
  if (renewed) {
    cache->renewed_after_refusal = *renewed;
    cache->last_renewal = now;
  }
  co_return renewed;
}

}  // namespace

void renew_refused_tokens(const StatePtr& state) {
  // The client belongs to the state: a strong reference here would keep both alive for ever.
  state->api->renew_refused_tokens([weak = std::weak_ptr(state)](std::string rejected) {
    return renew_refused(weak, std::move(rejected));
  });
}

}  // namespace qm::auth
