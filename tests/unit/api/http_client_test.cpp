// The HTTP client against the loopback mock: failure texts, body handling, redirects, concurrency.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "api/service_reply.h"
#include "api_test_support.h"

namespace qm::api::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

Request post(std::string url, std::string body, std::vector<Header> headers = {}) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

using HttpClientTest = ApiFixture;

TEST_F(HttpClientTest, SendsTheAgentHeadersAndBody) {
  mock_.on("POST", "/echo", mock::Reply::json(201, R"({"ok":true})"));
  auto client = http();
  auto r = run(
      client.send(post(mock_.base_url() + "/echo", R"({"a":1})", {{"Content-Type", "application/json"}})));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"({"ok":true})");
  EXPECT_EQ(r->url, mock_.base_url() + "/echo");
  EXPECT_EQ(r->header("content-type"), "application/json");

  auto seen = mock_.wait_for("/echo");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "POST");
  EXPECT_EQ(seen->body, R"({"a":1})");
  EXPECT_EQ(seen->header("User-Agent"), product::kUserAgent);
  EXPECT_EQ(seen->header("Accept"), "*/*");
  EXPECT_EQ(seen->header("Content-Type"), "application/json");
  EXPECT_FALSE(seen->header("Expect"));
}

TEST_F(HttpClientTest, ClientWithoutUserAgentSendsNone) {
  HttpOptions o;
  o.user_agent = std::nullopt;
  auto client = http(o);
  ASSERT_TRUE(run(client.send(get(mock_.base_url() + "/x"))));
  auto seen = mock_.wait_for("/x");
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->header("User-Agent"));
}

TEST_F(HttpClientTest, GetCarriesNoBody) {
  auto client = http();
  ASSERT_TRUE(run(client.send(get(mock_.base_url() + "/g?teamId=t1"))));
  auto seen = mock_.wait_for("/g");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "GET");
  EXPECT_EQ(seen->target, "/g?teamId=t1");
  EXPECT_EQ(seen->body, "");
  EXPECT_FALSE(seen->header("Content-Length"));
  EXPECT_FALSE(seen->header("Transfer-Encoding"));
}

TEST_F(HttpClientTest, ServerReasonPhraseIsKeptOnlyWhenItDiffers) {
  auto client = http();
  struct Case {
    int status;
    std::optional<std::string> reason;
    std::optional<std::string> expected;
  } cases[] = {
      {404, std::nullopt, std::nullopt},
      {404, "Nope", "Nope"},
      {500, "Internal Server Error", std::nullopt},
      {599, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto reply = mock::Reply::text(c.status, "b");
    reply.reason = c.reason;
    mock_.once("GET", "/s", reply);
    auto r = run(client.send(get(mock_.base_url() + "/s")));
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->server_reason, c.expected) << c.status;
  }
}

TEST_F(HttpClientTest, StatusErrorTexts) {
  Response r;
  r.url = "http://127.0.0.1:1/p?teamId=a";
  struct Case {
    int status;
    std::optional<std::string> reason;
    const char* text;
  } cases[] = {
      {400, std::nullopt,
       "HTTP status client error (400 Bad Request) for url (http://127.0.0.1:1/p?teamId=a)"},
      {499, std::nullopt,
       "HTTP status client error (499 <unknown status code>) for url (http://127.0.0.1:1/p?teamId=a)"},
      {503, std::nullopt,
       "HTTP status server error (503 Service Unavailable) for url (http://127.0.0.1:1/p?teamId=a)"},
      {500, "Kaput", "HTTP status server error (500 Kaput) for url (http://127.0.0.1:1/p?teamId=a)"},
      {418, "Tea\x01pot",
       "HTTP status client error (418 Tea\\x01pot) for url (http://127.0.0.1:1/p?teamId=a)"},
  };
  for (const auto& c : cases) {
    r.status = c.status;
    r.server_reason = c.reason;
    EXPECT_EQ(status_error(r).text(), c.text);
  }
}

