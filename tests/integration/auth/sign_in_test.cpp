#include "api/api_client.h"
#include "common/product.h"
#include "oauth/oauth.h"
#include "session_fixture.h"
#include "wire/records.h"

namespace qm::test {
namespace {

using auth::sign_in_with_password;

class SignInTest : public SessionTest {
 protected:
  Result<wire::SignInResult> sign_in(std::string email = "ada@example.com ",
                                     std::string password = " s3cret-pw") {
    return run(sign_in_with_password(
        state_, wire::LoginArgs{std::move(email), std::move(password), "Desktop agent"}));
  }
};

TEST_F(SignInTest, SuccessStoresTheSessionAndShowsTheWidget) {
  mock_.on("POST", "/api/auth/device/login", mock::Reply::json(200, login_reply("rt-login")));
  auto result = sign_in();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, (wire::SignInResult{true, "team-9", "nine", "Team Nine"}));

  const auto sent = mock_.requests("/api/auth/device/login");
  ASSERT_EQ(sent.size(), 1u);
  // E-mail and password exactly as given: the native side neither trims nor checks them.
  EXPECT_EQ(sent[0].body, R"({"email":"ada@example.com ","password":" s3cret-pw","device_id":")" +
                              device_id_ + R"(","device_label":"Desktop agent","client_version":")" +
                              std::string(product::kPackageVersion) + R"("})");
  EXPECT_FALSE(sent[0].header("Authorization"));

  EXPECT_EQ(stored_token(), "rt-login");
  EXPECT_EQ(team_id(), "team-9");
  auto settings = state::load_persisted_config(data_dir_).value();
  EXPECT_EQ(settings.team_id, "team-9");
  EXPECT_EQ(settings.device_label, "Desktop agent");
  EXPECT_EQ(widget_shown_, 1);
  EXPECT_EQ(audit_events(),
            (std::vector<std::string>{"keychain_write_ok", "keychain_readback_ok", "signed_in"}));
  EXPECT_TRUE(run(auth::is_signed_in(state_)).value());

  // The reply's access token fills the cache: no refresh is needed.
  EXPECT_EQ(run(auth::valid_access_token(state_)).value(), "at-login");
  EXPECT_EQ(mock_.count("/api/auth/device/refresh"), 0u);
  expect_no_secret({"s3cret-pw", "rt-login", "at-login"});
}

TEST_F(SignInTest, FailuresAreMappedToTheFormsTexts) {
  const std::string url = mock_.base_url() + "/api/auth/device/login";
  struct Case {
    mock::Reply reply;
    std::string shown;
  };
  const Case cases[] = {
      {mock::Reply::json(401, "{}"), "Wrong email or password."},
      {mock::Reply::json(403, "{}"),
       "You're signed in, but not on a team yet. Finish setup in the web app first."},
      {mock::Reply::json(429, "{}"), "Too many sign-in attempts. Wait a minute and retry."},
      {mock::Reply::json(500, "{}"),
       "HTTP status server error (500 Internal Server Error) for url (" + url + ")"},
      {mock::Reply::drop(), "Couldn't reach the Quillmarsh server. Check your connection and try again."},
      {mock::Reply::json(200, R"({"access_token":"a"})"), "error decoding response body"},
  };
  for (const auto& c : cases) {
    mock_.on("POST", "/api/auth/device/login", c.reply);
    auto result = sign_in();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.shown);
  }
  EXPECT_EQ(sink_->count("sign_in: login failed"), std::size(cases));
  EXPECT_EQ(stored_token(), std::nullopt);
  EXPECT_FALSE(team_id());
  EXPECT_EQ(widget_shown_, 0);
  expect_no_secret({"s3cret-pw"});
}

