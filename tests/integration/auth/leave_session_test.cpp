#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "auth/client_event_id.h"
#include "common/product.h"
#include "presence/presence.h"
#include "session_fixture.h"

namespace qm::test {
namespace {

// Tells when a connection of this process waits for a lock that another holds: SQLite's busy
// handler sleeps through the connection's VFS between its tries, so the default VFS is wrapped
// for the test's length.
class LockWaitWatch {
 public:
  LockWaitWatch() {
    real_ = sqlite3_vfs_find(nullptr);
    wrapper_ = *real_;
    wrapper_.zName = "qm-lock-wait-watch";
    wrapper_.xSleep = &LockWaitWatch::sleep;
    self_ = this;
    sqlite3_vfs_register(&wrapper_, 1);
  }
  ~LockWaitWatch() {
    sqlite3_vfs_unregister(&wrapper_);
    sqlite3_vfs_register(real_, 1);
    self_ = nullptr;
  }
  // True once a connection sleeps for a lock after this call began; false when none does within
  // a limit far above any machine's.
  bool await_a_wait() {
    std::unique_lock lock(mu_);
    const int seen = sleeps_;
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return sleeps_ > seen; });
  }

 private:
  static int sleep(sqlite3_vfs*, int microseconds) {
    {
      std::lock_guard lock(self_->mu_);
      ++self_->sleeps_;
    }
    self_->cv_.notify_all();
    return self_->real_->xSleep(self_->real_, microseconds);
  }
  static inline LockWaitWatch* self_ = nullptr;
  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs wrapper_{};
  std::mutex mu_;
  std::condition_variable cv_;
  int sleeps_ = 0;
};

class LeaveSessionTest : public SessionTest {
 protected:
  void signed_in_with_token() {
    sign_in_locally("rt-1", "team-1");
    auto cache = locked(state_->auth);
    cache->access_token = "at-live";
    cache->expires_at = clock_->boot_now() + std::chrono::hours(1);
  }
  void script_service_ok() {
    mock_.on("POST", "/api/agent/heartbeat", mock::Reply::json(200, "{}"));
    mock_.on("POST", "/api/tasks/clear", mock::Reply::json(200, "{}"));
  }
  // Before the fixture's set-up, which opens the audit log.
  LockWaitWatch lock_waits_;
};

TEST_F(LeaveSessionTest, SignedOutSendsAndLogsNothing) {
  presence::quit_flush(state_);
  presence::exit_flush(state_);
  EXPECT_EQ(mock_.requests().size(), 0u);
  EXPECT_TRUE(sink_->lines().empty());
}

TEST_F(LeaveSessionTest, QuitSendsTheOfflineHeartbeatThenTheClear) {
  signed_in_with_token();
  script_service_ok();
  {
    auto presence = state_->presence.lock();
    presence->online = false;  // the switch does not matter, the team does
    presence->manual_status = "away";
    presence->away_reason = "lunch";
  }
  {
    auto counters = state_->activity.lock();
    counters->session_active_seconds = 120;
    counters->session_idle_seconds = 30;
    counters->task_present = true;
  }

  presence::quit_flush(state_);

  const auto requests = mock_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/agent/heartbeat");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer at-live");
  EXPECT_EQ(requests[0].body,
            R"({"team_id":"team-1","idle_seconds":4,"session_active_seconds":120,"session_idle_seconds":30,)"
            R"("interval_active_seconds":0,"interval_idle_seconds":0,"window_category":"communication",)"
            R"("connection_state":"offline","client_version":")" +
                std::string(product::kPackageVersion) +
                R"(","manual_status":"offline","force_broadcast":true})");
  EXPECT_EQ(requests[1].path, "/api/tasks/clear");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer at-live");
  const auto clear = nlohmann::json::parse(requests[1].body);
  EXPECT_EQ(clear["teamId"], "team-1");
  EXPECT_EQ(clear["reason"], "idle_close");
  EXPECT_EQ(clear["clientId"], "desktop:" + device_id_);
  EXPECT_FALSE(clear.contains("stopTransition"));
  const std::string event_id = clear["clientEventId"];
  EXPECT_TRUE(event_id.starts_with("d" + device_id_.substr(0, 8) + "-")) << event_id;
  EXPECT_EQ(event_id.size(), 1 + 8 + 1 + 24u);
  EXPECT_EQ(audit_events(), std::vector<std::string>{"task_cleared"});
  EXPECT_TRUE(sink_->warnings().empty());
  // Nothing of the state changes.
  EXPECT_EQ(state_->activity.copy().session_active_seconds, 120u);
  EXPECT_EQ(state_->presence.lock()->manual_status, "away");
}

TEST_F(LeaveSessionTest, FailedHeartbeatStillSendsTheClear) {
  signed_in_with_token();
  mock_.on("POST", "/api/agent/heartbeat", mock::Reply::json(500, "{}"));
  mock_.on("POST", "/api/tasks/clear", mock::Reply::json(200, "{}"));
  presence::quit_flush(state_);
  EXPECT_EQ(sink_->warnings(), std::vector<std::string>{"leave_session: offline heartbeat failed"});
  EXPECT_EQ(mock_.count("/api/tasks/clear"), 1u);
  EXPECT_EQ(audit_events(), std::vector<std::string>{"task_cleared"});
}

TEST_F(LeaveSessionTest, RefusedClearIsAWarningWithoutAuditEvent) {
  signed_in_with_token();
  mock_.on("POST", "/api/agent/heartbeat", mock::Reply::json(200, "{}"));
  mock_.on("POST", "/api/tasks/clear", mock::Reply::json(409, "{}"));
  presence::quit_flush(state_);
  EXPECT_EQ(sink_->warnings(), std::vector<std::string>{"leave_session: task clear failed"});
  EXPECT_TRUE(audit_events().empty());
}

