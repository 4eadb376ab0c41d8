// The session against a real gnome-keyring that misbehaves the ways members' keyrings do: slow to
// answer (stopped for a while), unable to rewrite its file (its disk full), and keeping what it
// removes. Each test has a session bus and keyring of its own (tests/e2e/private_session.sh).
#include <future>

#include "keyring_control.h"
#include "session_fixture.h"
#include "wire/records.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

class KeyringSessionTest : public SessionTest {
 protected:
  // Bodies of refresh requests, as the service that rotates its tokens answers them: each token
  // once, a spent one with 401.
  void rotate_refresh_tokens() {
    mock_.on("POST", "/api/auth/device/refresh", [](const mock::RecordedRequest& r) {
      for (const auto& [token, next] : {std::pair{"rt-1", "rt-2"}, {"rt-2", "rt-3"}, {"rt-3", "rt-4"}})
        if (r.body.find(std::string(R"("refresh_token":")") + token + "\"") != std::string::npos)
          return mock::Reply::json(200, refresh_reply(std::string("at-for-") + token, 3600, next));
      return mock::Reply::json(401, R"({"error":"refresh token already used"})");
    });
  }
};

// Stopped for longer than a caller would once wait, the keyring is waited for: a store, and a
// removal asked after it (a sign-out), are answered when it answers, in the order they were
// asked, so the removal wins; a read is answered with what the keyring holds, not as "locked".
TEST_F(KeyringSessionTest, ASlowKeyringAnswersEveryCallInTheOrderAsked) {
  ASSERT_TRUE(auth::write_refresh_token("rt-1"));
  KeyringCalls calls;
  {
    const std::size_t before = calls.count();
    // Declared before the keyring stops, so that a failing test resumes it before it waits for them.
    std::future<Result<void>> store, removal;
    StoppedKeyring stopped;
    store = std::async(std::launch::async, [] { return auth::write_refresh_token("rt-2"); });
    // The store is with the keyring before the removal is asked.
    ASSERT_TRUE(calls.wait_for_more_than(before)) << "the store never reached the bus";
    removal = std::async(std::launch::async, [] { return auth::delete_refresh_token(); });
    std::this_thread::sleep_for(3s);  // the keyring stays slow for a while
    stopped.resume();
    const auto stored = store.get();
    EXPECT_TRUE(stored) << stored.error().chain();
    const auto removed = removal.get();
    EXPECT_TRUE(removed) << removed.error().chain();
  }
  EXPECT_EQ(stored_token(), std::nullopt);  // the removal landed last

  ASSERT_TRUE(auth::write_refresh_token("rt-3"));
  std::future<Result<std::optional<std::string>>> read;
  StoppedKeyring stopped;
  read = std::async(std::launch::async, [] { return auth::read_refresh_token(); });
  std::this_thread::sleep_for(3s);
  stopped.resume();
  const auto got = read.get();
  ASSERT_TRUE(got) << got.error().chain();
  EXPECT_EQ(*got, "rt-3");
}

// Some keyrings keep a removed entry, secret and all (KeePassXC's recycle bin): the secret is
// blanked before the entry is deleted.
TEST_F(KeyringSessionTest, ARemovedEntryIsBlankedBeforeItIsDeleted) {
  ASSERT_TRUE(auth::write_refresh_token("rt-1"));
  KeyringCalls calls;
  ASSERT_TRUE(auth::delete_refresh_token());
  ASSERT_TRUE(calls.wait_for("member=Delete"));
  const std::string text = calls.text();
  const auto blanked = text.find("member=SetSecret");
  ASSERT_NE(blanked, std::string::npos) << text;
  EXPECT_LT(blanked, text.find("member=Delete")) << text;
  EXPECT_EQ(stored_token(), std::nullopt);
}

