#include <fmt/chrono.h>

#include "common/product.h"
#include "fixture.h"

namespace qm::presence::testing {
namespace {

class HeartbeatTest : public PresenceTest {
 protected:
  void start_loop() {
    runtime->spawn(heartbeat_loop(state));
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  }
  // Moves to the next tick and waits until the loop sleeps again (or is in its retry pause).
  void next_tick(std::chrono::seconds step = 20s) {
    clock->advance(step);
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  }
  bool connected() { return state->presence.lock()->connected; }
  json beat(std::size_t i) { return json::parse(bodies(kBeat).at(i)); }
};

TEST_F(HeartbeatTest, LoopBeatIsSentAtOnceWithTheLoopValues) {
  start_loop();
  ASSERT_EQ(mock.count(kBeat), 1u);
  const auto req = mock.requests(kBeat).at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.header("Authorization"), "Bearer access-1");
  EXPECT_EQ(req.body,
            R"({"team_id":"team-1","idle_seconds":5,"session_active_seconds":20,"session_idle_seconds":0,)"
            R"("interval_active_seconds":20,"interval_idle_seconds":0,"window_category":"ide",)"
            R"("connection_state":"connected","client_version":")" +
                std::string(product::kPackageVersion) + R"("})");
  EXPECT_EQ(audit_events(), std::vector<std::string>{"heartbeat_sent"});

  next_tick();
  ASSERT_EQ(mock.count(kBeat), 2u);
  EXPECT_EQ(beat(1)["session_active_seconds"], 40);
  const auto c = counters();
  EXPECT_EQ(c.today_active_seconds, 40u);
  EXPECT_EQ(c.task_active_seconds, 0u) << "no task: the task counters stay";
}

TEST_F(HeartbeatTest, ManualStatusAndAwayReasonTravelOnlyUnderExactAway) {
  struct Case {
    std::optional<std::string> status, reason;
    std::string tail;  // after the version
  };
  const std::vector<Case> cases = {
      {"away", "lunch", R"(","manual_status":"away","away_reason":"lunch"})"},
      {"Away", "lunch", R"(","manual_status":"Away"})"},
      {"focus", std::nullopt, R"(","manual_status":"focus"})"},
      {std::nullopt, "lunch", R"("})"},
  };
  for (const auto& c : cases) {
    mock.clear_requests();
    {
      auto p = state->presence.lock();
      p->manual_status = c.status;
      p->away_reason = c.reason;
    }
    ASSERT_TRUE(run(heartbeat_once(state)));
    const auto body = bodies(kBeat).at(0);
    EXPECT_TRUE(body.ends_with(R"("client_version":")" + std::string(product::kPackageVersion) + c.tail))
        << body;
  }
}

TEST_F(HeartbeatTest, IdleUpToFiftyNineSecondsCountsAsActive) {
  struct Case {
    long long idle_ms;
    bool fails;
    std::uint32_t idle_seconds;
    bool active;
  };
  for (const auto& c :
       {Case{59999, false, 59, true}, Case{60000, false, 60, false}, Case{0, true, 0, true}}) {
    mock.clear_requests();
    state->activity.lock()->session_active_seconds = 0;
    state->activity.lock()->session_idle_seconds = 0;
    probes->idle_ms = c.idle_ms;
    probes->idle_fails = c.fails;
    ASSERT_TRUE(run(heartbeat_once(state)));
    const auto b = beat(0);
    EXPECT_EQ(b["idle_seconds"], c.idle_seconds);
    EXPECT_EQ(b["interval_active_seconds"], c.active ? 20 : 0) << c.idle_ms;
    EXPECT_EQ(b["interval_idle_seconds"], c.active ? 0 : 20) << c.idle_ms;
    EXPECT_EQ(b["session_active_seconds"], c.active ? 20 : 0);
    EXPECT_EQ(b["session_idle_seconds"], c.active ? 0 : 20);
  }
}

