#include <gtest/gtest.h>

#include <set>
#include <string>

#include "oauth/oauth.h"

namespace qm::oauth {
namespace {

bool is_base64url(const std::string& text) {
  return text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string::npos;
}

TEST(PkceTest, PairsHaveTheirLengthsAlphabetAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const PkcePair pair = generate_pkce_pair();
    EXPECT_EQ(pair.verifier.size(), 64u);
    EXPECT_EQ(pair.challenge.size(), 43u);
    EXPECT_TRUE(is_base64url(pair.verifier)) << pair.verifier;
    EXPECT_TRUE(is_base64url(pair.challenge)) << pair.challenge;
    EXPECT_EQ(pair.challenge, pkce_challenge(pair.verifier));
    EXPECT_TRUE(seen.insert(pair.verifier).second);
  }
}

// 256 bits each: never guessed by another process, and safe in a URL as they are.
TEST(StateTest, StatesHaveTheirLengthAlphabetAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string state = generate_state();
    EXPECT_EQ(state.size(), 43u);
    EXPECT_TRUE(is_base64url(state)) << state;
    EXPECT_TRUE(seen.insert(state).second);
  }
  EXPECT_EQ(redirect_url(5123, "s-_1"), "http://127.0.0.1:5123/callback?state=s-_1");
}

TEST(PkceTest, ChallengeIsTheS256TransformOfTheVerifier) {
  // The worked example of RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(AuthorizeUrlTest, EncodesEachValueAndIgnoresTrailingSlashes) {
  const std::string expected =
      "https://p.example/auth/v1/"
      "authorize?provider=google&redirect_to=http%3A%2F%2F127.0.0.1%3A5123%2Fcallback"
      "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=s256";
  for (const char* base : {"https://p.example", "https://p.example/", "https://p.example///"}) {
    EXPECT_EQ(build_authorize_url(base, "google", "http://127.0.0.1:5123/callback",
                                  "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"),
              expected);
  }
}

TEST(AuthorizeUrlTest, ProviderBlanksAndAmpersandsArePercentEncoded) {
  const std::string url = build_authorize_url("https://p", "a b&c", "r", "x");
  EXPECT_NE(url.find("provider=a%20b%26c&"), std::string::npos) << url;
  EXPECT_EQ(percent_encode("AZaz09-._~ +/\xC3\xA9"), "AZaz09-._~%20%2B%2F%C3%A9");
}

TEST(ProviderErrorMessageTest, MapsByTheFirstMatchingRule) {
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"Supabase token exchange failed (401 Unauthorized): {}", "Sign-in could not be verified. Try again."},
      {"invalid_supabase_token", "Sign-in could not be verified. Try again."},
      {"Supabase token exchange failed (403 Forbidden): no",
       "You're signed in, but not on a team yet. Finish setup in the web app first."},
      {"no_team", "You're signed in, but not on a team yet. Finish setup in the web app first."},
      {"Sign-in timed out. Try again.", "Sign-in timed out. Try again."},
      {"error sending request for url (http://127.0.0.1:1/x)",
       "Couldn't reach the server. Check your connection and try again."},
      {"Connection refused", "Couldn't reach the server. Check your connection and try again."},
      {"Supabase token exchange failed (429 Too Many Requests): x",
       "Supabase token exchange failed (429 Too Many Requests): x"},
      {"exchange supabase session", "exchange supabase session"},
      {"access_denied", "access_denied"},
  };
  for (const auto& c : cases) EXPECT_EQ(provider_login_error_message(Error(c.text)), c.shown) << c.text;
}

}  // namespace
}  // namespace qm::oauth
