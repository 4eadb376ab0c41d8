#include <gmock/gmock.h>

#include <future>

#include "presence/presence.h"
#include "wire/records.h"

#include "session_fixture.h"

namespace qm::test {
namespace {

using auth::valid_access_token;
using std::chrono::seconds;

class TokenTest : public SessionTest {};

TEST_F(TokenTest, RefreshesOnceThenServesTheCacheUntilTheMargin) {
  sign_in_locally("rt-1");
  mock_.on("POST", "/api/auth/device/refresh", mock::Reply::json(200, refresh_reply("at-1", 3600, "rt-2")));

  auto token = run(valid_access_token(state_));
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ(*token, "at-1");
  auto sent = mock_.requests("/api/auth/device/refresh");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"refresh_token":"rt-1","device_id":")" + device_id_ + R"("})");
  EXPECT_FALSE(sent[0].header("Authorization"));
  EXPECT_EQ(stored_token(), "rt-2");  // the rotated token replaced the old one

  // Valid while more than 60 s remain: no request, nothing written.
  clock_->advance(seconds(3539));
  EXPECT_EQ(run(valid_access_token(state_)).value(), "at-1");
  EXPECT_EQ(mock_.count("/api/auth/device/refresh"), 1u);

  // Inside the margin: the next call refreshes, with the rotated token.
  clock_->advance(seconds(1));
  mock_.on("POST", "/api/auth/device/refresh",
           mock::Reply::json(200, refresh_reply("at-2", 3600, std::nullopt)));
  EXPECT_EQ(run(valid_access_token(state_)).value(), "at-2");
  sent = mock_.requests("/api/auth/device/refresh");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1].body.find(R"("refresh_token":"rt-2")"), std::string::npos);
  EXPECT_EQ(stored_token(), "rt-2");  // a reply without a rotated token keeps the stored one
  expect_no_secret({"rt-1", "rt-2", "at-1", "at-2"});
}

TEST_F(TokenTest, ShortLivedTokenIsReturnedOnceAndRefreshedEveryTime) {
  sign_in_locally();
  mock_.on("POST", "/api/auth/device/refresh",
           mock::Reply::json(200, refresh_reply("at-short", 60, std::nullopt)));
  EXPECT_EQ(run(valid_access_token(state_)).value(), "at-short");
  EXPECT_EQ(run(valid_access_token(state_)).value(), "at-short");
  EXPECT_EQ(mock_.count("/api/auth/device/refresh"), 2u);
}

TEST_F(TokenTest, ConcurrentCallersShareOneRefresh) {
  sign_in_locally();
  auto reply = mock::Reply::json(200, refresh_reply("at-shared", 3600, "rt-2"));
  reply.delay = std::chrono::milliseconds(150);
  mock_.on("POST", "/api/auth/device/refresh", reply);

  std::vector<std::future<Result<std::string>>> callers;
  for (int i = 0; i < 6; ++i) {
    callers.push_back(std::async(std::launch::async, [this] { return run(valid_access_token(state_)); }));
  }
  for (auto& caller : callers) EXPECT_EQ(caller.get().value(), "at-shared");
  EXPECT_EQ(mock_.count("/api/auth/device/refresh"), 1u);
}

// Lifetimes run on while the machine sleeps: after a suspend longer than its life, the token
// that the monotonic clock would still count as fresh is refreshed.
TEST_F(TokenTest, ASuspendPastTheLifetimeMakesTheTokenDue) {
  sign_in_locally();
  mock_.once("POST", "/api/auth/device/refresh",
             mock::Reply::json(200, refresh_reply("at-1", 3600, std::nullopt)));
  mock_.on("POST", "/api/auth/device/refresh",
           mock::Reply::json(200, refresh_reply("at-2", 3600, std::nullopt)));
  EXPECT_EQ(run(valid_access_token(state_)).value(), "at-1");
  clock_->suspend(std::chrono::minutes(58));
  EXPECT_EQ(run(valid_access_token(state_)).value(), "at-1");
  clock_->suspend(std::chrono::minutes(2));
  EXPECT_EQ(run(valid_access_token(state_)).value(), "at-2");
  EXPECT_EQ(mock_.count("/api/auth/device/refresh"), 2u);
}

