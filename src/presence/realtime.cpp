#include <algorithm>
#include <chrono>

#include "api/api_client.h"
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
  CO_TRY_LET(reply, co_await state->api->realtime_token(token));

  std::int64_t left = 0;
  if (__builtin_sub_overflow(reply.expires_at, unix_seconds(state->clock->wall_now()), &left))
    left = reply.expires_at < 0 ? kMinLifetimeSeconds : kMaxLifetimeSeconds;
  const auto lifetime = std::clamp(left, kMinLifetimeSeconds, kMaxLifetimeSeconds);
  cache->token = reply.token;
  cache->expires = now + std::chrono::seconds(lifetime);
  answer.token = std::move(reply.token);
  answer.expires_at = reply.expires_at;
  co_return answer;
}

}  // namespace qm::presence