TEST_F(LeaveSessionTest, RevokedRefreshTokenWipesAndSendsNothingElse) {
  sign_in_locally("rt-1", "team-1");
  mock_.on("POST", "/api/auth/device/refresh", mock::Reply::json(401, "revoked"));
  script_service_ok();
  presence::quit_flush(state_);
  EXPECT_EQ(mock_.requests().size(), 1u);  // the refresh only
  EXPECT_EQ(stored_token(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(state::persisted_config_path(data_dir_)));
  EXPECT_EQ(signed_out_, 1);  // the app hides the widget
  EXPECT_EQ(sink_->warnings(),
            (std::vector<std::string>{"refresh: definitive 401 from server, wiping local session",
                                      "leave_session: no access token"}));
  EXPECT_EQ(audit_events(), std::vector<std::string>{"refresh_unauthorized_signed_out"});
}

TEST_F(LeaveSessionTest, ExitWithAnAnsweringServiceIsSilent) {
  signed_in_with_token();
  script_service_ok();
  presence::exit_flush(state_);
  EXPECT_EQ(mock_.requests().size(), 2u);
  EXPECT_EQ(audit_events(), std::vector<std::string>{"task_cleared"});
  EXPECT_TRUE(sink_->warnings().empty());
}

TEST_F(LeaveSessionTest, ExitGivesUpAfterThreeSecondsOfAServiceThatNeverAnswers) {
  signed_in_with_token();
  mock_.on("POST", "/api/agent/heartbeat", mock::Reply::never());
  mock_.on("POST", "/api/tasks/clear", mock::Reply::json(200, "{}"));

  std::thread timekeeper([this] {
    ASSERT_TRUE(mock_.wait_for("/api/agent/heartbeat"));
    await_sleepers(1);  // the exit limit
    clock_->advance(std::chrono::milliseconds(2999));
    clock_->advance(std::chrono::milliseconds(1));
  });
  presence::exit_flush(state_);
  timekeeper.join();

  EXPECT_EQ(sink_->warnings(), std::vector<std::string>{"exit flush timed out"});
  // The abandoned step goes no further, even once its request fails.
  mock_.stop();
  app_->run_pending();
  EXPECT_EQ(mock_.count("/api/tasks/clear"), 0u);
  EXPECT_TRUE(audit_events().empty());
}

// Another program holds the audit log as the agent ends: the step's last write waits for it,
// and the exit's limit holds all the same.
TEST_F(LeaveSessionTest, ExitLimitHoldsWhileTheAuditLogIsLocked) {
  signed_in_with_token();
  script_service_ok();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((data_dir_ / "audit.sqlite").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  std::thread timekeeper([this] {
    ASSERT_TRUE(mock_.wait_for("/api/tasks/clear"));
    await_sleepers(1);  // the exit limit
    EXPECT_TRUE(lock_waits_.await_a_wait()) << "the step's last write never waited for the lock";
    clock_->advance(std::chrono::seconds(3));
  });
  presence::exit_flush(state_);
  const auto warnings = sink_->warnings();
  timekeeper.join();
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);

  EXPECT_EQ(warnings, std::vector<std::string>{"exit flush timed out"});
  EXPECT_EQ(mock_.count("/api/agent/heartbeat"), 1u);
  EXPECT_EQ(mock_.count("/api/tasks/clear"), 1u);
}

TEST_F(LeaveSessionTest, ExitAbandonsARefreshRetryWithoutAnotherWord) {
  sign_in_locally("rt-1", "team-1");
  mock_.once("POST", "/api/auth/device/refresh",
             mock::Reply::json(409, R"({"error":{"code":"rotation_conflict"}})"));
  mock_.on("POST", "/api/auth/device/refresh", mock::Reply::never());
  script_service_ok();

  std::thread timekeeper([this] {
    await_sleepers(2);  // the exit limit and the retry pause
    clock_->advance(std::chrono::seconds(1));
    ASSERT_TRUE(mock_.wait_for("/api/auth/device/refresh", 2));  // the retry is on the wire
    clock_->advance(std::chrono::seconds(2));
  });
  presence::exit_flush(state_);
  timekeeper.join();

  EXPECT_EQ(sink_->warnings(),
            (std::vector<std::string>{"refresh: 409 rotation_conflict, retrying once on grace path",
                                      "exit flush timed out"}));
  mock_.stop();
  EXPECT_EQ(mock_.count("/api/agent/heartbeat"), 0u);
  EXPECT_EQ(stored_token(), "rt-1");
  EXPECT_EQ(sink_->warnings().size(), 2u);
}

TEST(ClientEventIdTest, HasItsShapeAndIsFreshEveryCall) {
  ManualClock clock;
  clock.set_wall(Clock::WallTime(std::chrono::nanoseconds(0x1234)));
  const std::string first = auth::new_client_event_id("0123456789abcdef-0000abcd", clock);
  const std::string second = auth::new_client_event_id("0123456789abcdef-0000abcd", clock);
  EXPECT_TRUE(first.starts_with("d01234567-")) << first;
  EXPECT_EQ(first.size(), 10u + 24u);
  EXPECT_NE(first, second);  // the clock stood still
  EXPECT_EQ(auth::new_client_event_id("abc", clock).substr(0, 5), "dabc-");

  clock.set_wall(Clock::WallTime(std::chrono::hours(24 * 365 * 56)));
  const std::string later = auth::new_client_event_id("x", clock);
  EXPECT_EQ(later.substr(3).size(), 24u);
  EXPECT_EQ(later.substr(3).find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace qm::test