// The service refuses a token the agent still counts as valid (a suspend, a revocation): the
// call drops it, refreshes once and is sent once more; whatever fails after that is its failure.
TEST_F(TokenTest, ARefusedCachedTokenIsRefreshedOnceAndTheCallSentAgain) {
  struct Case {
    const char* name;
    mock::Reply refresh;
    int status_for_new_token;
    const char* failure;  // none: the call succeeds
    std::size_t heartbeats;
  };
  const Case cases[] = {
      {"new token accepted", mock::Reply::json(200, refresh_reply("at-new", 3600, std::nullopt)), 200,
       nullptr, 2},
      {"new token refused too", mock::Reply::json(200, refresh_reply("at-new", 3600, std::nullopt)), 401,
       "HTTP status client error (401 Unauthorized) for url (", 2},
      {"refresh rejected", mock::Reply::json(401, "revoked"), 200, "session_expired", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(auth::delete_refresh_token());
    sign_in_locally("rt-1", "team-1");
    {
      auto cache = locked(state_->auth);
      cache->access_token = "at-live";
      cache->expires_at = clock_->boot_now() + std::chrono::hours(1);
    }
    mock_.clear_requests();
    mock_.on("POST", "/api/auth/device/refresh", c.refresh);
    mock_.on("POST", "/api/agent/heartbeat", [&c](const mock::RecordedRequest& r) {
      return mock::Reply::json(r.header("Authorization") == "Bearer at-live" ? 401 : c.status_for_new_token,
                               "{}");
    });

    auto beat = run(presence::heartbeat_once(state_));
    if (c.failure) {
      ASSERT_FALSE(beat);
      EXPECT_TRUE(beat.error().text().starts_with(c.failure)) << beat.error().text();
    } else {
      EXPECT_TRUE(beat) << beat.error().text();
    }
    const auto requests = mock_.requests();
    ASSERT_EQ(requests.size(), c.heartbeats + 1);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer at-live");
    EXPECT_EQ(requests[1].path, "/api/auth/device/refresh");
    if (c.heartbeats == 2) {
      EXPECT_EQ(requests[2].header("Authorization"), "Bearer at-new");
    }
  }
  EXPECT_EQ(sink_->count("valid_access_token: the service refused the cached token, refreshing"), 3u);
  EXPECT_EQ(stored_token(), std::nullopt);  // the last case's rejected refresh wiped the session
}

// Once renewed, the new token serves later calls, and a call still holding the refused one gets
// it without another refresh.
TEST_F(TokenTest, ARenewedTokenServesCallsThatStillHeldTheRefusedOne) {
  sign_in_locally("rt-1", "team-1");
  {
    auto cache = locked(state_->auth);
    cache->access_token = "at-live";
    cache->expires_at = clock_->boot_now() + std::chrono::hours(1);
  }
  mock_.on("POST", "/api/auth/device/refresh",
           mock::Reply::json(200, refresh_reply("at-new", 3600, std::nullopt)));
  mock_.on("POST", "/api/agent/heartbeat", [](const mock::RecordedRequest& r) {
    return mock::Reply::json(r.header("Authorization") == "Bearer at-live" ? 401 : 200, "{}");
  });
  mock_.on("POST", "/api/tasks/clear", [](const mock::RecordedRequest& r) {
    return mock::Reply::json(r.header("Authorization") == "Bearer at-live" ? 401 : 200, "{}");
  });
  // The final offline step takes its token once, for the heartbeat and the clear alike.
  presence::quit_flush(state_);
  const auto requests = mock_.requests();
  std::vector<std::string> seen;
  for (const auto& r : requests) seen.push_back(r.path + " " + r.header("Authorization").value_or("-"));
  EXPECT_EQ(seen,
            (std::vector<std::string>{"/api/agent/heartbeat Bearer at-live", "/api/auth/device/refresh -",
                                      "/api/agent/heartbeat Bearer at-new", "/api/tasks/clear Bearer at-live",
                                      "/api/tasks/clear Bearer at-new"}));
  EXPECT_EQ(audit_events(), std::vector<std::string>{"task_cleared"});
  EXPECT_EQ(run(valid_access_token(state_)).value(), "at-new");
  EXPECT_EQ(mock_.count("/api/auth/device/refresh"), 1u);
}

// A service that refuses every bearer token while its refresh succeeds: the first refusal renews
// at once, as above; a renewed token refused again is renewed only after a pause that doubles,
// so ten minutes of heartbeats (one each 20 s) ask for a handful of tokens, not thirty.
TEST_F(TokenTest, AServiceRefusingEveryBearerTokenIsAskedForNewOnesLessAndLessOften) {
  sign_in_locally("rt-1", "team-1");
  std::atomic<int> issued{0};
  mock_.on("POST", "/api/auth/device/refresh", [&](const mock::RecordedRequest&) {
    return mock::Reply::json(200, refresh_reply("at-" + std::to_string(++issued), 3600, std::nullopt));
  });
  mock_.on("POST", "/api/agent/heartbeat", mock::Reply::json(401, "{}"));
  ASSERT_TRUE(run(valid_access_token(state_)));  // the session's first token
  for (int beat = 0; beat < 30; ++beat) {
    EXPECT_FALSE(run(presence::heartbeat_once(state_)));
    clock_->advance(seconds(20));
  }
  // Renewals at 0, 40, 100, 220 and 460 s after the first refusal, besides the first token.
  EXPECT_EQ(mock_.count("/api/auth/device/refresh"), 6u);
}

TEST_F(TokenTest, NoStoredTokenFailsWithoutARequest) {
  auto token = run(valid_access_token(state_));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().text(), "not signed in");
  EXPECT_EQ(mock_.requests().size(), 0u);
}