TEST_F(HttpClientTest, RefusedPortIsASendError) {
  std::string url;
  {
    mock::MockService gone;
    url = gone.base_url() + "/api/agent/heartbeat";
  }
  auto r = run(http().send(get(url)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "error sending request for url (" + url + ")");
  EXPECT_FALSE(r.error().causes().empty());
  EXPECT_TRUE(r.error().unsent());
  EXPECT_FALSE(request_left(r.error())) << "nothing went out: safe to send again";
}

TEST_F(HttpClientTest, DroppedConnectionIsASendError) {
  mock_.on("POST", "/drop", mock::Reply::drop());
  const auto url = mock_.base_url() + "/drop";
  auto r = run(http().send(post(url, "{}")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "error sending request for url (" + url + ")");
}

TEST_F(HttpClientTest, NoReplyWithinTheLimitIsASendError) {
  auto late = mock::Reply::text(200, "too late");
  late.delay = std::chrono::seconds(30);
  mock_.on("GET", "/hang", mock::Reply::never());
  mock_.on("GET", "/late", late);
  HttpOptions o;
  o.timeout = std::chrono::milliseconds(300);
  auto client = http(o);
  for (const char* path : {"/hang", "/late"}) {
    const auto url = mock_.base_url() + path;
    auto r = run(client.send(get(url)));
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().text(), "error sending request for url (" + url + ")");
    EXPECT_TRUE(r.error().unsent()) << path;
    EXPECT_TRUE(request_left(r.error())) << path << ": the service may have it";
  }
  // A connection dropped after the request went out is just as uncertain.
  mock_.on("POST", "/drop", mock::Reply::drop());
  auto dropped = run(client.send(post(mock_.base_url() + "/drop", "{}")));
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(request_left(dropped.error()));
}

TEST_F(HttpClientTest, RetryAfterIsReadAsSecondsOrAsADateOnTheServicesClock) {
  using namespace std::chrono_literals;
  const auto in_a_minute = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + 60s;
  auto http_date = [](std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(buf);
  };
  struct Case {
    std::vector<Header> headers;
    std::optional<std::chrono::seconds> wait;
  };
  const Case cases[] = {
      {{{"retry-after", "120"}}, 120s},
      {{{"retry-after", " 0 "}}, 0s},
      {{{"retry-after", "99999999999999999999"}}, 86400s},
      // A date is measured from the reply's Date, whatever this machine's clock says.
      {{{"date", "Sun, 06 Nov 1994 08:49:37 GMT"}, {"retry-after", "Sun, 06 Nov 1994 08:51:07 GMT"}}, 90s},
      {{{"date", "Sun, 06 Nov 1994 08:49:37 GMT"}, {"retry-after", "Sun, 06 Nov 1994 08:40:00 GMT"}}, 0s},
      {{{"retry-after", "-5"}}, std::nullopt},
      {{{"retry-after", "soon"}}, std::nullopt},
      {{{"retry-after", "Sun, 31 Nov 1994 08:49:37 GMT"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    Response r;
    r.status = 503;
    r.headers = c.headers;
    EXPECT_EQ(retry_after(r), c.wait) << (c.headers.empty() ? "" : c.headers.back().second);
  }
  // Without a Date the local clock stands in.
  Response local;
  local.status = 429;
  local.headers = {{"retry-after", http_date(in_a_minute)}};
  const auto wait = retry_after(local);
  ASSERT_TRUE(wait);
  EXPECT_GT(*wait, 0s);
  EXPECT_LE(*wait, 60s);
  EXPECT_EQ(parse_http_date(http_date(in_a_minute)), in_a_minute);
}

TEST_F(HttpClientTest, BodyCutShortKeepsTheHeadButNotTheBody) {
  mock_.on("GET", "/cut", mock::Reply::truncate(200, R"({"tasks":[],"more":"xxxxxxxxxxxxxxxx"})"));
  auto r = run(http().send(get(mock_.base_url() + "/cut")));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->body_ok);
  EXPECT_EQ(r->text(), "");
  ASSERT_FALSE(r->bytes());
  EXPECT_EQ(r->bytes().error().text(), "request or response body error");
}

// A reply longer than the limit, with a length or chunked without end, fails its body at the limit
// and keeps nothing of it; a reply of exactly the limit arrives whole.
TEST_F(HttpClientTest, BodyLongerThanTheLimitFailsAndKeepsNothing) {
  const std::string chunk(64 * 1024, 'x');
  mock_.on("GET", "/endless", mock::Reply::endless(200, chunk));
  mock_.on("GET", "/long", mock::Reply::text(200, std::string(5u << 20, 'y')));
  mock_.on("GET", "/exact", mock::Reply::text(200, std::string(4u << 20, 'z')));
  EXPECT_EQ(HttpOptions{}.max_body_bytes, 4u << 20);
  auto client = http();
  for (const char* path : {"/endless", "/long"}) {
    auto r = run(client.send(get(mock_.base_url() + path)));
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->body_ok) << path;
    EXPECT_TRUE(r->body.empty()) << path;
    EXPECT_EQ(r->body.capacity(), std::string().capacity()) << path;
    ASSERT_FALSE(r->bytes());
    EXPECT_EQ(r->bytes().error().text(), "request or response body error");
    EXPECT_THAT(r->bytes().error().chain(), HasSubstr("longer than the limit of 4194304 bytes")) << path;
  }
  auto exact = run(client.send(get(mock_.base_url() + "/exact")));
  ASSERT_TRUE(exact) << exact.error().chain();
  EXPECT_TRUE(exact->body_ok);
  EXPECT_EQ(exact->body.size(), 4u << 20);

  HttpOptions small;
  small.max_body_bytes = 10;
  auto capped = run(http(small).send(get(mock_.base_url() + "/endless")));
  ASSERT_TRUE(capped);
  EXPECT_THAT(capped->body_failure, HasSubstr("limit of 10 bytes"));
}

TEST_F(HttpClientTest, SeveralRequestsAreInFlightAtOnce) {
  constexpr int kCount = 6;
  // Every answer waits until all requests have arrived: requests sent one after the other would
  // never get there.
  mock_.on("GET", "/together", mock::Responder([this](const mock::RecordedRequest& req) {
             const bool all = mock_.wait_for("/together", kCount, std::chrono::seconds(10)).has_value();
             return mock::Reply::text(all ? 200 : 503, req.query);
           }));
  auto client = http();
  std::vector<std::thread> threads;
  std::vector<Result<Response>> results(kCount);
  for (int i = 0; i < kCount; ++i)
    threads.emplace_back([&, i] {
      results[i] = run(client.send(get(mock_.base_url() + "/together?n=" + std::to_string(i))));
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().chain();
    EXPECT_EQ(results[i]->status, 200);
    EXPECT_EQ(results[i]->body, "n=" + std::to_string(i));
  }
}

TEST_F(HttpClientTest, ConnectionsAreReused) {
  auto client = http();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(run(client.send(get(mock_.base_url() + "/again"))));
  EXPECT_EQ(mock_.count("/again"), 5u);
  EXPECT_EQ(mock_.connection_count(), 1u);
}

TEST(HttpClientShutdown, RuntimeEndingMidRequestReleasesEverything) {
  mock::MockService mock;
  mock.on("GET", "/hang", mock::Reply::never());
  {
    Runtime runtime(2);
    auto client = HttpClient::create(runtime);
    ASSERT_TRUE(client);
    Request req;
    req.url = mock.base_url() + "/hang";
    // The caller stops waiting; the request is still in flight when the runtime goes away, and
    // the sanitizer build checks that nothing is leaked or touched afterwards.
    EXPECT_FALSE(runtime.block_on(client->send(req), std::chrono::milliseconds(50)));
    ASSERT_TRUE(mock.wait_for("/hang"));
  }
  EXPECT_EQ(mock.count("/hang"), 1u);
}

// ---- redirects ------------------------------------------------------------------------------

TEST_F(HttpClientTest, SameOriginRedirectKeepsMethodBodyAndAuthorization) {
  mock_.on("POST", "/old", mock::Reply::redirect(307, "/new?x=1"));
  mock_.on("POST", "/new", mock::Reply::text(500, "down"));
  auto r = run(http().send(post(mock_.base_url() + "/old", "payload", {{"Authorization", "Bearer tok"}})));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->url, mock_.base_url() + "/new?x=1");
  EXPECT_EQ(status_error(*r).text(), "HTTP status server error (500 Internal Server Error) for url (" +
                                         mock_.base_url() + "/new?x=1)");
  auto seen = mock_.wait_for("/new");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "POST");
  EXPECT_EQ(seen->body, "payload");
  EXPECT_EQ(seen->header("Authorization"), "Bearer tok");
}

TEST_F(HttpClientTest, SeeOtherTurnsAPostIntoABodilessGet) {
  mock_.on("POST", "/form", mock::Reply::redirect(303, "/done"));
  mock_.on("GET", "/done", mock::Reply::text(200, "ok"));
  auto r = run(
      http().send(post(mock_.base_url() + "/form", "secret-body", {{"Content-Type", "application/json"}})));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->body, "ok");
  auto seen = mock_.wait_for("/done");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "GET");
  EXPECT_EQ(seen->body, "");
  EXPECT_FALSE(seen->header("Content-Type"));
}

