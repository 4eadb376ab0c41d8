// The product API client against the loopback mock: the endpoint table, the three reply rules,
// the endpoint texts, the query encoding and what never leaks into a text or a log line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "api_test_support.h"

namespace qm::api::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using ApiClientTest = ApiFixture;

constexpr const char* kToken = "access-tok-SECRET";

wire::HeartbeatBody heartbeat() {
  wire::HeartbeatBody b;
  b.team_id = "t1";
  b.window_category = "ide";
  b.connection_state = "connected";
  b.client_version = "0.1.0";
  return b;
}

wire::SelectTaskBody select_body() {
  return {"t1", "task-9", "dabc-1", "desktop:dev"};
}

constexpr const char* kLoginReply =
    R"({"access_token":"a","expires_in":3600,"refresh_token":"r","team_id":"t1","team_slug":"s","team_name":"N"})";

TEST_F(ApiClientTest, EveryEndpointSendsItsRequest) {
  auto c = api();
  struct Row {
    const char* method;
    const char* path;
    const char* target;
    bool bearer;
    const char* reply;
    std::string body;  // expected request body; empty for GET
    std::function<asio::awaitable<bool>()> call;
  };
  wire::ImportTaskBody import{.team_id = "t1",
                              .provider = "jira",
                              .external_id = "10",
                              .external_key = "K-1",
                              .title = "T",
                              .assign = true};
  const wire::LoginBody login{"e@x", "pw", "d", "Desktop agent", "0.1.0"};
  const wire::RefreshBody refresh{"rt", "d"};
  const wire::ExchangeSupabaseBody exchange{"sb", "d", "L", "0.1.0"};
  const wire::ClearTaskBody clear{"t1", "e", "idle_close", "desktop:d", std::nullopt};
  const wire::AuditSummaryBody summary{"t1", "2026-01-01T10:00:00Z", {{"signed_in", 2}}};
  const wire::ResumeTaskBody resume{"t1", true};
  const wire::UnpauseTaskBody unpause{"t1"};
  const wire::CreateManualTaskBody manual{"t1", "Fix", std::nullopt, std::nullopt};
  const wire::StandupSaveBody standup{"t1", "y", "t", "b"};
  const std::string email = "e@x", team = "t1", bug = "bug", locale = "pt-BR";
  const Row rows[] = {
      {"POST", "/api/auth/device/login", "/api/auth/device/login", false, kLoginReply,
       R"({"email":"e@x","password":"pw","device_id":"d","device_label":"Desktop agent","client_version":"0.1.0"})",
       [&]() -> asio::awaitable<bool> { co_return (co_await c.login(login)).has_value(); }},
      {"POST", "/api/auth/device/password-reset", "/api/auth/device/password-reset", false, "",
       R"({"email":"e@x"})",
       [&]() -> asio::awaitable<bool> { co_return (co_await c.password_reset(email)).has_value(); }},
      {"POST", "/api/auth/device/refresh", "/api/auth/device/refresh", false,
       R"({"access_token":"a","expires_in":5})", R"({"refresh_token":"rt","device_id":"d"})",
       [&]() -> asio::awaitable<bool> { co_return (co_await c.refresh_device_token(refresh)).has_value(); }},
      {"POST", "/api/auth/device/exchange-supabase", "/api/auth/device/exchange-supabase", false, kLoginReply,
       R"({"supabase_access_token":"sb","device_id":"d","device_label":"L","client_version":"0.1.0"})",
       [&]() -> asio::awaitable<bool> { co_return (co_await c.exchange_supabase(exchange)).has_value(); }},
      {"POST", "/api/agent/heartbeat", "/api/agent/heartbeat", true, "",
       R"({"team_id":"t1","idle_seconds":0,"session_active_seconds":0,"session_idle_seconds":0,"interval_active_seconds":0,"interval_idle_seconds":0,"window_category":"ide","connection_state":"connected","client_version":"0.1.0"})",
       [&]() -> asio::awaitable<bool> {
         co_return (co_await c.post_heartbeat(kToken, heartbeat())).has_value();
       }},
      {"GET", "/api/agent/bootstrap", "/api/agent/bootstrap?teamId=t1", true, R"({"tasks":[]})", "",
       [&]() -> asio::awaitable<bool> { co_return (co_await c.fetch_bootstrap(kToken, team)).has_value(); }},
      {"POST", "/api/tasks/select", "/api/tasks/select", true, R"({"ok":true,"idempotent":false})",
       R"({"teamId":"t1","externalTaskId":"task-9","clientEventId":"dabc-1","clientId":"desktop:dev"})",
       [&]() -> asio::awaitable<bool> {
         co_return (co_await c.select_task(kToken, select_body())).has_value();
       }},
      {"POST", "/api/tasks/clear", "/api/tasks/clear", true, "",
       R"({"teamId":"t1","clientEventId":"e","reason":"idle_close","clientId":"desktop:d"})",
       [&]() -> asio::awaitable<bool> { co_return (co_await c.clear_task(kToken, clear)).has_value(); }},
      {"POST", "/api/agent/audit-summary", "/api/agent/audit-summary", true, "",
       R"({"team_id":"t1","period_start":"2026-01-01T10:00:00Z","summaries":[{"event_type":"signed_in","event_count":2}]})",
       [&]() -> asio::awaitable<bool> {
         co_return (co_await c.post_audit_summary(kToken, summary)).has_value();
       }},
      {"GET", "/api/agent/realtime-token", "/api/agent/realtime-token", true,
       R"({"token":"rt","expires_at":-5})", "",
       [&]() -> asio::awaitable<bool> { co_return (co_await c.realtime_token(kToken)).has_value(); }},
      {"PATCH", "/api/agent/me", "/api/agent/me", true, "", R"({"locale":"pt-BR"})",
       [&]() -> asio::awaitable<bool> { co_return (co_await c.set_locale(kToken, locale)).has_value(); }},
      {"GET", "/api/tasks/search", "/api/tasks/search?teamId=t1&q=bug", true, R"({"tasks":[]})", "",
       [&]() -> asio::awaitable<bool> {
         co_return (co_await c.search_tasks(kToken, team, bug)).has_value();
       }},
      {"GET", "/api/tasks/suggested", "/api/tasks/suggested?teamId=t1", true, R"({"tasks":[]})", "",
       [&]() -> asio::awaitable<bool> { co_return (co_await c.suggested_tasks(kToken, team)).has_value(); }},
      {"POST", "/api/tasks/resume", "/api/tasks/resume", true, "", R"({"teamId":"t1","keep":true})",
       [&]() -> asio::awaitable<bool> { co_return (co_await c.resume_task(kToken, resume)).has_value(); }},
      {"POST", "/api/tasks/unpause", "/api/tasks/unpause", true, R"({"ok":true,"was_paused":true})",
       R"({"teamId":"t1"})",
       [&]() -> asio::awaitable<bool> { co_return (co_await c.unpause_task(kToken, unpause)).has_value(); }},
      {"GET", "/api/integrations/auto-transition", "/api/integrations/auto-transition?teamId=t1", true, "{}",
       "",
       [&]() -> asio::awaitable<bool> {
         co_return (co_await c.transition_config(kToken, team)).has_value();
       }},
      {"POST", "/api/tasks/manual", "/api/tasks/manual", true,
       R"({"task":{"id":"m1","provider":"manual","external_id":"m1"}})", R"({"teamId":"t1","title":"Fix"})",
       [&]() -> asio::awaitable<bool> {
         co_return (co_await c.create_manual_task(kToken, manual)).has_value();
       }},
      {"POST", "/api/tasks/import", "/api/tasks/import", true,
       R"({"task":{"id":"i1","provider":"jira","external_id":"10"}})",
       R"({"teamId":"t1","provider":"jira","externalId":"10","externalKey":"K-1","title":"T","assign":true})",
       [&]() -> asio::awaitable<bool> { co_return (co_await c.import_task(kToken, import)).has_value(); }},
      {"GET", "/api/standups", "/api/standups?teamId=t1", true, R"({"day":"2026-01-01","suggestion":""})", "",
       [&]() -> asio::awaitable<bool> { co_return (co_await c.get_standup(kToken, team)).has_value(); }},
      {"PUT", "/api/standups", "/api/standups", true, "",
       R"({"teamId":"t1","yesterday":"y","today":"t","blockers":"b"})",
       [&]() -> asio::awaitable<bool> { co_return (co_await c.save_standup(kToken, standup)).has_value(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    mock_.on(row.method, row.path, mock::Reply::json(200, row.reply));
    mock_.clear_requests();
    EXPECT_TRUE(run(row.call()));
    auto seen = mock_.requests(row.path);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, row.method);
    EXPECT_EQ(seen[0].target, row.target);
    EXPECT_EQ(seen[0].body, row.body);
    EXPECT_EQ(seen[0].header("Authorization"),
              row.bearer ? std::optional<std::string>(std::string("Bearer ") + kToken) : std::nullopt);
    EXPECT_EQ(seen[0].header("Content-Type"),
              row.body.empty() ? std::nullopt : std::optional<std::string>("application/json"));
    EXPECT_EQ(seen[0].header("User-Agent"), product::kUserAgent);
  }
}

TEST_F(ApiClientTest, StatusCheckJudgesOnlyFourAndFiveHundreds) {
  auto c = api();
  const auto url = mock_.base_url() + "/api/agent/heartbeat";
  struct Case {
    int status;
    std::optional<std::string> reason;
    std::optional<std::string> error;  // none: success
  } cases[] = {
      {200, std::nullopt, std::nullopt},
      {204, std::nullopt, std::nullopt},
      {304, std::nullopt, std::nullopt},
      {600, std::nullopt, std::nullopt},
      {399, std::nullopt, std::nullopt},
      {400, std::nullopt, "HTTP status client error (400 Bad Request) for url (" + url + ")"},
      {404, "No Such Team", "HTTP status client error (404 No Such Team) for url (" + url + ")"},
      {500, std::nullopt, "HTTP status server error (500 Internal Server Error) for url (" + url + ")"},
      {599, std::nullopt, "HTTP status server error (599 <unknown status code>) for url (" + url + ")"},
  };
  for (const auto& k : cases) {
    auto reply = mock::Reply::json(k.status, R"({"not":"read"})");
    reply.reason = k.reason;
    mock_.once("POST", "/api/agent/heartbeat", reply);
    auto r = run(c.post_heartbeat(kToken, heartbeat()));
    if (!k.error) {
      EXPECT_TRUE(r) << k.status << ": " << r.error().chain();
    } else {
      ASSERT_FALSE(r) << k.status;
      EXPECT_EQ(r.error().text(), *k.error);
    }
  }
}

// Something between the agent and the service (a proxy's page, a captive portal) can answer 200
// for it: a success that is not the service's JSON did not reach the service.
TEST_F(ApiClientTest, StatusCheckSuccessMustBeTheServicesKindOfReply) {
  auto c = api();
  auto typed = [](std::string type, std::string body) {
    auto r = mock::Reply::json(200, std::move(body));
    r.headers = {{"Content-Type", std::move(type)}};
    return r;
  };
  struct Case {
    mock::Reply reply;
    std::optional<std::string> cause;  // none: success
  };
  const Case cases[] = {
      {typed("application/json; charset=utf-8", "{}"), std::nullopt},
      {typed("Application/JSON", "{}"), std::nullopt},
      {typed("application/problem+json", "{}"), std::nullopt},
      {mock::Reply::text(200, ""), std::nullopt},
      {typed("text/html; charset=UTF-8", "<html><body>Sign in to the network</body></html>"),
       "the reply is text/html, not JSON"},
      {mock::Reply::text(200, "ok"), "the reply is text/plain, not JSON"},
      {[] {
         auto r = mock::Reply::json(200, "{}");
         r.headers.clear();
         return r;
       }(),
       "the reply is untyped, not JSON"},
  };
  for (const auto& k : cases) {
    for (const char* path : {"/api/agent/heartbeat", "/api/tasks/clear"}) {
      mock_.once("POST", path, k.reply);
      auto r = std::string_view(path) == "/api/agent/heartbeat"
                   ? run(c.post_heartbeat(kToken, heartbeat()))
                   : run(c.clear_task(kToken, wire::ClearTaskBody{}));
      if (!k.cause) {
        EXPECT_TRUE(r) << path << " " << k.reply.body << ": " << r.error().chain();
      } else {
        ASSERT_FALSE(r) << path << " " << k.reply.body;
        EXPECT_EQ(r.error().text(), "error decoding response body");
        EXPECT_THAT(r.error().causes(), ::testing::Contains(*k.cause));
        EXPECT_FALSE(r.error().unsent());
      }
    }
  }
}

TEST_F(ApiClientTest, StatusCheckRowWithRecordReadsEveryOtherStatus) {
  auto c = api();
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string cause;
  } cases[] = {
      {200, R"({"ok":true,"idempotent":true,"event_id":"e"})", true, ""},
      {600, R"({"ok":true,"idempotent":true})", true, ""},
      {204, "", false, "EOF while parsing a value at line 1 column 0"},
      {304, "", false, "EOF while parsing a value at line 1 column 0"},
      {200, R"({"ok":true})", false, "missing field `idempotent` at line 1 column 11"},
  };
  for (const auto& k : cases) {
    mock_.once("POST", "/api/tasks/select", mock::Reply::json(k.status, k.body));
    auto r = run(c.select_task(kToken, select_body()));
    EXPECT_EQ(r.has_value(), k.ok) << k.status << " " << k.body;
    if (!k.ok && !r) {
      EXPECT_EQ(r.error().text(), "error decoding response body");
      EXPECT_THAT(r.error().causes(), ::testing::Contains(k.cause));
    }
  }
}

TEST_F(ApiClientTest, BodyThatFailsToArriveIsABodyErrorOnlyWhereTheBodyIsRead) {
  auto c = api();
  mock_.on("POST", "/api/tasks/select", mock::Reply::truncate(200, R"({"ok":true,"idempotent":true})"));
  auto select = run(c.select_task(kToken, select_body()));
  ASSERT_FALSE(select);
  EXPECT_EQ(select.error().text(), "request or response body error");

  mock_.on("POST", "/api/agent/heartbeat", mock::Reply::truncate(200, R"({"ignored":true})"));
  EXPECT_TRUE(run(c.post_heartbeat(kToken, heartbeat())));
}

TEST_F(ApiClientTest, SuccessRangeRowsUseTheirOwnTexts) {
  auto c = api();
  const auto boot_url = mock_.base_url() + "/api/agent/bootstrap?teamId=team+1%2F2";
  const std::string odd_team = "team 1/2", team = "t1";
  struct Case {
    const char* path;
    const char* method;
    int status;
    std::string body;
    std::string error;
    std::function<asio::awaitable<Result<void>>()> call;
  } cases[] = {
      {"/api/agent/bootstrap", "GET", 404, "no team", "bootstrap 404 Not Found " + boot_url + ": no team",
       [&]() -> asio::awaitable<Result<void>> {
         auto r = co_await c.fetch_bootstrap(kToken, odd_team);
         if (!r) co_return fail(r.error());
         co_return Result<void>{};
       }},
      {"/api/agent/bootstrap", "GET", 304, "", "bootstrap 304 Not Modified " + boot_url + ": ",
       [&]() -> asio::awaitable<Result<void>> {
         auto r = co_await c.fetch_bootstrap(kToken, odd_team);
         if (!r) co_return fail(r.error());
         co_return Result<void>{};
       }},
      {"/api/agent/bootstrap", "GET", 204, "", "error decoding response body",
       [&]() -> asio::awaitable<Result<void>> {
         auto r = co_await c.fetch_bootstrap(kToken, odd_team);
         if (!r) co_return fail(r.error());
         co_return Result<void>{};
       }},
      {"/api/agent/realtime-token", "GET", 500, "{\"error\":1}",
       "realtime_token 500 Internal Server Error: [withheld: 11 bytes]",
       [&]() -> asio::awaitable<Result<void>> {
         auto r = co_await c.realtime_token(kToken);
         if (!r) co_return fail(r.error());
         co_return Result<void>{};
       }},
      {"/api/standups", "GET", 599, "odd", "get_standup 599 <unknown status code>: odd",
       [&]() -> asio::awaitable<Result<void>> {
         auto r = co_await c.get_standup(kToken, team);
         if (!r) co_return fail(r.error());
         co_return Result<void>{};
       }},
      {"/api/tasks/suggested", "GET", 502, "gw", "suggested_tasks: 502 Bad Gateway",
       [&]() -> asio::awaitable<Result<void>> {
         auto r = co_await c.suggested_tasks(kToken, team);
         if (!r) co_return fail(r.error());
         co_return Result<void>{};
       }},
      {"/api/tasks/search", "GET", 429, "slow down", "search_tasks: 429 Too Many Requests",
       [&]() -> asio::awaitable<Result<void>> {
         auto r = co_await c.search_tasks(kToken, team, team);
         if (!r) co_return fail(r.error());
         co_return Result<void>{};
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.error);
    mock_.once(k.method, k.path, mock::Reply::text(k.status, k.body));
    auto r = run(k.call());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), k.error);
  }
  const auto lines = sink_->texts();
  EXPECT_THAT(
      lines, ::testing::Contains("WARN quillmarsh_agent_lib::api suggested_tasks failed status=502 body=gw"));
  EXPECT_THAT(lines, ::testing::Contains(
                         "WARN quillmarsh_agent_lib::api search_tasks failed status=429 body=slow down"));
  EXPECT_EQ(lines.size(), 2u) << "the API client logs nothing else";
}