TEST_F(TokenTest, RotationConflictIsRetriedOnceAfterAPause) {
  sign_in_locally("rt-1");
  mock_.once("POST", "/api/auth/device/refresh",
             mock::Reply::json(409, R"({"error":{"code":"rotation_conflict","message":"x"}})"));
  mock_.on("POST", "/api/auth/device/refresh",
           mock::Reply::json(200, refresh_reply("at-after", 3600, "rt-3")));

  auto pending = std::async(std::launch::async, [this] { return run(valid_access_token(state_)); });
  await_sleepers(1);  // the one-second pause, on the clock
  EXPECT_EQ(mock_.count("/api/auth/device/refresh"), 1u);
  clock_->advance(seconds(1));
  EXPECT_EQ(pending.get().value(), "at-after");

  const auto sent = mock_.requests("/api/auth/device/refresh");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, sent[1].body);  // the same token and device id, not read again
  EXPECT_EQ(stored_token(), "rt-3");
  EXPECT_EQ(sink_->count("refresh: 409 rotation_conflict, retrying once on grace path"), 1u);
  EXPECT_EQ(audit_count("refresh_rotation_conflict_retried"), 1u);
}

TEST_F(TokenTest, SecondRotationConflictLeavesTheSessionIntact) {
  sign_in_locally("rt-1");
  mock_.on("POST", "/api/auth/device/refresh",
           mock::Reply::json(409, R"({"error":{"code":"rotation_conflict"}})"));
  auto pending = std::async(std::launch::async, [this] { return run(valid_access_token(state_)); });
  await_sleepers(1);
  clock_->advance(seconds(1));
  auto token = pending.get();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().text(), "refresh_rotation_conflict");
  EXPECT_EQ(sink_->warnings(),
            (std::vector<std::string>{"refresh: 409 rotation_conflict, retrying once on grace path",
                                      "refresh: 409 rotation_conflict on retry, leaving session intact"}));
  EXPECT_EQ(audit_events(), std::vector<std::string>{"refresh_rotation_conflict_retried"});
  EXPECT_EQ(stored_token(), "rt-1");
  EXPECT_EQ(team_id(), "team-1");
  EXPECT_TRUE(run(auth::is_signed_in(state_)).value());
}