TEST_F(HeartbeatTest, CountersAdvanceWithTheTaskAndSaturate) {
  {
    auto a = state->activity.lock();
    a->session_active_seconds = 4294967290u;
    a->today_active_seconds = 4294967290u;
    a->task_active_seconds = 100;
    a->task_present = true;
  }
  ASSERT_TRUE(run(heartbeat_once(state)));
  ASSERT_TRUE(run(heartbeat_once(state)));
  const auto c = counters();
  EXPECT_EQ(c.session_active_seconds, 4294967295u);
  EXPECT_EQ(c.today_active_seconds, 4294967295u);
  EXPECT_EQ(c.task_active_seconds, 140u);
  EXPECT_EQ(beat(1)["session_active_seconds"], 4294967295u);

  probes->idle_ms = 120000;
  ASSERT_TRUE(run(heartbeat_once(state)));
  EXPECT_EQ(counters().task_idle_seconds, 20u);
  EXPECT_EQ(counters().today_idle_seconds, 20u);
}

TEST_F(HeartbeatTest, NothingIsSentWithoutTeamOrWithTheSwitchOff) {
  unpair();
  EXPECT_TRUE(run(heartbeat_once(state)));
  state->presence.lock()->team_id = kTeam;
  set_online_flag(false);
  EXPECT_TRUE(run(heartbeat_once(state)));
  EXPECT_EQ(mock.count(kBeat), 0u);
  EXPECT_EQ(counters().session_active_seconds, 0u);
}

TEST_F(HeartbeatTest, WakeGapsOfSixtyOneSecondsAreRecordedEvenWhenSignedOut) {
  unpair();
  state->presence.lock()->connected = false;
  start_loop();
  EXPECT_TRUE(connected()) << "an attempt without a team succeeds";
  EXPECT_TRUE(audit_events().empty()) << "the first tick has no gap";

  clock->set_wall(clock->wall_now() + 40900ms);  // 60.9 s on the wall clock
  next_tick();
  EXPECT_TRUE(audit_events().empty());

  clock->set_wall(clock->wall_now() + 41s);  // 61 s
  next_tick();
  EXPECT_EQ(audit_events(), std::vector<std::string>{"resume_after_gap:61s"});
  const auto info = logs()->find("resume_after_gap: likely woke from sleep");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->level, log::Level::Info);
  EXPECT_EQ(info->target, "quillmarsh_agent_lib::heartbeat");
  EXPECT_EQ(info->fields, (std::vector<std::pair<std::string, std::string>>{{"gap_secs", "61"}}));

  clock->set_wall(clock->wall_now() - 1h);  // set back: no event, measured from the new time
  next_tick();
  clock->set_wall(clock->wall_now() + 45s);
  next_tick();
  EXPECT_EQ(audit_events(), (std::vector<std::string>{"resume_after_gap:61s", "resume_after_gap:65s"}));
  EXPECT_EQ(mock.count(kBeat), 0u);
}

TEST_F(HeartbeatTest, SwitchedOffSendsNothingButStillNoticesGaps) {
  set_online_flag(false);
  state->presence.lock()->connected = false;
  start_loop();
  clock->set_wall(clock->wall_now() + 100s);
  next_tick();
  EXPECT_EQ(mock.count(kBeat), 0u);
  EXPECT_FALSE(connected());
  EXPECT_EQ(audit_events(), std::vector<std::string>{"resume_after_gap:120s"});
}

TEST_F(HeartbeatTest, LateTicksAreNotBursted) {
  start_loop();
  next_tick(65s);  // three periods late: one tick, not three
  EXPECT_EQ(mock.count(kBeat), 2u);
  clock->advance(19s);
  EXPECT_EQ(mock.count(kBeat), 2u);
  next_tick(1s);  // a full period after the late tick
  EXPECT_EQ(mock.count(kBeat), 3u);
}

TEST_F(HeartbeatTest, ATickWithTwoFailedPostsCountsItsIntervalOnceAndGoesReconnecting) {
  mock.once("POST", kBeat, mock::Reply::json(500, "{}"));
  mock.once("POST", kBeat, mock::Reply::json(503, "{}"));
  runtime->spawn(heartbeat_loop(state));
  ASSERT_TRUE(mock.wait_for(kBeat, 1));
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));  // the 2-second pause
  EXPECT_EQ(mock.count(kBeat), 1u);
  next_tick(2s);
  ASSERT_EQ(mock.count(kBeat), 2u);
  EXPECT_EQ(bodies(kBeat)[0], bodies(kBeat)[1]) << "the retry reports the same interval";
  EXPECT_EQ(counters().session_active_seconds, 20u);
  EXPECT_EQ(counters().today_active_seconds, 20u);
  EXPECT_FALSE(connected());
  EXPECT_EQ(audit_events(), std::vector<std::string>{"heartbeat_failed"});
  const auto warn = logs()->find("heartbeat failed");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->level, log::Level::Warn);

  next_tick(18s);
  ASSERT_EQ(mock.count(kBeat), 3u);
  EXPECT_EQ(beat(2)["connection_state"], "reconnecting");
  EXPECT_EQ(beat(2)["session_active_seconds"], 40);
  EXPECT_TRUE(connected());
}

