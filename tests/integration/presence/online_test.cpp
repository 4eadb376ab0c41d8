#include "auth/store/device_id.h"
#include "common/product.h"
#include "fixture.h"

namespace qm::presence::testing {
namespace {

class OnlineTest : public PresenceTest {
 protected:
  void SetUp() override {
    PresenceTest::SetUp();
    mock.on("POST", kClear, mock::Reply::json(200, "{}"));
    auto a = state->activity.lock();
    a->session_active_seconds = 100;
    a->session_idle_seconds = 40;
    a->today_active_seconds = 1000;
    a->today_idle_seconds = 400;
    a->task_active_seconds = 60;
    a->task_idle_seconds = 20;
    a->task_present = true;
  }
  bool online() { return state->presence.lock()->online; }
  std::vector<json> online_events() {
    std::vector<json> out;
    for (auto& e : events())
      if (e["event"] == "qm:online-changed") out.push_back(e["payload"]);
    return out;
  }
};

TEST_F(OnlineTest, SwitchingOnWhenAlreadyOnChangesNothingButStampsTheSwitch) {
  ASSERT_TRUE(run(set_online(state, true)));
  EXPECT_TRUE(online_events().empty());
  EXPECT_EQ(mock.count(kBeat), 0u);
  EXPECT_EQ(counters().session_active_seconds, 100u);
  clock->advance(10s);
  EXPECT_TRUE(sync_online_silent(state, false)) << "refused inside the 15-second guard";
  EXPECT_TRUE(online());
}

TEST_F(OnlineTest, ServiceReportsAreRefusedForFifteenSecondsAfterAManualChange) {
  unpair();  // nothing to send; only the switch matters here
  ASSERT_TRUE(run(set_online(state, false)));
  clock->advance(14900ms);
  EXPECT_FALSE(sync_online_silent(state, true));
  EXPECT_EQ(online_events().size(), 1u);
  clock->advance(100ms);
  EXPECT_TRUE(sync_online_silent(state, true));
  EXPECT_EQ(online_events(), (std::vector<json>{{{"online", false}}, {{"online", true}}}));
  EXPECT_EQ(saved_config()->online, true);
  EXPECT_EQ(mock.count(kBeat), 0u) << "a silent change sends nothing";
  EXPECT_EQ(counters().session_active_seconds, 100u) << "and resets nothing";
}

TEST_F(OnlineTest, ServiceReportsApplyAtOnceWithoutAManualChange) {
  EXPECT_TRUE(sync_online_silent(state, true));
  EXPECT_TRUE(online_events().empty()) << "same value: no event";
  EXPECT_FALSE(sync_online_silent(state, false));
  EXPECT_FALSE(is_online(state));
  EXPECT_EQ(online_events(), (std::vector<json>{{{"online", false}}}));
  EXPECT_EQ(app->records().back(), R"({"event":"qm:online-changed","payload":{"online":false}})");
  EXPECT_EQ(saved_config()->online, false);
}

TEST_F(OnlineTest, SwitchingOffWhileSignedOutOnlyStoresAndAnnounces) {
  unpair();
  ASSERT_TRUE(run(set_online(state, false)));
  EXPECT_FALSE(online());
  EXPECT_EQ(saved_config()->online, false);
  EXPECT_EQ(online_events(), (std::vector<json>{{{"online", false}}}));
  EXPECT_TRUE(mock.requests().empty());
}

TEST_F(OnlineTest, SwitchingOffAnnouncesOfflineAndClearsTheTask) {
  state->presence.lock()->manual_status = "away";
  state->presence.lock()->away_reason = "lunch";
  ASSERT_TRUE(run(set_online(state, false)));
  EXPECT_EQ(paths(), (std::vector<std::string>{kBeat, kClear}));
  EXPECT_EQ(bodies(kBeat).at(0),
            R"({"team_id":"team-1","idle_seconds":5,"session_active_seconds":100,"session_idle_seconds":40,)"
            R"("interval_active_seconds":0,"interval_idle_seconds":0,"window_category":"ide",)"
            R"("connection_state":"connected","client_version":")" +
                std::string(product::kPackageVersion) +
                R"(","manual_status":"offline",)"
                R"("force_broadcast":true})");
  const auto clear = mock.requests(kClear).at(0);
  EXPECT_EQ(clear.header("Authorization"), "Bearer access-1");
  const auto device = auth::get_or_create_device_id().value();
  const auto body = json::parse(clear.body);
  const auto event_id = body["clientEventId"].get<std::string>();
  EXPECT_EQ(clear.body, R"({"teamId":"team-1","clientEventId":")" + event_id +
                            R"(","reason":"manual_clear","clientId":"desktop:)" + device + R"("})");
  EXPECT_EQ(event_id.size(), 34u);
  EXPECT_TRUE(event_id.starts_with("d" + device.substr(0, 8) + "-"));
  EXPECT_EQ(audit_events(), std::vector<std::string>{"task_cleared"});
  EXPECT_EQ(counters().session_active_seconds, 100u) << "switching off keeps the counters";
}

