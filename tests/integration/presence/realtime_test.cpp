#include <ctime>

#include "fixture.h"
#include "state/endpoints.h"

namespace qm::presence::testing {
namespace {

constexpr const char* kRealtime = "/api/agent/realtime-token";

class RealtimeTest : public PresenceTest {
 protected:
  std::int64_t wall_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(clock->wall_now().time_since_epoch()).count();
  }
  // The service issues `token` living `secs` seconds from the local wall clock.
  void issue(const std::string& token, std::int64_t secs) {
    mock.on("GET", kRealtime,
            mock::Reply::json(200, R"({"token":")" + token + R"(","expires_at":)" +
                                       std::to_string(wall_secs() + secs) + "}"));
  }
};

TEST_F(RealtimeTest, FetchesOnceAndAnswersFromTheCacheWithARecomputedExpiry) {
  issue("rt-1", 300);
  const auto service_expiry = wall_secs() + 300;
  auto first = run(get_realtime_bootstrap(state));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->supabase_url, state::supabase_url());
  EXPECT_EQ(first->supabase_anon_key, state::supabase_anon_key());
  EXPECT_EQ(first->token, "rt-1");
  EXPECT_EQ(first->expires_at, service_expiry);
  const auto req = mock.requests(kRealtime).at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.header("Authorization"), "Bearer access-1");
  EXPECT_EQ(req.query, "");

  clock->advance(30s);
  issue("rt-2", 300);
  auto hit = run(get_realtime_bootstrap(state));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->token, "rt-1");
  EXPECT_EQ(hit->expires_at, service_expiry);
  EXPECT_EQ(mock.count(kRealtime), 1u);
  EXPECT_EQ(wire::write_compact(*hit).find(R"({"supabase_url":)"), 0u);
}

// The member's clock three hours fast: the token's hour is read on the service's clock (its Date),
// and the page, whose timers run on the member's clock, is told the expiry on that clock.
TEST_F(RealtimeTest, AFastClockKeepsTheTokensLifetime) {
  const auto service_now = std::chrono::floor<std::chrono::seconds>(clock->wall_now());
  const auto service_secs =
      std::chrono::duration_cast<std::chrono::seconds>(service_now.time_since_epoch()).count();
  const std::time_t tt = std::chrono::system_clock::to_time_t(service_now);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  auto reply =
      mock::Reply::json(200, R"({"token":"rt-1","expires_at":)" + std::to_string(service_secs + 3600) + "}");
  reply.headers.emplace_back("Date", date);
  mock.on("GET", kRealtime, reply);
  clock->set_wall(clock->wall_now() + 3h);

  auto first = run(get_realtime_bootstrap(state));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->expires_at, wall_secs() + 3600) << "the expiry on the member's clock";
  clock->advance(30min);
  auto later = run(get_realtime_bootstrap(state));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->token, "rt-1");
  EXPECT_EQ(later->expires_at, wall_secs() + 1800);
  EXPECT_EQ(mock.count(kRealtime), 1u) << "the hour-long token is not fetched again";
}

TEST_F(RealtimeTest, AnEntryWithSixtySecondsLeftIsAMiss) {
  issue("rt-1", 120);
  ASSERT_TRUE(run(get_realtime_bootstrap(state)));
  clock->advance(59s);  // 61 s left
  EXPECT_EQ(run(get_realtime_bootstrap(state))->token, "rt-1");
  clock->advance(1s);  // exactly 60 s left
  issue("rt-2", 120);
  EXPECT_EQ(run(get_realtime_bootstrap(state))->token, "rt-2");
  EXPECT_EQ(mock.count(kRealtime), 2u);
}

TEST_F(RealtimeTest, ShortLivedOrExpiredTokensAreNeverServedFromTheCache) {
  for (std::int64_t secs : {60, 0, -500}) {
    mock.clear_requests();
    issue("short", secs);
    auto r = run(get_realtime_bootstrap(state));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->expires_at, wall_secs() + secs) << "the service's value, as received";
    ASSERT_TRUE(run(get_realtime_bootstrap(state)));
    EXPECT_EQ(mock.count(kRealtime), 2u) << secs;
  }
}

TEST_F(RealtimeTest, FailuresLeaveTheCacheAsItWas) {
  mock.on("GET", kRealtime, mock::Reply::json(404, ""));
  EXPECT_EQ(run(get_realtime_bootstrap(state)).error().text(),
            "realtime_token 404 Not Found: [withheld: 0 bytes]");
  mock.on("GET", kRealtime, mock::Reply::json(599, "busy"));
  EXPECT_EQ(run(get_realtime_bootstrap(state)).error().text(),
            "realtime_token 599 <unknown status code>: [withheld: 4 bytes]");
  for (const char* body : {R"({"token":"t"})", R"({"token":"t","expires_at":"soon"})"}) {
    mock.on("GET", kRealtime, mock::Reply::json(200, body));
    EXPECT_EQ(run(get_realtime_bootstrap(state)).error().text(), "error decoding response body");
  }
  EXPECT_FALSE(state->realtime.try_lock().value()->token);

  issue("rt-1", 300);
  ASSERT_TRUE(run(get_realtime_bootstrap(state)));
  clock->advance(250s);  // 50 s left: the next call fetches
  mock.on("GET", kRealtime, mock::Reply::json(500, ""));
  EXPECT_FALSE(run(get_realtime_bootstrap(state)));
  EXPECT_EQ(state->realtime.try_lock().value()->token, "rt-1");
}

TEST_F(RealtimeTest, WithoutASessionTheTokenStepFailsAndNothingIsSent) {
  forget_token();
  EXPECT_EQ(run(get_realtime_bootstrap(state)).error().text(), "not signed in");
  EXPECT_EQ(mock.count(kRealtime), 0u);
}

TEST_F(RealtimeTest, ConcurrentCallersShareOneFetch) {
  mock.on("GET", kRealtime, [this](const mock::RecordedRequest&) {
    auto r =
        mock::Reply::json(200, R"({"token":"rt-1","expires_at":)" + std::to_string(wall_secs() + 600) + "}");
    r.delay = 50ms;
    return r;
  });
  auto a = std::async(std::launch::async, [&] { return run(get_realtime_bootstrap(state)); });
  auto b = std::async(std::launch::async, [&] { return run(get_realtime_bootstrap(state)); });
  const auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->token, "rt-1");
  EXPECT_EQ(rb->token, "rt-1");
  EXPECT_EQ(mock.count(kRealtime), 1u);
}

}  // namespace
}  // namespace qm::presence::testing