TEST_F(TokenTest, RejectionWipesTheSessionAndLaterCallsAreSignedOut) {
  sign_in_locally("rt-1");
  state_->presence.lock()->manual_status = "away";
  state_->presence.lock()->away_reason = "lunch";
  mock_.on("POST", "/api/auth/device/refresh", mock::Reply::json(401, R"({"error":{"code":"revoked"}})"));

  auto token = run(valid_access_token(state_));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().text(), "session_expired");
  EXPECT_EQ(stored_token(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(state::persisted_config_path(data_dir_)));
  {
    auto presence = state_->presence.lock();
    EXPECT_FALSE(presence->team_id);
    EXPECT_FALSE(presence->manual_status);
    EXPECT_EQ(presence->away_reason, "lunch");  // untouched
  }
  EXPECT_EQ(signed_out_, 1);  // the app hides the widget
  EXPECT_EQ(audit_events(), std::vector<std::string>{"refresh_unauthorized_signed_out"});
  EXPECT_EQ(sink_->count("refresh: definitive 401 from server, wiping local session"), 1u);

  auto later = run(valid_access_token(state_));
  EXPECT_EQ(later.error().text(), "not signed in");
  EXPECT_EQ(mock_.count("/api/auth/device/refresh"), 1u);
  EXPECT_FALSE(run(auth::is_signed_in(state_)).value());
}

TEST_F(TokenTest, RejectionOnTheRetryWipesLikeAFirstRejection) {
  sign_in_locally();
  mock_.once("POST", "/api/auth/device/refresh",
             mock::Reply::json(409, R"({"error":{"code":"rotation_conflict"}})"));
  mock_.on("POST", "/api/auth/device/refresh", mock::Reply::json(401, "gone"));
  auto pending = std::async(std::launch::async, [this] { return run(valid_access_token(state_)); });
  await_sleepers(1);
  clock_->advance(seconds(1));
  EXPECT_EQ(pending.get().error().text(), "session_expired");
  EXPECT_EQ(stored_token(), std::nullopt);
  EXPECT_EQ(audit_events(), (std::vector<std::string>{"refresh_rotation_conflict_retried",
                                                      "refresh_unauthorized_signed_out"}));
}

TEST_F(TokenTest, TransientFailureEmptiesTheCacheAndKeepsTheSession) {
  sign_in_locally();
  mock_.once("POST", "/api/auth/device/refresh",
             mock::Reply::json(200, refresh_reply("at-1", 60, std::nullopt)));
  EXPECT_EQ(run(valid_access_token(state_)).value(), "at-1");
  mock_.on("POST", "/api/auth/device/refresh", mock::Reply::text(500, "boom"));

  auto token = run(valid_access_token(state_));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().text(), "refresh 500 Internal Server Error: [withheld: 4 bytes]");
  EXPECT_EQ(sink_->count("refresh: transient error, leaving session intact"), 1u);
  EXPECT_EQ(audit_events(), std::vector<std::string>{"refresh_transient_error"});
  EXPECT_FALSE(locked(state_->auth)->access_token);
  EXPECT_TRUE(run(auth::is_signed_in(state_)).value());
}

// A refusal may still carry a session (a proxy's cached reply, a service fault): what the member
// sees and what the log keeps say how large the body was and its error code, never what it held.
TEST_F(TokenTest, RefusedRefreshBodiesReachNeitherTheLogNorTheError) {
  const std::string leak =
      R"({"error":{"code":"rotation_conflict"},"session":{"r":"rt-LEAK-1","a":"LEAK-2"}})";
  const std::string odd = R"({"error":{"code":"x y"},"session":"LEAK-3 rt-LEAK-4"})";
  struct Case {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {500, odd, "refresh 500 Internal Server Error: [withheld: 53 bytes]"},
      {409, odd, "refresh 409 (unexpected code): [withheld: 53 bytes]"},
      {409, leak, "refresh_rotation_conflict"},
      {401, leak, "session_expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    sign_in_locally();
    mock_.on("POST", "/api/auth/device/refresh", mock::Reply::json(c.status, c.body));
    auto pending = std::async(std::launch::async, [&] { return run(valid_access_token(state_)); });
    if (c.error == "refresh_rotation_conflict") {  // tried again after a pause
      await_sleepers(1);
      clock_->advance(seconds(1));
    }
    auto token = pending.get();
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().text(), c.error);
    EXPECT_EQ(token.error().chain().find("LEAK"), std::string::npos) << token.error().chain();
  }
  expect_no_secret({"LEAK"});
  EXPECT_EQ(sink_->count("refresh: 409 rotation_conflict, retrying once on grace path"), 1u);
  for (const auto& line : sink_->lines()) {
    if (line.message.starts_with("refresh: 409") || line.message.starts_with("refresh: definitive")) {
      EXPECT_THAT(line.text(),
                  ::testing::HasSubstr("body=[withheld: 79 bytes, error code rotation_conflict]"));
    }
  }
}