// The sign-in forms choose their texts by what failed: a reply's status and the service's error
// code, or a request that got no reply; never by digits or words that an address or a reply
// body happens to hold.
TEST_F(SignInTest, FailureTextsFollowTheReplyNotDigitsInTheAddress) {
  const std::string reach = "Couldn't reach the Quillmarsh server. Check your connection and try again.";
  const std::string provider_reach = "Couldn't reach the server. Check your connection and try again.";
  const std::string no_team = "You're signed in, but not on a team yet. Finish setup in the web app first.";
  const std::string refused = "http://127.0.0.1:1";  // nothing listens there
  struct Case {
    std::string base;
    mock::Reply reply;
    std::string login_shown;     // empty: the failure's own text
    std::string provider_shown;  // empty: the failure's own text
  };
  const Case cases[] = {
      {mock_.base_url() + "/p401", mock::Reply::json(500, "{}"), "", ""},
      {mock_.base_url() + "/p429", mock::Reply::json(404, R"({"error":{"code":"no_team"}})"), "", no_team},
      {mock_.base_url() + "/p403", mock::Reply::drop(), reach, provider_reach},
      {refused + "/p429", mock::Reply::json(200, "{}"), reach, provider_reach},
      {mock_.base_url() + "/p500", mock::Reply::json(429, R"({"message":"401 403"})"),
       "Too many sign-in attempts. Wait a minute and retry.", ""},
      {mock_.base_url() + "/p429", mock::Reply::json(401, "{}"), "Wrong email or password.",
       "Sign-in could not be verified. Try again."},
      {mock_.base_url() + "/p401", mock::Reply::json(403, "{}"), no_team, no_team},
      {mock_.base_url() + "/p403", mock::Reply::json(400, R"({"error":{"code":"invalid_supabase_token"}})"),
       "", "Sign-in could not be verified. Try again."},
  };
  for (const auto& c : cases) {
    mock_.on("POST", c.base.substr(c.base.rfind('/')) + "/api/auth/device/login", c.reply);
    auto client = api::ApiClient::create(c.base, *runtime_);
    ASSERT_TRUE(client) << client.error().text();
    auto reply =
        run(client->login(wire::LoginBody{"ada@example.com", "pw", device_id_, "Desktop agent", "0.1.0"}));
    ASSERT_FALSE(reply) << c.base;
    const Error& failure = reply.error();
    EXPECT_EQ(auth::login_error_message(failure), c.login_shown.empty() ? failure.text() : c.login_shown)
        << c.base << ": " << failure.text();
    EXPECT_EQ(oauth::provider_login_error_message(failure),
              c.provider_shown.empty() ? failure.text() : c.provider_shown)
        << c.base << ": " << failure.text();
  }
}

TEST_F(SignInTest, UnreachableServerShowsTheReachText) {
  mock_.stop();
  auto result = sign_in();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "Couldn't reach the Quillmarsh server. Check your connection and try again.");
}

TEST_F(SignInTest, ReplyWithoutRefreshTokenLeavesThePreviousSession) {
  sign_in_locally("rt-old", "team-1");
  mock_.on("POST", "/api/auth/device/login", mock::Reply::json(200, login_reply(std::nullopt)));
  auto result = sign_in();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Server did not return a refresh token. Try again.");
  EXPECT_EQ(stored_token(), "rt-old");
  EXPECT_EQ(team_id(), "team-1");
  EXPECT_EQ(state::load_persisted_config(data_dir_).value().team_id, "team-1");
  EXPECT_TRUE(audit_events().empty());
}

TEST_F(SignInTest, TokenWithBlanksIsReadBackTrimmedAndReportedAsAMismatch) {
  mock_.on("POST", "/api/auth/device/login", mock::Reply::json(200, login_reply(" rt-padded ")));
  auto result = sign_in();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "Credential storage returned a different value than what we wrote. Try signing out and back in.");
  EXPECT_EQ(audit_events(), (std::vector<std::string>{"keychain_write_ok", "keychain_readback_mismatch"}));
  EXPECT_FALSE(team_id());
  EXPECT_EQ(widget_shown_, 0);
}