TEST_F(ApiClientTest, FailureBodyTextIsDecodedLossily) {
  auto c = api();
  mock_.once("GET", "/api/standups", mock::Reply::text(503, "bad \xFF byte"));
  auto r = run(c.get_standup(kToken, "team-1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "get_standup 503 Service Unavailable: bad \xEF\xBF\xBD byte");
}

TEST_F(ApiClientTest, SnapshotCarriesTheReplysOwnTimeNeverTheBodys) {
  auto c = api();
  const std::string body = R"({"tasks":[],"served_at":"from the body"})";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    wire::MaybeAbsent<std::string> served_at;
  } cases[] = {
      {"with a Date header", {{"Date", "Fri, 18 Dec 2026 01:30:00 GMT"}}, "Fri, 18 Dec 2026 01:30:00 GMT"},
      {"without one", {}, std::nullopt},
  };
  for (const auto& k : cases) {
    auto reply = mock::Reply::json(200, body);
    reply.headers.insert(reply.headers.end(), k.headers.begin(), k.headers.end());
    mock_.once("GET", "/api/agent/bootstrap", reply);
    auto r = run(c.fetch_bootstrap(kToken, "t1"));
    ASSERT_TRUE(r) << k.name;
    EXPECT_EQ(r->served_at, k.served_at) << k.name;
  }
}

TEST_F(ApiClientTest, RefreshRule) {
  auto c = api();
  using Kind = RefreshError::Kind;
  const std::string rotation = R"({"error":{"code":"rotation_conflict","message":"retry"}})";
  struct Case {
    mock::Reply reply;
    std::optional<Kind> kind;  // none: success
    std::string payload;       // body for Unauthorized/RotationConflict, error text for Other
  } cases[] = {
      {mock::Reply::json(200, R"({"access_token":"new","expires_in":900,"refresh_token":"r2"})"),
       std::nullopt, ""},
      {mock::Reply::json(401, R"({"error":"expired"})"), Kind::Unauthorized, R"({"error":"expired"})"},
      {mock::Reply::truncate(401, R"({"error":"expired"})"), Kind::Unauthorized, ""},
      {mock::Reply::json(409, rotation), Kind::RotationConflict, rotation},
      {mock::Reply::json(409, R"({"error":{"code":"ROTATION_CONFLICT"}})"), Kind::Other,
       "refresh 409 (unexpected code): [withheld: 38 bytes, error code ROTATION_CONFLICT]"},
      {mock::Reply::json(409, R"({"error":{"code":7}})"), Kind::Other,
       "refresh 409 (unexpected code): [withheld: 20 bytes]"},
      {mock::Reply::text(409, "conflict"), Kind::Other, "refresh 409 (unexpected code): [withheld: 8 bytes]"},
      {mock::Reply::text(500, "boom"), Kind::Other, "refresh 500 Internal Server Error: [withheld: 4 bytes]"},
      {mock::Reply::text(599, "odd"), Kind::Other, "refresh 599 <unknown status code>: [withheld: 3 bytes]"},
      {mock::Reply::text(302, "moved?"), Kind::Other, "refresh 302 Found: [withheld: 6 bytes]"},
      {mock::Reply::json(200, R"({"access_token":"new"})"), Kind::Other, "error decoding response body"},
      {mock::Reply::drop(), Kind::Other,
       "error sending request for url (" + mock_.base_url() + "/api/auth/device/refresh)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.payload);
    // A standing answer: libcurl re-sends once when a reused connection drops without a reply.
    mock_.on("POST", "/api/auth/device/refresh", k.reply);
    auto r = run(c.refresh_device_token({"refresh-SECRET", "dev"}));
    if (!k.kind) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->access_token, "new");
      EXPECT_EQ(r->expires_in, 900u);
      EXPECT_EQ(r->refresh_token, "r2");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, *k.kind);
    if (*k.kind == Kind::Other)
      EXPECT_EQ(r.error().error.text(), k.payload);
    else
      EXPECT_EQ(r.error().body, k.payload);
    EXPECT_THAT(r.error().error.chain(), Not(HasSubstr("refresh-SECRET")));
  }
}