TEST_F(TokenTest, SignOutDuringARefreshOnTheWireStaysSignedOut) {
  sign_in_locally("rt-1");
  auto reply = mock::Reply::json(200, refresh_reply("at-1", 3600, "rt-rotated"));
  reply.delay = std::chrono::milliseconds(200);
  mock_.on("POST", "/api/auth/device/refresh", reply);

  auto refreshing = std::async(std::launch::async, [this] { return run(valid_access_token(state_)); });
  ASSERT_TRUE(mock_.wait_for("/api/auth/device/refresh"));
  auto signing_out = std::async(std::launch::async, [this] { return run(auth::sign_out(state_)); });
  EXPECT_TRUE(refreshing.get());
  ASSERT_TRUE(signing_out.get());

  EXPECT_EQ(stored_token(), std::nullopt);  // the rotated token did not bring the session back
  EXPECT_FALSE(team_id());
  EXPECT_FALSE(locked(state_->auth)->access_token);
  EXPECT_EQ(run(valid_access_token(state_)).error().text(), "not signed in");
}

// A sign-in that lands while a refresh of the previous session is on the wire keeps its own
// stored token: the old refresh's outcome neither overwrites nor wipes it.
TEST_F(TokenTest, SignInDuringARefreshKeepsTheNewSession) {
  for (auto old_outcome : {mock::Reply::json(200, refresh_reply("at-old", 3600, "rt-old-rotated")),
                           mock::Reply::json(401, "revoked")}) {
    ASSERT_TRUE(auth::delete_refresh_token());
    sign_in_locally("rt-1", "team-1");
    locked(state_->auth)->access_token.reset();  // the previous round's token
    mock_.clear_requests();
    // The old session's reply is held back until the sign-in has stored the new session.
    std::promise<void> signed_in;
    std::shared_future<void> gate = signed_in.get_future().share();
    mock_.on("POST", "/api/auth/device/refresh", [old_outcome, gate](const mock::RecordedRequest& r) {
      if (r.body.find(R"("refresh_token":"rt-1")") != std::string::npos) {
        gate.wait_for(std::chrono::seconds(10));
        return old_outcome;
      }
      return mock::Reply::json(200, SessionTest::refresh_reply("at-new", 3600, "rt-new-rotated"));
    });
    mock_.on("POST", "/api/auth/device/login", mock::Reply::json(200, login_reply("rt-login")));

    auto refreshing = std::async(std::launch::async, [this] { return run(valid_access_token(state_)); });
    ASSERT_TRUE(mock_.wait_for("/api/auth/device/refresh"));
    ASSERT_TRUE(run(auth::sign_in_with_password(state_, wire::LoginArgs{"a@b.c", "pw", "Desktop agent"})));
    signed_in.set_value();

    auto token = refreshing.get();
    ASSERT_TRUE(token) << token.error().text();
    EXPECT_EQ(*token, "at-new");  // refreshed again with the new session's token
    const auto sent = mock_.requests("/api/auth/device/refresh");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[1].body.find(R"("refresh_token":"rt-login")"), std::string::npos);
    EXPECT_EQ(stored_token(), "rt-new-rotated");
    EXPECT_EQ(team_id(), "team-9");
    EXPECT_EQ(audit_count("refresh_unauthorized_signed_out"), 0u);
  }
}

}  // namespace
}  // namespace qm::test