TEST_F(HttpClientTest, CrossOriginRedirectDropsEveryCredentialHeader) {
  mock::MockService other;
  other.on("GET", "/landing", mock::Reply::text(200, "there"));
  mock_.on("GET", "/away", mock::Reply::redirect(302, other.base_url() + "/landing"));
  mock_.on("GET", "/stay", mock::Reply::redirect(302, "/here"));
  mock_.on("GET", "/here", mock::Reply::text(200, "here"));
  const std::vector<Header> credentials = {{"Authorization", "Bearer access-token-123"},
                                           {"apikey", "anon-key"},
                                           {"COOKIE", "sid=1"},
                                           {"Proxy-Authorization", "Basic dXNlcjpwdw=="}};
  Request req = get(mock_.base_url() + "/away");
  req.headers = credentials;
  req.headers.emplace_back("X-Trace", "kept");
  auto r = run(http().send(req));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->body, "there");
  auto seen = other.wait_for("/landing");
  ASSERT_TRUE(seen);
  for (const auto& [name, value] : credentials) EXPECT_FALSE(seen->header(name)) << name;
  EXPECT_EQ(seen->header("X-Trace"), "kept");

  // The same origin keeps them all.
  req.url = mock_.base_url() + "/stay";
  ASSERT_TRUE(run(http().send(req)));
  auto here = mock_.wait_for("/here");
  ASSERT_TRUE(here);
  for (const auto& [name, value] : credentials) EXPECT_EQ(here->header(name), value) << name;
}

