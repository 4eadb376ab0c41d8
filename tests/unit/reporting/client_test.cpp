#include "reporting/client.h"
#include "reporting/scrub.h"

#include <gtest/gtest.h>

namespace qm::reporting {
namespace {

TEST(Scrubber, FiltersSecretKeysAndQueryParameters) {
  nlohmann::json v = {
      {"password", "hunter2"},
      {"refresh_token", "rt"},
      {"Authorization", "Bearer abc"},
      {"code", "auth-code"},
      {"email", "a@b.c"},
      {"nested", {{"access_token", "at"}, {"count", 3}}},
      {"headers", {{"Cookie", "sid=1"}, {"User-Agent", "ua"}}},
      {"pairs", nlohmann::json::array({nlohmann::json::array({"authorization", "Bearer x"}),
                                       nlohmann::json::array({"accept", "json"})})},
      {"url", "http://127.0.0.1:9/callback?state=s&code=xyz&token=t#frag"},
      {"note", "sent Bearer eyJhbGciOi to the api"},
      {"request", "GET /x HTTP/1.1\r\nCookie: sid\r\n"},
  };
  scrub_secrets(v);
  EXPECT_EQ(v["password"], "[Filtered]");
  EXPECT_EQ(v["refresh_token"], "[Filtered]");
  EXPECT_EQ(v["Authorization"], "[Filtered]");
  EXPECT_EQ(v["code"], "[Filtered]");
  EXPECT_EQ(v["email"], "a@b.c");  // personal data stays: sending it is on
  EXPECT_EQ(v["nested"]["access_token"], "[Filtered]");
  EXPECT_EQ(v["nested"]["count"], 3);
  EXPECT_EQ(v["headers"]["Cookie"], "[Filtered]");
  EXPECT_EQ(v["headers"]["User-Agent"], "ua");
  EXPECT_EQ(v["pairs"][0][1], "[Filtered]");
  EXPECT_EQ(v["pairs"][1][1], "json");
  EXPECT_EQ(v["url"], "http://127.0.0.1:9/callback?state=[Filtered]&code=[Filtered]&token=[Filtered]#frag");
  EXPECT_EQ(v["note"], "sent Bearer [Filtered] to the api");
  EXPECT_EQ(v["request"], "GET /x HTTP/1.1\r\nCookie: [Filtered]\r\n");
}

// Secret pairs are found at the start of any word, not only after a URL's separators.
TEST(Scrubber, FiltersSecretPairsAtAnyWordBoundary) {
  const std::pair<std::string, std::string> cases[] = {
      {"token=abc", "token=[Filtered]"},
      {"refresh failed token=abc status=401", "refresh failed token=[Filtered] status=401"},
      {"line one\ntoken=abc\nline two", "line one\ntoken=[Filtered]\nline two"},
      {"sent (access_token=abc) and {password=pw}",
       "sent (access_token=[Filtered]) and {password=[Filtered]}"},
      {"\"code=xyz\",cookie=sid", "\"code=[Filtered]\",cookie=[Filtered]"},
      // A cookie header's value, to the end of its line, whatever names it holds.
      {"Set-Cookie: sid=1; Path=/; HttpOnly", "Set-Cookie: [Filtered]"},
      {"sent Cookie: theme=dark; s=abc\r\nAccept: */*", "sent Cookie: [Filtered]\r\nAccept: */*"},
      {"cookie:\tabc\nCOOKIE: def", "cookie:\t[Filtered]\nCOOKIE: [Filtered]"},
      {"Cookie: token=t", "Cookie: [Filtered]"},
      {"Cookie:", "Cookie:"},
      // A label naming a cookie holds one: its value goes, but only a cookie header's whole line.
      {"no-cookie: 1 fortune-cookie:2 Cookies: 3",
       "no-cookie: [Filtered] fortune-cookie:[Filtered] Cookies: [Filtered]"},
      {"apikey=k&x=1", "apikey=[Filtered]&x=1"},
      {"status code 500", "status code 500"},
      {"barcode=1 zipcode=2 statement=ok", "barcode=1 zipcode=2 statement=ok"},
      {"url=http://h/cb?state=s&code=c#f", "url=http://h/cb?state=[Filtered]&code=[Filtered]#f"},
      {"user%5Btoken%5D=x", "user%5Btoken%5D=[Filtered]"},
      {"no pairs here", "no pairs here"},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(scrub_text(in), expected) << in;
}

// The other forms a secret takes in a log line, a header written out, a URL or a reply body.
TEST(Scrubber, FiltersHeadersLabelsUserInfoTokensAndJsonMembers) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1MSIsImV4cCI6MTcwMDAwMDAwMH0.c2lnbmF0dXJlLXBhcnQ";
  const std::pair<std::string, std::string> cases[] = {
      {"sent bearer abc.def to the api", "sent bearer [Filtered] to the api"},
      {"BEARER abc", "BEARER [Filtered]"},
      {"Bearer\tabc", "Bearer\t[Filtered]"},
      {"Bearer  abc", "Bearer  [Filtered]"},
      {"Authorization: Basic dXNlcjpzZWNyZXQ=\r\nAccept: */*", "Authorization: [Filtered]\r\nAccept: */*"},
      {"proxy-authorization:Digest a=1, b=2", "proxy-authorization:[Filtered]"},
      {"fetched https://user:secret@host.example/x", "fetched https://user:[Filtered]@host.example/x"},
      {"https://ghp_abc@github.example/r.git", "https://[Filtered]@github.example/r.git"},
      {"mail me at a@b.example, see https://host.example/a@b",
       "mail me at a@b.example, see https://host.example/a@b"},
      {"password: x", "password: [Filtered]"},
      {"password = x and more", "password = [Filtered] and more"},
      {"X-Api-Key: k-123\nnext", "X-Api-Key: [Filtered]\nnext"},
      {"apikey: k-123", "apikey: [Filtered]"},
      {"/callback?state=abc123&x=1", "/callback?state=[Filtered]&x=1"},
      {"got " + jwt + " back", "got [Filtered] back"},
      {"(" + jwt + ")", "([Filtered])"},
      {R"({"refresh_token":"rt-1","expires_in":3600})",
       R"({"refresh_token":"[Filtered]","expires_in":3600})"},
      {R"({"access_token": "at-1", "user": "u"})", R"({"access_token": "[Filtered]", "user": "u"})"},
      {R"({"password":"p\"w","email":"a@b.c"})", R"({"password":"[Filtered]","email":"a@b.c"})"},
      {R"({"code_verifier":"v-1"})", R"({"code_verifier":"[Filtered]"})"},
      {R"({"otp":123456,"n":1})", R"({"otp":[Filtered],"n":1})"},
      {R"(body="{\"refresh_token\":\"rt-1\"}")", R"(body="{\"refresh_token\":\"[Filtered]\"}")"},
      {"{'password': 'pw'}", "{'password': '[Filtered]'}"},
      // What must stay: an operation's name before its message, ordinary labels and words.
      {"password_reset: request failed", "password_reset: request failed"},
      {"status: 500 reason: Bad Gateway", "status: 500 reason: Bad Gateway"},
      {"the token was refused: sign in again", "the token was refused: sign in again"},
      {"eyJ is not a token. Nor is eyJab.cd", "eyJ is not a token. Nor is eyJab.cd"},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(scrub_text(in), expected) << in;

  // The reporting client filters the same forms wherever they stand in an event.
  nlohmann::json event = {{"message", "refresh 500: {\"access_token\": \"at-9\"}"},
                          {"extra", {{"auth_header", "Authorization: Basic dXNlcjpw"}}}};
  scrub_secrets(event);
  EXPECT_EQ(event["message"], "refresh 500: {\"access_token\": \"[Filtered]\"}");
  EXPECT_EQ(event["extra"]["auth_header"], "Authorization: [Filtered]");
}

// Forms of a secret that a reply body, a nested query or a header written by hand can take.
TEST(Scrubber, FiltersNestedEncodedAndUnusuallySpacedSecrets) {
  const std::pair<std::string, std::string> cases[] = {
      {"pass: hunter2", "pass: [Filtered]"},
      {"Pass=hunter2 next", "Pass=[Filtered] next"},
      {R"({"code":"4/0AbCd-9","state":"s1"})", R"({"code":"[Filtered]","state":"[Filtered]"})"},
      {R"({"auth_code":"ac-1"} auth_code=ac-2&x=1)",
       R"({"auth_code":"[Filtered]"} auth_code=[Filtered]&x=1)"},
      {R"({"refresh_token":["rt-1","rt-2"],"n":1})", R"({"refresh_token":[Filtered],"n":1})"},
      {R"({"tokens":{"refresh":"rt-1","access":{"v":"at"}},"n":1})", R"({"tokens":[Filtered],"n":1})"},
      {R"({"secret":{"v":"never closed)", R"({"secret":[Filtered])"},
      {"password:\nhunter2", "password:\n[Filtered]"},
      {"{\n  \"refresh_token\":\n    \"rt-1\"\n}", "{\n  \"refresh_token\":\n    \"[Filtered]\"\n}"},
      {"token=\r\nabc", "token=\r\n[Filtered]"},
      {"Bearer\u00a0abc.def", "Bearer\u00a0[Filtered]"},
      {"Bearer\u2003\u00a0abc done", "Bearer\u2003\u00a0[Filtered] done"},
      {"token\u00a0=\u00a0abc", "token\u00a0=\u00a0[Filtered]"},
      {"next=%2Fcb%3Frefresh_token%3Drt-1%26x%3D1", "next=%2Fcb%3Frefresh_token%3D[Filtered]%26x%3D1"},
      {"to=%2Fcb%3Fcode%3dc-1%23top", "to=%2Fcb%3Fcode%3d[Filtered]%23top"},
      {"got eyJhbGciOiJub25lIn0.e30.c2ln back", "got [Filtered] back"},
      {"got eyJhbGciOiJub25lIn0.e30. back", "got [Filtered] back"},
      // What must stay: an error's numeric code, an encoded pair that is not secret.
      {R"({"code":400,"msg":"bad request"})", R"({"code":400,"msg":"bad request"})"},
      {"next=%2Fcb%3Fpage%3D2", "next=%2Fcb%3Fpage%3D2"},
      {"one\u00a0two", "one\u00a0two"},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(scrub_text(in), expected) << in;
}

// A logged text longer than can be shown is cut before it is scrubbed, where no secret can have
// been cut in two: a user part that straddles the limit goes whole.
TEST(Scrubber, CutsALongLoggedTextWhereNoSecretIsSplit) {
  const std::string head = "token=abc ";
  const std::string straddling = "https://user:pw-straddling-the-limit@host/";
  std::string text = head + std::string(kMaxScrubbedValue - head.size() - 10, ' ') + straddling;
  text += std::string(1 << 20, 'x');
  const std::string out = scrub_logged(text);
  EXPECT_TRUE(out.starts_with("token=[Filtered] ")) << out.substr(0, 40);
  EXPECT_EQ(out.find("pw-"), std::string::npos);
  EXPECT_EQ(out.find("user:"), std::string::npos);
  EXPECT_TRUE(out.ends_with("...(" + std::to_string(text.size() - (kMaxScrubbedValue - 10)) + " more bytes)"))
      << out.substr(out.size() - 40);
  EXPECT_LE(out.size(), kMaxScrubbedValue + 40);
  // Short texts are scrubbed whole, as before.
  EXPECT_EQ(scrub_logged("password: x"), "password: [Filtered]");

  // A logged record keeps only that much as a breadcrumb, its message and its fields alike.
  ClientOptions o;
  o.dsn = "http://key@127.0.0.1:9/1";  // nothing listens there; sends fail fast
  o.release = release_name();
  o.auto_session_tracking = false;
  auto c = Client::create(o);
  const log::Field fields[] = {{"body", text}};
  c->capture_log_record({log::Level::Warn, "quillmarsh_agent_lib::api", text, fields});
  ASSERT_EQ(c->breadcrumbs().size(), 1u);
  const Breadcrumb crumb = c->breadcrumbs().front();
  EXPECT_LE(crumb.message.size(), kMaxScrubbedValue + 40);
  EXPECT_EQ(crumb.message.find("pw-"), std::string::npos);
  EXPECT_LE(crumb.data["body"].get<std::string>().size(), kMaxScrubbedValue + 40);
}

TEST(Breadcrumb, ReadsTheBrowserSdkForm) {
  auto b = Breadcrumb::from_json(nlohmann::json::parse(
      R"({"timestamp":1700000000.5,"type":"http","category":"fetch","level":"info","data":{"url":"/x","status_code":200}})"));
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->type, "http");
  EXPECT_EQ(b->category, "fetch");
  EXPECT_DOUBLE_EQ(b->timestamp, 1700000000.5);
  EXPECT_EQ(b->data["status_code"], 200);
  for (const char* bad : {R"("text")", R"({"message":5})", R"({"data":[1]})", R"({"timestamp":"now"})"})
    EXPECT_FALSE(Breadcrumb::from_json(nlohmann::json::parse(bad))) << bad;
}

TEST(Client, InactiveWithoutAddressKeepsNothing) {
  auto c = Client::create({});
  EXPECT_FALSE(c->is_active());
  c->add_breadcrumb({.message = "x"});
  EXPECT_TRUE(c->breadcrumbs().empty());
  EXPECT_EQ(c->capture_event({{"message", "x"}}), "");
  EXPECT_TRUE(c->flush(std::chrono::milliseconds(1)));
}

TEST(Client, KeepsTheNewestHundredBreadcrumbs) {
  ClientOptions o;
  o.dsn = "http://key@127.0.0.1:9/1";  // nothing listens there; sends fail fast
  o.release = release_name();
  o.auto_session_tracking = false;
  auto c = Client::create(o);
  for (int i = 0; i < 130; ++i) c->add_breadcrumb({.message = std::to_string(i)});
  auto crumbs = c->breadcrumbs();
  ASSERT_EQ(crumbs.size(), 100u);
  EXPECT_EQ(crumbs.front().message, "30");
  EXPECT_EQ(crumbs.back().message, "129");
}

}  // namespace
}  // namespace qm::reporting