TEST_F(ApiClientTest, ImportFailureText) {
  auto c = api();
  const std::string long_text(300, 'x');
  // 150 ASCII letters and 100 two-byte letters: the cut falls after 50 of the latter.
  std::string mixed(150, 'a');
  for (int i = 0; i < 100; ++i) mixed += "\xC3\xA9";
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"error":{"message":"Issue already tracked"}})", "Issue already tracked"},
      {R"({"error":{"message":""}})", ""},
      {R"({"error":{"message":5}})", R"({"error":{"message":5}})"},
      {long_text, std::string(200, 'x')},
      {mixed, mixed.substr(0, 150 + 2 * 50)},
  };
  for (const auto& k : cases) {
    mock_.once("POST", "/api/tasks/import", mock::Reply::json(422, k.body));
    auto r =
        run(c.import_task(kToken, {.team_id = "t1", .provider = "linear", .external_id = "1", .title = "T"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), k.error);
  }
}

TEST_F(ApiClientTest, SearchTextIsFormEncodedAfterTheTeam) {
  auto c = api();
  mock_.on("GET", "/api/tasks/search", mock::Reply::json(200, R"({"tasks":[],"partial":true})"));
  auto r = run(c.search_tasks(kToken, "t 1", "fix a&b é*~"));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(r->partial);
  auto seen = mock_.wait_for("/api/tasks/search");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->target, "/api/tasks/search?teamId=t+1&q=fix+a%26b+%C3%A9*%7E");
  EXPECT_EQ(seen->query_param("q"), "fix a&b é*~");

  auto empty = run(c.search_tasks(kToken, "t1", ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(mock_.requests("/api/tasks/search").back().target, "/api/tasks/search?teamId=t1&q=");
}

TEST_F(ApiClientTest, BaseUrlIsUsedVerbatim) {
  auto c = api(mock_.base_url() + "/");
  mock_.set_default(mock::Reply::text(200, ""));
  EXPECT_TRUE(run(c.post_heartbeat(kToken, heartbeat())));
  auto all = mock_.requests();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].target, "//api/agent/heartbeat");
  EXPECT_EQ(c.base_url(), mock_.base_url() + "/");
}