TEST_F(HeartbeatTest, RetryAfterAFailedPostCarriesTheTicksConnectionState) {
  state->presence.lock()->connected = false;
  mock.once("POST", kBeat, mock::Reply::json(500, "{}"));
  runtime->spawn(heartbeat_loop(state));
  ASSERT_TRUE(mock.wait_for(kBeat, 1));
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  next_tick(2s);
  ASSERT_EQ(mock.count(kBeat), 2u);
  EXPECT_EQ(beat(1)["connection_state"], "reconnecting");
  EXPECT_TRUE(connected());
  EXPECT_EQ(audit_events(), std::vector<std::string>{"heartbeat_sent"});
}

TEST_F(HeartbeatTest, TokenFailuresAddNothingAndEndTheTickFailed) {
  forget_token();
  runtime->spawn(heartbeat_loop(state));
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  next_tick(2s);
  EXPECT_EQ(mock.count(kBeat), 0u);
  EXPECT_EQ(counters().session_active_seconds, 0u);
  EXPECT_FALSE(connected());
  EXPECT_EQ(audit_events(), std::vector<std::string>{"heartbeat_failed"});
  const auto warn = logs()->find("no access token");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->fields.at(0), (std::pair<std::string, std::string>{"e", "not signed in"}));
}

TEST_F(HeartbeatTest, AnAcceptedBeatIsNotPostedAgainWhenItsAuditRecordFails) {
  refuse_audit("heartbeat_sent");
  start_loop();
  next_tick();
  EXPECT_EQ(mock.count(kBeat), 2u) << "one post per tick";
  EXPECT_EQ(counters().session_active_seconds, 40u);
  EXPECT_TRUE(connected());
  const auto warn = logs()->find("heartbeat_once: heartbeat_sent audit failed");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->level, log::Level::Warn);
}

TEST_F(HeartbeatTest, RetryIsDroppedWhenTheSwitchGoesOffDuringThePause) {
  state->presence.lock()->connected = false;
  mock.once("POST", kBeat, mock::Reply::json(500, "{}"));
  runtime->spawn(heartbeat_loop(state));
  ASSERT_TRUE(mock.wait_for(kBeat, 1));
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  set_online_flag(false);
  next_tick(2s);
  EXPECT_EQ(mock.count(kBeat), 1u);
  EXPECT_FALSE(connected()) << "unchanged";
  EXPECT_TRUE(audit_events().empty());
}

// ---- what reached the service --------------------------------------------------------------

class DeliveryTest : public HeartbeatTest {
 protected:
  // The loop's client pointed at `base`, with a time limit short enough for a late reply to come
  // within the test.
  void use_client(const std::string& base, std::chrono::milliseconds limit = 10s) {
    api::HttpOptions options;
    options.timeout = limit;
    auto http = api::HttpClient::create(*runtime, options);
    ASSERT_TRUE(http);
    *state->api = api::ApiClient(base, *http);
  }
  std::size_t failure_warnings() {
    std::size_t n = 0;
    for (const auto& l : logs()->lines()) n += l.message == "heartbeat failed";
    return n;
  }
  static mock::Reply with_header(mock::Reply r, std::string name, std::string value) {
    r.headers.emplace_back(std::move(name), std::move(value));
    return r;
  }
};

TEST_F(DeliveryTest, ABeatAnsweredAfterTheLimitIsNotPostedAgain) {
  auto late = mock::Reply::json(200, "{}");
  late.delay = 1500ms;
  mock.on("POST", kBeat, late);
  use_client(mock.base_url(), 1s);
  start_loop();  // the first post, given up after the limit
  ASSERT_EQ(mock.count(kBeat), 1u);
  next_tick(2s);
  EXPECT_EQ(mock.count(kBeat), 1u) << "the service may have counted it: no second post";
  EXPECT_FALSE(connected());
  EXPECT_EQ(audit_events(), std::vector<std::string>{"heartbeat_failed"});
  next_tick(18s);
  ASSERT_EQ(mock.count(kBeat), 2u) << "one post per interval";
  EXPECT_EQ(beat(1)["session_active_seconds"], 40);
  EXPECT_EQ(beat(1)["connection_state"], "reconnecting");
}

