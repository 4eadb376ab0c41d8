#pragma once
// The presence code on the fake shell against the loopback mock service, with a manual clock and
// scriptable activity probes. The access token is put straight into the token cache, so the
// token step answers it without a refresh.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/api_client.h"
#include "audit/audit_log.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/runtime.h"
#include "mock_service.h"
#include "platform/probes/probes.h"
#include "presence/presence.h"
#include "shell/fake/fake_shell.h"
#include "state/app_state.h"
#include "state/persisted_config.h"
#include "test_support.h"
#include "wire/json.h"
#include "wire/records.h"

namespace qm::presence::testing {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kBeat = "/api/agent/heartbeat";
constexpr const char* kClear = "/api/tasks/clear";

class TestProbes final : public platform::ActivityProbes {
 public:
  Result<std::chrono::milliseconds> system_idle_duration() override {
    if (idle_fails) return fail("idle time unavailable");
    return std::chrono::milliseconds(idle_ms.load());
  }
  std::string categorize_foreground_app() override { return platform::categorize_app_name(foreground()); }

  void set_foreground(std::string name) {
    std::lock_guard l(mu_);
    name_ = std::move(name);
  }
  std::string foreground() const {
    std::lock_guard l(mu_);
    return name_;
  }

  std::atomic<long long> idle_ms{5000};
  std::atomic<bool> idle_fails{false};

 private:
  mutable std::mutex mu_;
  std::string name_ = "code";
};

using test::CapturingSink;

class PresenceTest : public ::testing::Test {
 protected:
  static constexpr const char* kTeam = "team-1";
  static constexpr const char* kToken = "access-1";

  void SetUp() override {
    tmp_ = std::make_unique<test::TempDir>("qm-presence");
    dir_ = tmp_->path();
    // The device id lives under HOME; every test process gets its own, set before any thread.
    // It goes with the process, so a run of the suite leaves no folder behind.
    struct ProcessHome {
      test::TempDir dir{"qm-presence"};
      ProcessHome() {
        setenv("HOME", dir.path().c_str(), 1);
        unsetenv("XDG_DATA_HOME");
      }
    };
    static const ProcessHome home;
    (void)home;
    sink_ = std::make_shared<CapturingSink>();
    log::set_sink(sink_);

    clock = std::make_shared<ManualClock>();
    runtime = std::make_shared<Runtime>(2);
    probes = std::make_shared<TestProbes>();
    app = shell::fake::FakeApp::create();
    auto client = api::ApiClient::create(api_base(), *runtime);
    ASSERT_TRUE(client) << client.error().text();
    auto audit = audit::AuditLog::open(dir_ / "audit.sqlite");
    ASSERT_TRUE(audit) << audit.error().text();
    state::PresenceState presence;
    presence.team_id = kTeam;
    presence.online = true;
    state = std::make_shared<state::AppState>(std::make_shared<api::ApiClient>(std::move(*client)), dir_,
                                              std::move(*audit), std::move(presence), clock, runtime, probes);
    state->emit_to_pages = [app = app](const std::string& name, const std::string& payload) {
      app->emit(name, payload);
    };
    mock.on("POST", "/api/agent/heartbeat", mock::Reply::json(200, "{}"));
    sign_in();
  }

  void TearDown() override {
    // Loops hold the state only while they tick; let them see it gone and end.
    std::weak_ptr<state::AppState> weak = state;
    state.reset();
    for (int i = 0; i < 2000 && (!weak.expired() || clock->sleepers() > 0); ++i) {
      clock->advance(4000s);
      std::this_thread::sleep_for(1ms);
    }
    runtime->stop();
    log::set_sink(nullptr);
    tmp_.reset();
  }

  virtual std::string api_base() { return mock.base_url(); }

  // A valid access token with an hour left.
  void sign_in() {
    auto cache = state->auth.try_lock();
    ASSERT_TRUE(cache);
    (*cache)->access_token = kToken;
    (*cache)->expires_at = clock->boot_now() + 1h;
  }
  // No cached token and no stored refresh token: the token step fails with "not signed in".
  void forget_token() {
    auto cache = state->auth.try_lock();
    ASSERT_TRUE(cache);
    (*cache)->access_token.reset();
    (*cache)->expires_at.reset();
  }
  void unpair() { state->presence.lock()->team_id.reset(); }
  void set_online_flag(bool online) { state->presence.lock()->online = online; }

