#include "session_fixture.h"

namespace qm::test {
namespace {

class SignOutTest : public SessionTest {};

TEST_F(SignOutTest, ForgetsTheSessionAndKeepsTheRest) {
  sign_in_locally("rt-1", "team-1");
  {
    auto presence = state_->presence.lock();
    presence->manual_status = "focus";
    presence->away_reason = "meeting";
    presence->online = false;
  }
  {
    auto cache = locked(state_->auth);
    cache->access_token = "at-1";
    cache->expires_at = clock_->boot_now() + std::chrono::hours(1);
  }
  {
    auto realtime = locked(state_->realtime);
    realtime->token = "realtime-1";
  }

  auto done = run(auth::sign_out(state_));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(stored_token(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(state::persisted_config_path(data_dir_)));
  {
    auto presence = state_->presence.lock();
    EXPECT_FALSE(presence->team_id);
    EXPECT_FALSE(presence->manual_status);
    EXPECT_EQ(presence->away_reason, "meeting");
    EXPECT_FALSE(presence->online);
  }
  EXPECT_FALSE(locked(state_->auth)->access_token);
  EXPECT_FALSE(locked(state_->realtime)->token);
  EXPECT_EQ(audit_events(), std::vector<std::string>{"sign_out"});
  EXPECT_EQ(signed_out_, 1);               // the app hides the widget
  EXPECT_EQ(mock_.requests().size(), 0u);  // the service is not told

  EXPECT_FALSE(run(auth::is_signed_in(state_)).value());
  EXPECT_EQ(run(auth::valid_access_token(state_)).error().text(), "not signed in");
}

TEST_F(SignOutTest, SignedOutAlreadyStillSucceeds) {
  ASSERT_TRUE(run(auth::sign_out(state_)));
  EXPECT_EQ(audit_events(), std::vector<std::string>{"sign_out"});
  EXPECT_EQ(signed_out_, 1);
}

TEST_F(SignOutTest, SettingsThatCannotBeDeletedStopTheSignOut) {
  sign_in_locally("rt-1", "team-1");
  state_->presence.lock()->manual_status = "focus";
  std::filesystem::remove(state::persisted_config_path(data_dir_));
  std::filesystem::create_directories(state::persisted_config_path(data_dir_) / "blocker");

  auto done = run(auth::sign_out(state_));
  ASSERT_FALSE(done);
  EXPECT_FALSE(done.error().text().empty());
  EXPECT_EQ(stored_token(), std::nullopt);  // the first step had already run
  EXPECT_EQ(team_id(), "team-1");
  EXPECT_EQ(state_->presence.lock()->manual_status, "focus");
  EXPECT_TRUE(audit_events().empty());
  EXPECT_EQ(signed_out_, 0);
}

TEST_F(SignOutTest, MenuSignOutRunsToTheEndOnTheCallingThread) {
  sign_in_locally();
  auth::menu_sign_out(state_);
  EXPECT_EQ(stored_token(), std::nullopt);
  EXPECT_FALSE(team_id());
  EXPECT_EQ(signed_out_, 1);  // the app hides the widget
  EXPECT_TRUE(sink_->warnings().empty());
}

TEST_F(SignOutTest, MenuSignOutFailureIsOnlyLogged) {
  sign_in_locally();
  std::filesystem::remove(state::persisted_config_path(data_dir_));
  std::filesystem::create_directories(state::persisted_config_path(data_dir_) / "blocker");
  auth::menu_sign_out(state_);
  const auto lines = sink_->lines();
  ASSERT_EQ(sink_->count("menu sign_out wipe failed"), 1u);
  for (const auto& line : lines) {
    if (line.message != "menu sign_out wipe failed") continue;
    EXPECT_EQ(line.target, "quillmarsh_agent_lib");
    ASSERT_EQ(line.fields.size(), 1u);
    EXPECT_EQ(line.fields[0].first, "e");
  }
  EXPECT_EQ(team_id(), "team-1");
  EXPECT_TRUE(audit_events().empty());
}

}  // namespace
}  // namespace qm::test