TEST_F(OnlineTest, SwitchingOffStillClearsWhenTheOfflineBeatFails) {
  mock.on("POST", kBeat, mock::Reply::json(502, "{}"));
  ASSERT_TRUE(run(set_online(state, false)));
  EXPECT_EQ(paths(), (std::vector<std::string>{kBeat, kClear}));
  EXPECT_EQ(json::parse(bodies(kClear).at(0))["reason"], "manual_clear");
  EXPECT_EQ(audit_events(), std::vector<std::string>{"task_cleared"});
  const auto warn = logs()->find("set_online: one-shot heartbeat failed");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->target, "quillmarsh_agent_lib::heartbeat");
}

TEST_F(OnlineTest, SwitchingOffFailuresAreOnlyLogged) {
  mock.on("POST", kClear, mock::Reply::json(404, "{}"));
  ASSERT_TRUE(run(set_online(state, false)));
  EXPECT_TRUE(logs()->find("set_online: offline task clear failed"));
  EXPECT_TRUE(audit_events().empty());

  // Without a token nothing is sent at all.
  ASSERT_TRUE(run(set_online(state, true)));
  mock.clear_requests();
  forget_token();
  ASSERT_TRUE(run(set_online(state, false)));
  EXPECT_TRUE(mock.requests().empty());
  const auto warn = logs()->find("set_online: no access token");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->fields.at(0).second, "not signed in");
  EXPECT_FALSE(online());

  // A device id that cannot be read is set aside and replaced, so the clear still goes out.
  sign_in();
  ASSERT_TRUE(run(set_online(state, true)));
  mock.clear_requests();
  {
    BrokenDeviceId broken;
    ASSERT_TRUE(run(set_online(state, false)));
  }
  EXPECT_EQ(paths(), (std::vector<std::string>{kBeat, kClear}));

  // A refused audit record leaves the answer and the switch alone.
  ASSERT_TRUE(run(set_online(state, true)));
  mock.on("POST", kClear, mock::Reply::json(200, "{}"));
  refuse_audit("task_cleared");
  ASSERT_TRUE(run(set_online(state, false)));
  EXPECT_TRUE(logs()->find("set_online: task clear audit failed"));
}

TEST_F(OnlineTest, SwitchingOnStartsANewSessionAndSendsAPresenceBeat) {
  set_online_flag(false);
  state->presence.lock()->manual_status = "away";
  state->presence.lock()->away_reason = "lunch";
  state->presence.lock()->connected = false;
  ASSERT_TRUE(run(set_online(state, true)));
  EXPECT_EQ(online_events(), (std::vector<json>{{{"online", true}}}));
  const auto c = counters();
  EXPECT_EQ(c.session_active_seconds, 0u);
  EXPECT_EQ(c.session_idle_seconds, 0u);
  EXPECT_EQ(c.task_active_seconds, 0u);
  EXPECT_EQ(c.task_idle_seconds, 0u);
  EXPECT_FALSE(c.task_present);
  EXPECT_EQ(c.today_active_seconds, 1000u);
  EXPECT_EQ(c.today_idle_seconds, 400u);
  ASSERT_EQ(mock.count(kBeat), 1u);
  EXPECT_EQ(bodies(kBeat).at(0),
            R"({"team_id":"team-1","idle_seconds":5,"session_active_seconds":0,"session_idle_seconds":0,)"
            R"("interval_active_seconds":0,"interval_idle_seconds":0,"window_category":"ide",)"
            R"("connection_state":"connected","client_version":")" +
                std::string(product::kPackageVersion) +
                R"(","manual_status":"away",)"
                R"("away_reason":"lunch","force_broadcast":true})");
  EXPECT_FALSE(state->presence.lock()->connected) << "one-shot beats leave `connected` alone";
  EXPECT_TRUE(audit_events().empty());
}