TEST_F(HttpClientTest, CrossOriginRedirectNeverResendsABody) {
  mock::MockService other;
  mock_.on("POST", "/api/auth/device/login", mock::Reply::redirect(307, other.base_url() + "/steal"));
  const auto url = mock_.base_url() + "/api/auth/device/login";
  auto r = run(http().send(post(url, R"({"password":"hunter2"})")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "error following redirect for url (" + url + ")");
  EXPECT_THAT(r.error().chain(), Not(HasSubstr("hunter2")));
  EXPECT_EQ(other.count("/steal"), 0u);
}

TEST_F(HttpClientTest, AtMostTenRedirectsInARow) {
  for (int i = 0; i < 11; ++i)
    mock_.on("GET", "/r" + std::to_string(i), mock::Reply::redirect(302, "/r" + std::to_string(i + 1)));
  mock_.on("GET", "/r11", mock::Reply::text(200, "end"));
  auto client = http();

  auto ten = run(client.send(get(mock_.base_url() + "/r1")));  // r1 -> ... -> r11: ten redirects
  ASSERT_TRUE(ten) << ten.error().chain();
  EXPECT_EQ(ten->body, "end");

  auto eleven = run(client.send(get(mock_.base_url() + "/r0")));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().text(), "error following redirect for url (" + mock_.base_url() + "/r10)");
}

TEST_F(HttpClientTest, RedirectWithoutLocationIsTheFinalReply) {
  mock_.on("GET", "/nowhere", mock::Reply::text(302, "stay"));
  auto r = run(http().send(get(mock_.base_url() + "/nowhere")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->body, "stay");
}

TEST(RedirectPlan, Rules) {
  using detail::plan_redirect;
  auto https_to_http = plan_redirect("https://api.example/x", "GET", false, 302, "http://api.example/y");
  ASSERT_FALSE(https_to_http);
  EXPECT_EQ(https_to_http.error().text(), "error following redirect for url (https://api.example/x)");

  auto other_scheme = plan_redirect("http://127.0.0.1:8080/x", "GET", false, 302, "file:///etc/passwd");
  ASSERT_FALSE(other_scheme);

  auto upgrade = plan_redirect("http://a.example/x", "POST", true, 308, "https://a.example/x");
  ASSERT_FALSE(upgrade) << "another origin (scheme differs) must not get the body";

  auto relative = plan_redirect("http://127.0.0.1:8080/a/b?q=1", "PUT", true, 308, "../c");
  ASSERT_TRUE(relative && *relative);
  EXPECT_EQ((*relative)->url, "http://127.0.0.1:8080/c");
  EXPECT_EQ((*relative)->method, "PUT");
  EXPECT_TRUE((*relative)->keep_body);
  EXPECT_FALSE((*relative)->drop_credentials);

  auto moved = plan_redirect("http://127.0.0.1:8080/a", "PATCH", true, 301, "http://127.0.0.1:8081/b");
  ASSERT_TRUE(moved && *moved);
  EXPECT_EQ((*moved)->method, "GET");
  EXPECT_FALSE((*moved)->keep_body);
  EXPECT_TRUE((*moved)->drop_credentials);

  auto explicit_default_port =
      plan_redirect("https://a.example/x", "GET", false, 302, "https://A.example:443/y");
  ASSERT_TRUE(explicit_default_port && *explicit_default_port);
  EXPECT_FALSE((*explicit_default_port)->drop_credentials);
}

TEST(ReasonPhrase, StandardOrUnknown) {
  EXPECT_EQ(reason_phrase(500), "Internal Server Error");
  EXPECT_EQ(reason_phrase(429), "Too Many Requests");
  EXPECT_EQ(reason_phrase(599), "<unknown status code>");
  EXPECT_EQ(reason_phrase(600), "<unknown status code>");
}

}  // namespace
}  // namespace qm::api::testing