TEST_F(DeliveryTest, ABeatThatCouldNotConnectIsTriedAgain) {
  std::string closed;
  {
    mock::MockService gone;
    closed = gone.base_url();
  }
  use_client(closed);
  start_loop();
  EXPECT_EQ(failure_warnings(), 1u);
  next_tick(2s);
  EXPECT_EQ(failure_warnings(), 2u) << "nothing reached the service: the retry is safe";
  EXPECT_EQ(audit_events(), std::vector<std::string>{"heartbeat_failed"});
}

TEST_F(DeliveryTest, AnotherServersPageIsNotADeliveredBeat) {
  auto portal = mock::Reply::json(200, "<!doctype html><title>Sign in to the network</title>");
  portal.headers = {{"Content-Type", "text/html"}};
  mock.once("POST", kBeat, portal);
  start_loop();
  ASSERT_EQ(mock.count(kBeat), 1u);
  const auto warn = logs()->find("heartbeat failed");
  ASSERT_TRUE(warn) << "a 200 page of a proxy counted as sent";
  EXPECT_TRUE(warn->fields.at(0).second.starts_with("error decoding response body"))
      << warn->fields.at(0).second;
  next_tick(2s);
  EXPECT_EQ(mock.count(kBeat), 2u) << "the retry reaches the service";
  EXPECT_TRUE(connected());
  EXPECT_EQ(audit_events(), std::vector<std::string>{"heartbeat_sent"});
}

TEST_F(DeliveryTest, RetryAfterPausesTheBeatOnItsOwnRhythm) {
  mock.once("POST", kBeat, with_header(mock::Reply::json(503, "{}"), "Retry-After", "30"));
  start_loop();
  ASSERT_EQ(mock.count(kBeat), 1u);
  next_tick(2s);
  EXPECT_EQ(mock.count(kBeat), 1u) << "no retry while the service asked for a pause";
  EXPECT_FALSE(connected());
  next_tick(18s);  // 20 s: still within the pause
  EXPECT_EQ(mock.count(kBeat), 1u);

  // 40 s: the first tick after the pause; this one is answered 429 with a date a day on (by the
  // service's own clock), which buys at most five minutes.
  mock.once("POST", kBeat,
            with_header(with_header(mock::Reply::json(429, "{}"), "Date", "Fri, 18 Dec 2026 01:00:00 GMT"),
                        "Retry-After", "Sat, 19 Dec 2026 01:00:00 GMT"));
  next_tick(20s);
  ASSERT_EQ(mock.count(kBeat), 2u);
  for (int t = 60; t < 340; t += 20) next_tick(20s);
  EXPECT_EQ(mock.count(kBeat), 2u) << "quiet for five minutes";

  // 340 s: posting again; a pause no longer than the retry's own is an ordinary retry.
  mock.once("POST", kBeat, with_header(mock::Reply::json(503, "{}"), "Retry-After", "1"));
  next_tick(20s);
  ASSERT_EQ(mock.count(kBeat), 3u);
  next_tick(2s);
  EXPECT_EQ(mock.count(kBeat), 4u);
  EXPECT_TRUE(connected());
}

// ---- audit summary ------------------------------------------------------------------------

constexpr const char* kSummary = "/api/agent/audit-summary";

class AuditSummaryTest : public PresenceTest {
 protected:
  void SetUp() override {
    PresenceTest::SetUp();
    mock.on("POST", kSummary, mock::Reply::json(200, "{}"));
  }
};