TEST_F(SignInTest, SettingsThatCannotBeSavedFailTheSignInButKeepItForThisRun) {
  // state.json cannot be replaced while a non-empty folder has its name.
  std::filesystem::create_directories(state::persisted_config_path(data_dir_) / "blocker");
  mock_.on("POST", "/api/auth/device/login", mock::Reply::json(200, login_reply()));
  auto result = sign_in();
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().text().empty());
  EXPECT_EQ(sink_->count("persist_session: save_persisted failed"), 1u);
  EXPECT_EQ(team_id(), "team-9");
  EXPECT_TRUE(run(auth::is_signed_in(state_)).value());
  EXPECT_FALSE(locked(state_->auth)->access_token);  // the cache is not filled
}

TEST_F(SignInTest, CacheHeldByARefreshIsLeftToThatRefresh) {
  mock_.on("POST", "/api/auth/device/login", mock::Reply::json(200, login_reply()));
  {
    auto cache = state_->auth.try_lock();
    ASSERT_TRUE(cache);
    ASSERT_TRUE(sign_in());
    EXPECT_FALSE((*cache)->access_token);
  }
  EXPECT_FALSE(locked(state_->auth)->access_token);
}

TEST_F(SignInTest, NewSignInForgetsTheRealtimeToken) {
  {
    auto cache = locked(state_->realtime);
    cache->token = "rt-token-of-earlier-session";
    cache->expires = clock_->boot_now() + std::chrono::hours(1);
  }
  mock_.on("POST", "/api/auth/device/login", mock::Reply::json(200, login_reply()));
  ASSERT_TRUE(sign_in());
  EXPECT_FALSE(locked(state_->realtime)->token);
}

// A session the check finds is told to the app (it may be one the start could not read).
TEST_F(SignInTest, SignedInNeedsBothTheTokenAndTheTeam) {
  EXPECT_FALSE(run(auth::is_signed_in(state_)).value());
  ASSERT_TRUE(auth::write_refresh_token("rt-1"));
  EXPECT_FALSE(run(auth::is_signed_in(state_)).value());  // no team id was loaded
  EXPECT_EQ(found_, 0);
  state_->presence.lock()->team_id = "team-1";
  EXPECT_TRUE(run(auth::is_signed_in(state_)).value());
  EXPECT_EQ(found_, 1);
}

TEST_F(SignInTest, PasswordResetChecksTheTrimmedAddress) {
  mock_.on("POST", "/api/auth/device/password-reset", mock::Reply::json(200, ""));
  struct Case {
    std::string email;
    std::optional<std::string> sent;  // none: refused locally
  };
  const Case cases[] = {
      {"  a@b  ", std::nullopt},  // 3 bytes once trimmed
      {" \xC2\xA0"
       "ab@c\xE3\x80\x80 ",
       "ab@c"},                  // Unicode blanks trimmed too
      {"abcdef", std::nullopt},  // no at sign
      {"@@@@", "@@@@"},
  };
  for (const auto& c : cases) {
    mock_.clear_requests();
    auto result = run(auth::request_password_reset(state_, c.email));
    if (!c.sent) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), "Enter a valid email address.");
      EXPECT_EQ(mock_.requests().size(), 0u);
    } else {
      ASSERT_TRUE(result) << result.error().text();
      const auto sent = mock_.requests("/api/auth/device/password-reset");
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].body, nlohmann::json({{"email", *c.sent}}).dump());
    }
  }
}

TEST_F(SignInTest, PasswordResetFailureHasOneText) {
  for (auto reply : {mock::Reply::json(500, "{}"), mock::Reply::json(404, "{}"), mock::Reply::drop()}) {
    mock_.on("POST", "/api/auth/device/password-reset", reply);
    auto result = run(auth::request_password_reset(state_, "ada@example.com"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "Could not send the reset email. Check your connection and try again.");
  }
  EXPECT_EQ(sink_->count("password_reset: request failed"), 3u);
}

}  // namespace
}  // namespace qm::test