TEST_F(OnlineTest, ManualStatusIsTrimmedAndTheReasonCutToEightyCharacters) {
  std::string long_reason;
  for (int i = 0; i < 100; ++i) long_reason += (i % 2) ? "\u00e9" : "x";
  struct Case {
    std::optional<std::string> status, reason;
    std::optional<std::string> want_status, want_reason;
  };
  const std::vector<Case> cases = {
      {"  away\u3000", "  " + long_reason + " ", "away", long_reason.substr(0, 120)},
      {"Away", "lunch", "Away", std::nullopt},
      {"away", " \t ", "away", std::nullopt},
      {" \u00a0 ", "lunch", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"meeting", "x", "meeting", std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(run(set_manual_status(state, c.status, c.reason)));
    const auto p = state->presence.copy();
    EXPECT_EQ(p.manual_status, c.want_status) << c.status.value_or("(none)");
    EXPECT_EQ(p.away_reason, c.want_reason) << c.status.value_or("(none)");
  }
  EXPECT_TRUE(mock.requests().empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(OnlineTest, ForcedBeatIsSentOnlyWhenPaired) {
  state->presence.lock()->connected = false;
  ASSERT_TRUE(run(force_presence_beat(state)));
  ASSERT_EQ(mock.count(kBeat), 1u);
  const auto b = json::parse(bodies(kBeat).at(0));
  EXPECT_EQ(b["connection_state"], "connected");
  EXPECT_EQ(b["force_broadcast"], true);
  EXPECT_EQ(b["session_active_seconds"], 100);

  unpair();
  ASSERT_TRUE(run(force_presence_beat(state)));
  EXPECT_EQ(mock.count(kBeat), 1u);

  state->presence.lock()->team_id = kTeam;
  mock.on("POST", kBeat, mock::Reply::json(500, "{}"));
  ASSERT_TRUE(run(force_presence_beat(state))) << "a failed beat never reaches the page";
  EXPECT_TRUE(logs()->find("send_presence_beat: one-shot heartbeat failed"));
}

TEST_F(OnlineTest, StartingSignedInSwitchesBackOn) {
  ASSERT_TRUE(state::persist_online(*state, false));
  set_online_flag(false);
  run(startup_presence_task(state, false));
  EXPECT_TRUE(online());
  EXPECT_EQ(saved_config()->online, true);
  EXPECT_EQ(online_events(), (std::vector<json>{{{"online", true}}}));
  EXPECT_EQ(counters().session_active_seconds, 0u);
  EXPECT_EQ(counters().today_active_seconds, 1000u);
  EXPECT_EQ(mock.count(kBeat), 1u);

  run(startup_presence_task(state, true));
  EXPECT_EQ(mock.count(kBeat), 2u);
  EXPECT_EQ(online_events().size(), 1u);
}

TEST_F(OnlineTest, PushedTotalsReplaceTodayAndTaskCounters) {
  sync_activity(state, 7200, 600, 300, std::nullopt);
  auto s = session_activity(state);
  EXPECT_EQ(s.today_active_seconds, 7200u);
  EXPECT_EQ(s.today_idle_seconds, 600u);
  EXPECT_EQ(s.task_active_seconds, 0u);
  EXPECT_FALSE(s.task_present);
  EXPECT_EQ(s.active_seconds, 100u) << "session counters untouched";
  EXPECT_EQ(s.idle_seconds, 40u);

  sync_activity(state, 0, 0, 0, 0);
  s = session_activity(state);
  EXPECT_TRUE(s.task_present);
  EXPECT_EQ(wire::write_compact(s),
            R"({"active_seconds":100,"idle_seconds":40,"today_active_seconds":0,"today_idle_seconds":0,)"
            R"("task_active_seconds":0,"task_idle_seconds":0,"task_present":true})");
  ASSERT_TRUE(run(heartbeat_once(state)));
  EXPECT_EQ(session_activity(state).task_active_seconds, 20u) << "a present task starts advancing from 0";
}

}  // namespace
}  // namespace qm::presence::testing