// A rotated refresh token the keyring cannot take (its disk full): the reply's access token
// serves, the new refresh token is kept in memory and serves the next refresh (the stored one is
// spent), and storing it is tried again until the keyring takes it.
TEST_F(KeyringSessionTest, ARotatedTokenTheKeyringCannotTakeServesFromMemoryUntilItLands) {
  sign_in_locally("rt-1");
  rotate_refresh_tokens();
  UnwritableKeyringFolder disk;
  if (!disk.available()) GTEST_SKIP() << "needs the private session's keyring folder and its immutable flag";

  auto first = run(auth::valid_access_token(state_));
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(*first, "at-for-rt-1");
  EXPECT_EQ(stored_token(), "rt-1");  // spent, and all the keyring has

  clock_->advance(std::chrono::seconds(3600));
  auto second = run(auth::valid_access_token(state_));
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_EQ(*second, "at-for-rt-2");
  EXPECT_EQ(team_id(), "team-1");
  EXPECT_EQ(signed_out_, 0);
  EXPECT_TRUE(std::filesystem::exists(state::persisted_config_path(data_dir_)));

  disk.free_up();
  EXPECT_EQ(run(auth::valid_access_token(state_)).value(), "at-for-rt-2");  // from the cache
  EXPECT_EQ(stored_token(), "rt-3");
  clock_->advance(std::chrono::seconds(3600));
  EXPECT_EQ(run(auth::valid_access_token(state_)).value(), "at-for-rt-3");
  EXPECT_EQ(stored_token(), "rt-4");
  const auto refreshes = mock_.requests("/api/auth/device/refresh");
  ASSERT_EQ(refreshes.size(), 3u);
  for (const auto& r : refreshes) EXPECT_EQ(r.body.find("already"), std::string::npos);
  expect_no_secret({"rt-2", "rt-3", "rt-4", "at-for-rt-1", "at-for-rt-2"});
}

// A rejected session whose token the keyring cannot remove keeps its settings: the next start
// finds the session whole, is refused again and wipes it then, instead of leaving a token that no
// settings name the team of.
TEST_F(KeyringSessionTest, ARejectedSessionWhoseTokenStaysKeepsItsSettings) {
  sign_in_locally("rt-spent");
  rotate_refresh_tokens();
  UnwritableKeyringFolder disk;
  if (!disk.available()) GTEST_SKIP() << "needs the private session's keyring folder and its immutable flag";

  auto token = run(auth::valid_access_token(state_));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().text(), "session_expired");
  EXPECT_EQ(signed_out_, 1);
  EXPECT_EQ(team_id(), std::nullopt);
  EXPECT_EQ(stored_token(), "rt-spent");
  ASSERT_TRUE(std::filesystem::exists(state::persisted_config_path(data_dir_)));
  EXPECT_EQ(state::load_persisted_config(data_dir_).value().team_id, "team-1");

  // Once the keyring can remove it, the wipe goes whole.
  disk.free_up();
  state_->presence.lock()->team_id = "team-1";
  EXPECT_EQ(run(auth::valid_access_token(state_)).error().text(), "session_expired");
  EXPECT_EQ(stored_token(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(state::persisted_config_path(data_dir_)));
}

// The sign-in writes the team before the token: what a stop between the two leaves (here, the
// keyring stopped while the token is on its way) is a team without a token, which reads as signed
// out, never a live token without its team.
TEST_F(KeyringSessionTest, TheSignInNamesTheTeamBeforeTheTokenIsStored) {
  mock_.on("POST", "/api/auth/device/login", mock::Reply::json(200, login_reply("rt-login")));
  KeyringCalls calls;
  const std::size_t before = calls.count();
  std::future<Result<wire::SignInResult>> signing_in;  // waited for only once the keyring resumed
  std::optional<StoppedKeyring> stopped;
  stopped.emplace();
  signing_in = std::async(std::launch::async, [this] {
    return run(
        auth::sign_in_with_password(state_, wire::LoginArgs{"ada@example.com", "pw", "Desktop agent"}));
  });
  ASSERT_TRUE(calls.wait_for_more_than(before)) << "the token never went to the keyring";
  EXPECT_EQ(state::load_persisted_config(data_dir_).value().team_id, "team-9");
  EXPECT_EQ(team_id(), std::nullopt);  // this run counts the session only once it is whole
  stopped.reset();
  auto result = signing_in.get();
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_EQ(stored_token(), "rt-login");
  EXPECT_EQ(team_id(), "team-9");

  // A token the keyring refuses puts the settings back as they were.
  ASSERT_TRUE(auth::delete_refresh_token());
  ASSERT_TRUE(state::delete_persisted_config(data_dir_));
  UnwritableKeyringFolder disk;
  if (!disk.available()) GTEST_SKIP() << "needs the private session's keyring folder and its immutable flag";
  auto refused =
      run(auth::sign_in_with_password(state_, wire::LoginArgs{"ada@example.com", "pw", "Desktop agent"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(state::load_persisted_config(data_dir_).value().team_id, std::nullopt);
}

}  // namespace
}  // namespace qm::test