  template <class T>
  T run(asio::awaitable<T> task) {
    auto r = runtime->block_on(std::move(task), std::chrono::milliseconds(30000));
    if (!r) throw std::runtime_error("command did not finish");
    return std::move(*r);
  }
  void run(asio::awaitable<void> task) {
    if (!runtime->block_on(std::move(task), std::chrono::milliseconds(30000)))
      throw std::runtime_error("command did not finish");
  }

  // Waits (bounded) for a condition that other threads make true.
  static bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 10000; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return cond();
  }

  std::vector<std::string> bodies(std::string_view path) const {
    std::vector<std::string> out;
    for (auto& r : mock.requests(path)) out.push_back(r.body);
    return out;
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (auto& r : mock.requests()) out.push_back(r.path);
    return out;
  }

  // Audit event types, oldest first.
  std::vector<std::string> audit_events() const {
    auto rows = state->audit->recent(1000);
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    if (rows)
      for (auto it = rows->rbegin(); it != rows->rend(); ++it) out.push_back(it->event_type);
    return out;
  }

  // Makes the audit store refuse every event whose type is `type` (every event when empty).
  void refuse_audit(const std::string& type = "") {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "audit.sqlite").c_str(), &db), SQLITE_OK);
    const std::string when = type.empty() ? "" : " WHEN NEW.event_type = '" + type + "'";
    const std::string sql = "CREATE TRIGGER refuse_" + std::to_string(++triggers_) +
                            " BEFORE INSERT ON events" + when +
                            " BEGIN SELECT RAISE(ABORT, 'audit refused'); END;";
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }

  // Makes the device-id step fail ("Is a directory": the file cannot be read) until the guard
  // ends.
  struct BrokenDeviceId {
    std::filesystem::path path =
        std::filesystem::path(std::getenv("HOME")) / ".local/share/quillmarsh/device-id";
    BrokenDeviceId() {
      std::filesystem::remove(path);
      std::filesystem::create_directories(path);
    }
    ~BrokenDeviceId() { std::filesystem::remove(path); }
  };

  // Adds many audit rows in one transaction (one commit each would take seconds), stamped now or,
  // with `shift` (an SQLite date modifier such as "+3 hours"), as a clock that was off stamped them.
  void add_audit_rows(const std::vector<std::string>& types, const std::string& shift = "+0 seconds") {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "audit.sqlite").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db, "INSERT INTO events(event_type, created_at) VALUES(?1, datetime('now', ?2))",
                           -1, &stmt, nullptr),
        SQLITE_OK);
    for (const auto& t : types) {
      sqlite3_bind_text(stmt, 1, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 2, shift.data(), static_cast<int>(shift.size()), SQLITE_TRANSIENT);
      EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    EXPECT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  // Event records the fake shell caught: {"event":..., "payload":...}.
  std::vector<json> events() const {
    std::vector<json> out;
    for (auto& line : app->records()) {
      auto j = json::parse(line);
      if (j.contains("event")) out.push_back(std::move(j));
    }
    return out;
  }

  std::optional<state::PersistedConfig> saved_config() const {
    if (!std::filesystem::exists(state::persisted_config_path(dir_))) return std::nullopt;
    auto c = state::load_persisted_config(dir_);
    EXPECT_TRUE(c);
    return c ? std::optional(*c) : std::nullopt;
  }

  state::ActivityCounters counters() { return state->activity.copy(); }
  std::shared_ptr<CapturingSink> logs() const { return sink_; }

  mock::MockService mock;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<TestProbes> probes;
  std::shared_ptr<shell::fake::FakeApp> app;
  std::shared_ptr<state::AppState> state;

 private:
  std::unique_ptr<test::TempDir> tmp_;
  std::filesystem::path dir_;
  std::shared_ptr<CapturingSink> sink_;
  int triggers_ = 0;
};

}  // namespace qm::presence::testing