TEST_F(AuditSummaryTest, UploadsAtStartAndEveryHourTheSameGroupsAgain) {
  for (const char* e : {"task_selected", "task_selected", "sign_out", "task_done"})
    ASSERT_TRUE(state->audit->record(e));
  set_online_flag(false);  // the summary goes up while offline too
  runtime->spawn(audit_flush_loop(state));
  ASSERT_TRUE(mock.wait_for(kSummary, 1));
  const auto first = json::parse(bodies(kSummary).at(0));
  EXPECT_EQ(first["team_id"], "team-1");
  const auto hour = state->audit->hourly_counts().value().at(0).hour;
  EXPECT_EQ(first["period_start"], hour);
  ASSERT_EQ(first["summaries"].size(), 3u);
  EXPECT_EQ(bodies(kSummary).at(0).find("\"summaries\":[{\"event_type\":"),
            bodies(kSummary).at(0).find("\"summaries\""));
  auto counts = std::map<std::string, int>{};
  for (auto& s : first["summaries"]) counts[s["event_type"]] = s["event_count"];
  EXPECT_EQ(counts, (std::map<std::string, int>{{"sign_out", 1}, {"task_done", 1}, {"task_selected", 2}}));

  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  clock->advance(3599s);
  EXPECT_EQ(mock.count(kSummary), 1u);
  sign_in();  // a fresh access token for the next hour
  clock->advance(1s);
  ASSERT_TRUE(mock.wait_for(kSummary, 2));
  EXPECT_EQ(json::parse(bodies(kSummary).at(1)), first);
}

TEST_F(AuditSummaryTest, SendsAtMostFiftyEntriesWithEventTypesCutOnCharacters) {
  const std::string seventy(70, 'a');
  const std::string straddling = std::string(63, 'b') + "\u00e9z";
  ASSERT_TRUE(state->audit->record(seventy));
  ASSERT_TRUE(state->audit->record(straddling));
  ASSERT_TRUE(run(flush_audit_summary(state)));
  auto body = json::parse(bodies(kSummary).at(0));
  std::set<std::string> types;
  for (auto& s : body["summaries"]) types.insert(s["event_type"]);
  EXPECT_EQ(types, (std::set<std::string>{std::string(64, 'a'), std::string(63, 'b')}));

  std::vector<std::string> many;
  for (int i = 0; i < 120; ++i) many.push_back("event_" + std::to_string(i));
  add_audit_rows(many);
  mock.clear_requests();
  ASSERT_TRUE(run(flush_audit_summary(state)));
  body = json::parse(bodies(kSummary).at(0));
  EXPECT_EQ(body["summaries"].size(), 50u);
}

// Rows written while the clock ran hours fast stay stamped in the future once it is right again.
TEST_F(AuditSummaryTest, APeriodThatHasNotBegunIsNeverClaimed) {
  add_audit_rows({"heartbeat_sent", "heartbeat_sent"}, "+3 hours");
  ASSERT_TRUE(state->audit->record("task_selected"));
  ASSERT_TRUE(run(flush_audit_summary(state)));
  const auto body = json::parse(bodies(kSummary).at(0));
  const auto now = std::chrono::floor<std::chrono::hours>(clock->wall_now() + 1min);
  const auto hour =
      fmt::format("{:%Y-%m-%dT%H:00:00Z}", fmt::gmtime(std::chrono::system_clock::to_time_t(now)));
  EXPECT_EQ(body["period_start"], hour);
  EXPECT_EQ(body["summaries"].size(), 2u) << "the rows still count";
}

TEST_F(AuditSummaryTest, FailuresAndEmptyCases) {
  // No team, or an empty store: nothing is sent and nothing fails.
  unpair();
  ASSERT_TRUE(state->audit->record("x"));
  EXPECT_TRUE(run(flush_audit_summary(state)));
  state->presence.lock()->team_id = kTeam;
  EXPECT_EQ(mock.count(kSummary), 0u);

  forget_token();
  auto r = run(flush_audit_summary(state));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "not signed in");

  sign_in();
  mock.on("POST", kSummary, mock::Reply::json(500, "{}"));
  runtime->spawn(audit_flush_loop(state));
  ASSERT_TRUE(mock.wait_for(kSummary, 1));
  ASSERT_TRUE(eventually([&] { return logs()->find("audit flush failed").has_value(); }));
  const auto line = *logs()->find("audit flush failed");
  EXPECT_EQ(line.level, log::Level::Debug);
  ASSERT_EQ(line.fields.size(), 1u);
  EXPECT_EQ(line.fields[0].first, "err");
  EXPECT_TRUE(line.fields[0].second.starts_with("HTTP status server error (500 Internal Server Error)"))
      << line.fields[0].second;
}

}  // namespace
}  // namespace qm::presence::testing