TEST_F(ApiClientTest, ExchangeFailuresCarryOnlyTheirDescription) {
  auto c = api();
  const mock::Reply replies[] = {mock::Reply::json(403, R"({"error":"no_team"})"), mock::Reply::drop(),
                                 mock::Reply::json(200, "{}"), mock::Reply::truncate(200, kLoginReply)};
  for (const auto& reply : replies) {
    mock_.on("POST", "/api/auth/device/exchange-supabase", reply);
    auto r = run(c.exchange_supabase({"sb-SECRET", "d", "L", "0.1.0"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "exchange supabase session");
    EXPECT_FALSE(r.error().causes().empty());
    EXPECT_THAT(r.error().chain(), Not(HasSubstr("sb-SECRET")));
  }
  mock_.on("POST", "/api/auth/device/exchange-supabase", mock::Reply::json(200, kLoginReply));
  auto ok = run(c.exchange_supabase({"sb", "d", "L", "0.1.0"}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->team_slug, "s");
}

TEST_F(ApiClientTest, SupabaseTokenExchange) {
  auto client = http(supabase_token_client_options());
  mock_.once("POST", "/auth/v1/token",
             mock::Reply::json(200, R"({"access_token":"sb-at","user":{"id":[1,{"x":2}]}})"));
  auto r = run(supabase_token_exchange(client, mock_.base_url() + "//", "anon-key", "code-1", "verifier-1"));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->access_token, "sb-at");
  auto seen = mock_.wait_for("/auth/v1/token");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->target, "/auth/v1/token?grant_type=pkce");
  EXPECT_EQ(seen->header("apikey"), "anon-key");
  EXPECT_EQ(seen->header("Authorization"), "Bearer anon-key");
  EXPECT_EQ(seen->header("Content-Type"), "application/json");
  EXPECT_FALSE(seen->header("User-Agent"));
  EXPECT_EQ(seen->body, R"({"auth_code":"code-1","code_verifier":"verifier-1"})");

  mock_.once("POST", "/auth/v1/token", mock::Reply::json(400, R"({"error":"invalid_grant"})"));
  auto refused = run(supabase_token_exchange(client, mock_.base_url(), "anon-key", "code-SECRET", "v"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            R"(Supabase token exchange failed (400 Bad Request): {"error":"invalid_grant"})");

  mock_.on("POST", "/auth/v1/token", mock::Reply::drop());
  auto unsent = run(supabase_token_exchange(client, mock_.base_url(), "anon-key", "code-SECRET", "v"));
  ASSERT_FALSE(unsent);
  EXPECT_EQ(unsent.error().text(), "supabase token request");
  EXPECT_THAT(unsent.error().chain(), Not(HasSubstr("code-SECRET")));

  mock_.on("POST", "/auth/v1/token", mock::Reply::json(200, R"({"token":"x"})"));
  auto unread = run(supabase_token_exchange(client, mock_.base_url(), "anon-key", "c", "v"));
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().text(), "error decoding response body");
}

TEST_F(ApiClientTest, SecretsStayOutOfTextsAndLogs) {
  auto c = api();
  mock_.on("POST", "/api/auth/device/login", mock::Reply::text(500, "oops"));
  auto login = run(c.login({"e@x", "pass-SECRET", "d", "L", "0.1.0"}));
  ASSERT_FALSE(login);
  mock_.on("POST", "/api/agent/heartbeat", mock::Reply::drop());
  auto beat = run(c.post_heartbeat(kToken, heartbeat()));
  ASSERT_FALSE(beat);
  for (const auto& e : {login.error(), beat.error()}) {
    EXPECT_THAT(e.chain(), Not(HasSubstr("SECRET")));
  }
  for (const auto& line : sink_->texts()) EXPECT_THAT(line, Not(HasSubstr("SECRET")));
}

}  // namespace
}  // namespace qm::api::testing
