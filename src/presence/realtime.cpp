#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "api/api_client.h"
#include "api/service_reply.h"
#include "auth/session.h"
#include "presence/presence.h"
#include "state/app_state.h"
#include "state/endpoints.h"
#include "wire/records.h"

namespace qm::presence {

namespace {

using namespace std::chrono_literals;

// A cached token is handed out only while more than this much of it is left.
constexpr auto kMinLeft = 60s;
constexpr std::int64_t kMinLifetimeSeconds = 60;
// Far beyond any real token, and small enough that the monotonic clock cannot overflow.
constexpr std::int64_t kMaxLifetimeSeconds = std::int64_t{100} * 365 * 24 * 3600;
// How far the local clock may stand from the service's before an expiry is moved onto it.
constexpr std::int64_t kClockTolerance = 5;

std::int64_t unix_seconds(Clock::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

asio::awaitable<Result<wire::RealtimeBootstrap>> get_realtime_bootstrap(StatePtr state) {
  wire::RealtimeBootstrap answer;
  answer.supabase_url = state::supabase_url();
  // The page sends the realtime token there.
  CO_TRY(api::check_secure_url(answer.supabase_url));
  answer.supabase_anon_key = state::supabase_anon_key();

  // Held until the answer, so concurrent callers share one fetch.
  auto cache = co_await state->realtime.lock();
  const auto now = state->clock->boot_now();
  if (cache->token && cache->expires && *cache->expires > now + kMinLeft) {
    const auto left = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(*cache->expires - now).count());
    answer.token = *cache->token;
    answer.expires_at = unix_seconds(state->clock->wall_now()) + left;
    co_return answer;
  }

  CO_TRY_LET(token, co_await auth::valid_access_token(state));
  CO_TRY_LET(reply, co_await api::realtime_token_reply(*state->api, token));

  // The expiry is the service's time: read against its Date, not against a local clock that may
  // be hours off, and handed to the page in the local clock its timers run on.
  const auto local_now = unix_seconds(state->clock->wall_now());
  const auto service_now = reply.date ? unix_seconds(*reply.date) : local_now;
  std::int64_t left = 0;
  if (__builtin_sub_overflow(reply.token.expires_at, service_now, &left))
    left = reply.token.expires_at < 0 ? kMinLifetimeSeconds : kMaxLifetimeSeconds;
  const auto lifetime = std::clamp(left, kMinLifetimeSeconds, kMaxLifetimeSeconds);
  cache->token = reply.token.token;
  cache->expires = now + std::chrono::seconds(lifetime);
  answer.token = std::move(reply.token.token);
  answer.expires_at = reply.token.expires_at;
  // Within the Date's one-second steps and the request's own time the clocks agree, and the page
  // gets the service's value as it came.
  if (std::abs(local_now - service_now) > kClockTolerance)
    answer.expires_at = local_now + std::clamp(left, -kMaxLifetimeSeconds, kMaxLifetimeSeconds);
  co_return answer;
}

}  // namespace qm::presence
