#pragma once
// A signed-out agent on the fake shell, pointed at a fresh mock service, with a manual clock,
// fixed probes, a throw-away data folder, the real refresh-token store and a log recorder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "audit/audit_log.h"
#include "auth/session.h"
#include "auth/store/device_id.h"
#include "auth/store/refresh_token_store.h"
#include "common/async_mutex.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/runtime.h"
#include "mock_service.h"
#include "platform/probes/probes.h"
#include "shell/fake/fake_shell.h"
#include "state/app_state.h"
#include "state/persisted_config.h"
#include "test_support.h"

namespace qm::test {

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus == nullptr || *bus == '\0')
      GTEST_SKIP() << "needs the Secret Service (run under scripts/with-desktop.sh)";
    ::setenv("QUILLMARSH_API_URL", mock_.base_url().c_str(), 1);
    ::setenv("QUILLMARSH_SUPABASE_URL", (mock_.base_url() + "/").c_str(), 1);
    ::setenv("QUILLMARSH_SUPABASE_ANON_KEY", "anon-key", 1);
    log::set_sink(sink_);

    app_ = shell::fake::FakeApp::create();
    app_->set_data_dir(data_dir_);
    runtime_ = std::make_shared<Runtime>(2);
    auto created = state::AppState::create(data_dir_, {clock_, runtime_, probes_});
    ASSERT_TRUE(created) << created.error().text();
    state_ = *created;
    auth::renew_refused_tokens(state_);  // as the set-up step does
    state_->session_changed = [this](state::SessionChange change) {
      if (change == state::SessionChange::signed_in) ++widget_shown_;
      if (change == state::SessionChange::signed_out) ++signed_out_;
      if (change == state::SessionChange::found) ++found_;
    };
    ASSERT_TRUE(auth::delete_refresh_token());
    auto device = auth::get_or_create_device_id();
    ASSERT_TRUE(device) << device.error().text();
    device_id_ = *device;
  }

  void TearDown() override {
    if (!state_) return;
    mock_.stop();
    clock_->advance(std::chrono::hours(1));  // wakes whatever still sleeps on the clock
    app_->run_pending();
    (void)auth::delete_refresh_token();
    runtime_->stop();
    state_.reset();
    app_.reset();
    runtime_.reset();
    log::set_sink(nullptr);
  }

  // Runs one body on the async runtime and waits for it.
  template <class T>
  T run(asio::awaitable<T> task) {
    return std::move(*runtime_->block_on(std::move(task)));
  }

  // A cache lock taken from the test thread; nothing else holds it between steps of a test.
  template <class T>
  static typename AsyncMutex<T>::Guard locked(AsyncMutex<T>& mutex) {
    auto guard = mutex.try_lock();
    EXPECT_TRUE(guard) << "lock unexpectedly held";
    return std::move(*guard);
  }

  // A stored session as a previous start would leave it: refresh token and team id.
  void sign_in_locally(const std::string& refresh_token = "rt-1", const std::string& team_id = "team-1") {
    ASSERT_TRUE(auth::write_refresh_token(refresh_token));
    state_->presence.lock()->team_id = team_id;
    ASSERT_TRUE(state::save_persisted(*state_, state::PersistedConfig{team_id, "Desktop agent", true}));
  }

  std::optional<std::string> stored_token() { return auth::read_refresh_token().value(); }
  std::optional<std::string> team_id() { return state_->presence.lock()->team_id; }

  std::vector<std::string> audit_events() {
    std::vector<std::string> out;
    const auto rows = state_->audit->recent(1000).value();
    for (const auto& row : rows) out.push_back(row.event_type);
    std::reverse(out.begin(), out.end());  // oldest first
    return out;
  }
  std::size_t audit_count(const std::string& type) {
    const auto all = audit_events();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), type));
  }

  // Waits (without a time limit of its own) until the clock has `n` sleepers.
  void await_sleepers(std::size_t n) {
    while (clock_->sleepers() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  static std::string refresh_reply(const std::string& access, int expires_in,
                                   std::optional<std::string> rotated) {
    nlohmann::json j = {{"access_token", access}, {"expires_in", expires_in}};
    if (rotated) j["refresh_token"] = *rotated;
    return j.dump();
  }
  static std::string login_reply(std::optional<std::string> refresh = "rt-login") {
    nlohmann::json j = {{"access_token", "at-login"},
                        {"expires_in", 3600},
                        {"team_id", "team-9"},
                        {"team_slug", "nine"},
                        {"team_name", "Team Nine"}};
    if (refresh) j["refresh_token"] = *refresh;
    return j.dump();
  }

  // No secret handed to this test's session may show in a log line or an audit event.
  void expect_no_secret(const std::vector<std::string>& secrets) {
    for (const auto& line : sink_->lines()) {
      for (const auto& secret : secrets)
        EXPECT_EQ(line.text().find(secret), std::string::npos) << line.text();
    }
    for (const auto& event : audit_events()) {
      for (const auto& secret : secrets) EXPECT_EQ(event.find(secret), std::string::npos) << event;
    }
  }

  mock::MockService mock_;
  TempDir data_{"qm-auth"};
  const std::filesystem::path data_dir_ = data_.path();
  std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<platform::FixedProbes> probes_ =
      std::make_shared<platform::FixedProbes>(std::chrono::milliseconds(4700), "Slack");
  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<shell::fake::FakeApp> app_;
  std::shared_ptr<state::AppState> state_;
  std::atomic<int> widget_shown_{0};  // sign-ins told to the app
  std::atomic<int> signed_out_{0};    // sign-outs told to the app
  std::atomic<int> found_{0};         // stored sessions read and told to the app
  std::string device_id_;
};

}  // namespace qm::test
