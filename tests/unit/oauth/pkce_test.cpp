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

// By what the failure is; its text is shown as it is, whatever digits or words it holds.
TEST(ProviderErrorMessageTest, MapsByStatusServiceCodeAndUnsentRequests) {
  const std::string verified = "Sign-in could not be verified. Try again.";
  const std::string no_team = "You're signed in, but not on a team yet. Finish setup in the web app first.";
  const std::string reach = "Couldn't reach the server. Check your connection and try again.";
  struct Case {
    Error error;
    std::string shown;
  };
  const Case cases[] = {
      {Error("Supabase token exchange failed (401 Unauthorized): {}", ErrorCode::http(401)), verified},
      {Error("x", ErrorCode::http(400, "invalid_supabase_token")), verified},
      {Error("x", ErrorCode::http(403)), no_team},
      {Error("x", ErrorCode::http(409, "no_team")), no_team},
      {Error("error sending request for url (http://127.0.0.1:1/x)", ErrorCode::unsent(7)), reach},
      {Error("Supabase token exchange failed (429 Too Many Requests): x", ErrorCode::http(429)),
       "Supabase token exchange failed (429 Too Many Requests): x"},
      // Texts alone decide nothing.
      {Error("Supabase token exchange failed (401 Unauthorized): {}"),
       "Supabase token exchange failed (401 Unauthorized): {}"},
      {Error("invalid_supabase_token no_team 403"), "invalid_supabase_token no_team 403"},
      {Error("error sending request for url (http://127.0.0.1:34401/x)"),
       "error sending request for url (http://127.0.0.1:34401/x)"},
      {Error("HTTP status server error (500 Internal Server Error) for url (https://h:401/403)",
             ErrorCode::http(500)),
       "HTTP status server error (500 Internal Server Error) for url (https://h:401/403)"},
      {Error("No such file or directory", ErrorCode::system_error(2)), "No such file or directory"},
      // A wrapped failure is its own: the cause's status stays behind.
      {Error("x", ErrorCode::http(403)).wrap("exchange supabase session"), "exchange supabase session"},
      {Error("Sign-in timed out. Try again."), "Sign-in timed out. Try again."},
  };
  for (const auto& c : cases) EXPECT_EQ(provider_login_error_message(c.error), c.shown) << c.error.text();
}

}  // namespace
}  // namespace qm::oauth
