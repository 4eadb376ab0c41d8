#include "auth/store/device_id.h"
#include "fixture.h"

namespace qm::presence::testing {
namespace {

constexpr const char* kBoot = "/api/agent/bootstrap";
constexpr const char* kSelect = "/api/tasks/select";
constexpr const char* kSelectOk = R"({"ok":true,"idempotent":false,"event_id":"e1"})";

class CommandTest : public PresenceTest {
 protected:
  void SetUp() override {
    PresenceTest::SetUp();
    mock.on("POST", kSelect, mock::Reply::json(200, kSelectOk));
    mock.on("POST", kClear, mock::Reply::json(200, "{}"));
  }
  template <class T>
  std::string error_of(asio::awaitable<Result<T>> task) {
    auto r = run(std::move(task));
    if (r) return "(no error)";
    return r.error().text();
  }
  std::string device() { return auth::get_or_create_device_id().value(); }
  // The select body for `task`, with the event id the request actually carried.
  std::string expected_select(const std::string& task, std::size_t i = 0) {
    const auto body = json::parse(bodies(kSelect).at(i));
    return R"({"teamId":"team-1","externalTaskId":")" + task + R"(","clientEventId":")" +
           body["clientEventId"].get<std::string>() + R"(","clientId":"desktop:)" + device() + R"("})";
  }
};

// ---- pass-through commands ------------------------------------------------------------------

TEST_F(CommandTest, EveryTeamCommandNeedsAPairedTeamBeforeAnyTraffic) {
  unpair();
  set_online_flag(false);
  wire::TaskSearchResult hit{.provider = "jira", .external_id = "J-1", .title = "t", .source = "live"};
  const std::vector<std::string> errors = {
      error_of(fetch_bootstrap(state)),
      error_of(current_status(state)),
      error_of(list_assigned_tasks(state)),
      error_of(search_tasks(state, "q")),
      error_of(list_suggested_tasks(state)),
      error_of(fetch_standup(state)),
      error_of(save_standup(state, "a", "b", "c")),
      error_of(fetch_transition_config(state)),
      error_of(select_task(state, "t1")),
      error_of(clear_task(state, std::nullopt)),
      error_of(resume_task(state, true)),
      error_of(unpause_task(state)),
      error_of(create_and_select_manual_task(state, "title")),
      error_of(import_and_select_task(state, hit, true)),
  };
  for (const auto& e : errors) EXPECT_EQ(e, "not paired");
  EXPECT_TRUE(mock.requests().empty());
  EXPECT_FALSE(state->presence.lock()->online) << "no online step before the team guard";
  EXPECT_TRUE(audit_events().empty());
}

TEST_F(CommandTest, TokenStepFailureIsTheCommandsError) {
  forget_token();
  EXPECT_EQ(error_of(fetch_bootstrap(state)), "not signed in");
  EXPECT_EQ(error_of(select_task(state, "t1")), "not signed in");
  EXPECT_EQ(error_of(set_locale(state, "pt-BR")), "not signed in");
  EXPECT_TRUE(mock.requests().empty());
}

TEST_F(CommandTest, SearchEncodesTheQueryAndDefaultsPartial) {
  mock.on("GET", "/api/tasks/search",
          mock::Reply::json(
              200, R"({"tasks":[{"provider":"jira","external_id":"J-1","title":"Fix","source":"live",)"
                   R"("assigned_to_me":false,"extra":1}]})"));
  auto r = run(search_tasks(state, "a b#/\u00e9*-._~"));
  ASSERT_TRUE(r) << r.error().text();
  const auto req = mock.requests("/api/tasks/search").at(0);
  EXPECT_EQ(req.query, "teamId=team-1&q=a+b%23%2F%C3%A9*-._%7E");
  EXPECT_EQ(req.header("Authorization"), "Bearer access-1");
  EXPECT_EQ(wire::write_compact(*r),
            R"({"tasks":[{"id":null,"integration_id":null,"provider":"jira","external_id":"J-1",)"
            R"("external_key":null,"title":"Fix","url":null,"status":null,"source":"live",)"
            R"("assigned_to_me":false}],"partial":false})");

  mock.clear_requests();
  ASSERT_TRUE(run(search_tasks(state, "")));
  EXPECT_EQ(mock.requests("/api/tasks/search").at(0).query, "teamId=team-1&q=");
}

TEST_F(CommandTest, PassThroughFailureTexts) {
  mock.on("GET", "/api/tasks/search", mock::Reply::json(503, R"({"error":"down"})"));
  mock.on("GET", "/api/tasks/suggested", mock::Reply::json(404, ""));
  mock.on("GET", kBoot, mock::Reply::json(401, ""));
  mock.on("GET", "/api/standups", mock::Reply::text(500, "boom"));
  mock.on("PUT", "/api/standups", mock::Reply::json(403, ""));
  mock.on("GET", "/api/integrations/auto-transition", mock::Reply::json(200, R"({"jira":5})"));
  EXPECT_EQ(error_of(search_tasks(state, "x")), "search_tasks: 503 Service Unavailable");
  const auto warn = logs()->find("search_tasks failed");
  ASSERT_TRUE(warn);
  ASSERT_EQ(warn->fields.size(), 2u);
  EXPECT_EQ(warn->fields[0], (std::pair<std::string, std::string>{"status", "503"}));
  EXPECT_EQ(warn->fields[1], (std::pair<std::string, std::string>{"body", R"({"error":"down"})"}));
  EXPECT_EQ(error_of(list_suggested_tasks(state)), "suggested_tasks: 404 Not Found");
  const auto boot_url = mock.base_url() + "/api/agent/bootstrap?teamId=team-1";
  EXPECT_EQ(error_of(fetch_bootstrap(state)), "bootstrap 401 Unauthorized " + boot_url + ": ");
  EXPECT_EQ(error_of(current_status(state)), "bootstrap 401 Unauthorized " + boot_url + ": ");
  EXPECT_EQ(error_of(fetch_standup(state)), "get_standup 500 Internal Server Error: boom");
  EXPECT_EQ(error_of(save_standup(state, "", "", "")),
            "HTTP status client error (403 Forbidden) for url (" + mock.base_url() + "/api/standups)");
  EXPECT_EQ(error_of(fetch_transition_config(state)), "error decoding response body");
}

TEST_F(CommandTest, BootstrapCommandsAnswerTheirPartOfTheSnapshot) {
  mock.on("GET", kBoot, mock::Reply::json(200, R"({"tasks":[],"role":"member"})"));
  EXPECT_EQ(run(current_status(state)).value(), nullptr);
  EXPECT_TRUE(run(list_assigned_tasks(state)).value().empty());
  EXPECT_EQ(mock.requests(kBoot).at(0).query, "teamId=team-1");

  mock.on("GET", kBoot,
          mock::Reply::json(200, R"({"tasks":[{"id":"r1","provider":"manual","external_id":"m1"}],)"
                                 R"("current":{"provider":"jira","title":"Fix","active_seconds":30}})"));
  const auto current = run(current_status(state)).value();
  EXPECT_EQ(
      current.dump(),
      R"({"active_seconds":30,"away_since":null,"external_id":null,"external_key":null,"idle_seconds":0,)"
      R"("paused_at":null,"provider":"jira","selected_at":null,"title":"Fix","url":null})");
  const auto tasks = run(list_assigned_tasks(state)).value();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].id, "r1");
  const auto boot = run(fetch_bootstrap(state)).value();
  EXPECT_EQ(boot.tasks, tasks);

  mock.on(
      "GET", kBoot,
      mock::Reply::json(200, R"({"tasks":[],"team_snapshot":[{"user_id":"u","display_name":"d","email":"e",)"
                             R"("role":null,"status":"online"}]})"));
  EXPECT_EQ(error_of(fetch_bootstrap(state)), "error decoding response body");
}

TEST_F(CommandTest, StandupLocaleAndTransitionRequests) {
  mock.on("GET", "/api/standups",
          mock::Reply::json(200, R"({"day":"2026-12-16","saved":null,"suggestion":"s"})"));
  mock.on("PUT", "/api/standups", mock::Reply::json(204, ""));
  mock.on("PATCH", "/api/agent/me", mock::Reply::json(200, "{}"));
  mock.on("GET", "/api/integrations/auto-transition",
          mock::Reply::json(200, R"({"jira":{"onStart":"In Progress"},"currentPrevStatus":"To Do"})"));

  EXPECT_EQ(wire::write_compact(run(fetch_standup(state)).value()),
            R"({"day":"2026-12-16","saved":null,"suggestion":"s"})");
  ASSERT_TRUE(run(save_standup(state, "", " y ", "")));
  EXPECT_EQ(bodies("/api/standups").back(),
            R"({"teamId":"team-1","yesterday":"","today":" y ","blockers":""})");
  EXPECT_EQ(mock.requests("/api/standups").back().query, "") << "PUT carries no query";
  const auto config = run(fetch_transition_config(state)).value();
  EXPECT_EQ(config.jira->on_start, "In Progress");
  EXPECT_EQ(config.current_prev_status, "To Do");

  unpair();  // the locale needs no team
  ASSERT_TRUE(run(set_locale(state, " pt-BR")));
  const auto patch = mock.requests("/api/agent/me").at(0);
  EXPECT_EQ(patch.method, "PATCH");
  EXPECT_EQ(patch.body, R"({"locale":" pt-BR"})");
  EXPECT_TRUE(audit_events().empty()) << "pass-through commands record nothing";
}

// ---- task selection and clearing ------------------------------------------------------------

TEST_F(CommandTest, SelectingWhileOfflineGoesOnlineFirst) {
  set_online_flag(false);
  ASSERT_TRUE(run(select_task(state, "")));
  EXPECT_EQ(paths(), (std::vector<std::string>{kBeat, kSelect}));
  EXPECT_TRUE(state->presence.lock()->online);
  EXPECT_EQ(bodies(kSelect).at(0), expected_select(""));
  EXPECT_EQ(mock.requests(kSelect).at(0).header("Authorization"), "Bearer access-1");
  EXPECT_EQ(audit_events(), std::vector<std::string>{"task_selected"});

  mock.clear_requests();
  ASSERT_TRUE(run(select_task(state, "row-7")));
  EXPECT_EQ(paths(), std::vector<std::string>{kSelect}) << "already online: no beat";
}

TEST_F(CommandTest, SelectionReplyMustParseAndItsAuditRecordCounts) {
  mock.on("POST", kSelect, mock::Reply::json(200, R"({"ok":false,"idempotent":true})"));
  EXPECT_TRUE(run(select_task(state, "t1"))) << "ok false still counts";
  for (const char* reply : {"", R"({"ok":true})"}) {
    mock.on("POST", kSelect, mock::Reply::json(200, reply));
    EXPECT_EQ(error_of(select_task(state, "t1")), "error decoding response body");
  }
  mock.on("POST", kSelect, mock::Reply::json(500, "{}"));
  EXPECT_EQ(
      error_of(select_task(state, "t1")),
      "HTTP status server error (500 Internal Server Error) for url (" + mock.base_url() + kSelect + ")");
  EXPECT_EQ(audit_events(), std::vector<std::string>{"task_selected"});

  mock.on("POST", kSelect, mock::Reply::json(200, kSelectOk));
  refuse_audit("task_selected");
  EXPECT_EQ(error_of(select_task(state, "t1")), "audit refused");
}

TEST_F(CommandTest, ClearingSendsTheTransitionUnchangedAndPicksTheAuditEvent) {
  set_online_flag(false);
  struct Case {
    std::optional<std::string> stop;
    std::string event;
  };
  const std::vector<Case> cases = {{std::nullopt, "task_cleared"}, {"done", "task_done"},
                                   {"Done", "task_cleared"},       {"done ", "task_cleared"},
                                   {"", "task_cleared"},           {"revert", "task_cleared"}};
  for (const auto& c : cases) {
    mock.clear_requests();
    ASSERT_TRUE(run(clear_task(state, c.stop)));
    const auto body = bodies(kClear).at(0);
    const auto event_id = json::parse(body)["clientEventId"].get<std::string>();
    std::string want = R"({"teamId":"team-1","clientEventId":")" + event_id +
                       R"(","reason":"manual_clear","clientId":"desktop:)" + device() + "\"";
    if (c.stop) want += R"(,"stopTransition":")" + *c.stop + "\"";
    EXPECT_EQ(body, want + "}");
    EXPECT_EQ(audit_events().back(), c.event) << c.stop.value_or("(absent)");
  }
  EXPECT_FALSE(state->presence.lock()->online) << "clearing never goes online";
  EXPECT_EQ(mock.count(kBeat), 0u);

  mock.on("POST", kClear, mock::Reply::json(409, "{}"));
  const auto before = audit_events().size();
  EXPECT_TRUE(error_of(clear_task(state, "done")).starts_with("HTTP status client error (409 Conflict)"));
  EXPECT_EQ(audit_events().size(), before);
}

TEST_F(CommandTest, AnUnreadableDeviceIdIsReplacedBeforeTheTaskRequest) {
  set_online_flag(false);
  BrokenDeviceId broken;
  EXPECT_EQ(error_of(select_task(state, "t1")), "(no error)");
  ASSERT_EQ(bodies(kSelect).size(), 1u);
  EXPECT_EQ(bodies(kSelect).at(0), expected_select("t1"));
}

// ---- away return and paused tasks -------------------------------------------------------------

TEST_F(CommandTest, ResumeKeepsOrDiscardsTheAwayTimeWithoutGoingOnline) {
  set_online_flag(false);
  mock.on("POST", "/api/tasks/resume", mock::Reply::redirect(304, "/elsewhere"));
  ASSERT_TRUE(run(resume_task(state, true)));
  mock.on("POST", "/api/tasks/resume", mock::Reply::json(200, "not json"));
  ASSERT_TRUE(run(resume_task(state, false)));
  EXPECT_EQ(bodies("/api/tasks/resume"), (std::vector<std::string>{R"({"teamId":"team-1","keep":true})",
                                                                   R"({"teamId":"team-1","keep":false})"}));
  EXPECT_EQ(audit_events(), (std::vector<std::string>{"away_time_kept", "away_time_discarded"}));
  EXPECT_FALSE(state->presence.lock()->online);
}

TEST_F(CommandTest, UnpauseGoesOnlineAndNeedsAParsableReply) {
  set_online_flag(false);
  mock.on("POST", "/api/tasks/unpause", mock::Reply::json(200, R"({"ok":true})"));
  EXPECT_EQ(error_of(unpause_task(state)), "error decoding response body");
  EXPECT_EQ(paths(), (std::vector<std::string>{kBeat, "/api/tasks/unpause"}));
  EXPECT_TRUE(state->presence.lock()->online);
  EXPECT_TRUE(audit_events().empty());

  mock.on("POST", "/api/tasks/unpause", mock::Reply::json(200, R"({"ok":false,"was_paused":false})"));
  ASSERT_TRUE(run(unpause_task(state)));
  EXPECT_EQ(bodies("/api/tasks/unpause").back(), R"({"teamId":"team-1"})");
  EXPECT_EQ(audit_events(), std::vector<std::string>{"paused_task_resumed"});
}

// ---- manual tasks -------------------------------------------------------------------------------

constexpr const char* kManual = "/api/tasks/manual";
constexpr const char* kCreated =
    R"({"task":{"id":"row-9","provider":"manual","external_id":"m-9","title":"Write","x":1}})";

TEST_F(CommandTest, ManualTaskTitleIsTrimmedAndTheNewRowSelected) {
  unpair();
  EXPECT_EQ(error_of(create_and_select_manual_task(state, " \t\u00a0\u3000 ")), "title is empty");
  state->presence.lock()->team_id = kTeam;
  set_online_flag(false);
  mock.on("POST", kManual, mock::Reply::json(201, kCreated));
  auto task = run(create_and_select_manual_task(state, "  Write the\treport \u3000"));
  ASSERT_TRUE(task) << task.error().text();
  EXPECT_EQ(paths(), (std::vector<std::string>{kBeat, kManual, kSelect}));
  EXPECT_EQ(bodies(kManual).at(0), R"({"teamId":"team-1","title":"Write the\treport"})");
  EXPECT_EQ(bodies(kSelect).at(0), expected_select("row-9"));
  EXPECT_EQ(
      wire::write_compact(*task),
      R"({"id":"row-9","provider":"manual","external_id":"m-9","external_key":null,"title":"Write","url":null})");
  EXPECT_EQ(audit_events(), (std::vector<std::string>{"manual_task_created", "task_selected"}));
}

// A title or a stand-up field longer than the pages keep (300 and 10,000 UTF-16 code units, a
// character above U+FFFF counting two) is refused before any request; one at the bound is sent.
TEST_F(CommandTest, TextsLongerThanThePagesKeepAreRefusedUnsent) {
  mock.on("POST", kManual, mock::Reply::json(201, kCreated));
  mock.on("PUT", "/api/standups", mock::Reply::json(204, ""));
  const auto repeat = [](std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  const std::string emoji = "\U0001F600";
  struct Case {
    const char* name;
    std::string title;  // empty: a stand-up with `field` as its today
    std::string field;
    bool refused;
  };
  const Case cases[] = {
      {"title at the bound", " " + repeat("a", 300) + " ", "", false},
      {"title over it", repeat("a", 301), "", true},
      {"title of characters above U+FFFF at the bound", repeat(emoji, 150), "", false},
      {"title of such characters over it", repeat(emoji, 150) + "a", "", true},
      {"title far over it", repeat("a", 900'000), "", true},
      {"stand-up field at the bound", "", repeat("\u00e9", 10'000), false},
      {"stand-up field over it", "", repeat("a", 10'001), true},
      {"stand-up field of characters above U+FFFF over it", "", repeat(emoji, 5'001), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mock.clear_requests();
    const bool title = !c.title.empty();
    const std::string error = title ? error_of(create_and_select_manual_task(state, c.title))
                                    : error_of(save_standup(state, "", c.field, ""));
    if (c.refused) {
      EXPECT_EQ(error, title ? "title is too long" : "stand-up text is too long");
      EXPECT_TRUE(paths().empty());
    } else {
      EXPECT_EQ(error, "(no error)");
      EXPECT_FALSE(mock.requests(title ? kManual : "/api/standups").empty());
    }
  }
}

TEST_F(CommandTest, ManualTaskFailuresLeaveNoAuditRowsBeforeBothRequests) {
  mock.on("POST", kManual, mock::Reply::json(200, kCreated));
  mock.on("POST", kSelect, mock::Reply::json(422, "{}"));
  EXPECT_TRUE(
      error_of(create_and_select_manual_task(state, "x")).starts_with("HTTP status client error (422"));
  EXPECT_TRUE(audit_events().empty());

  mock.on("POST", kSelect, mock::Reply::json(200, kSelectOk));
  refuse_audit("task_selected");
  EXPECT_EQ(error_of(create_and_select_manual_task(state, "x")), "audit refused");
  EXPECT_EQ(audit_events(), std::vector<std::string>{"manual_task_created"});
}

// ---- imported tasks -----------------------------------------------------------------------------

constexpr const char* kImport = "/api/tasks/import";
constexpr const char* kImported =
    R"({"task":{"id":"row-3","provider":"linear","external_id":"L-3"},"assigned":false})";

TEST_F(CommandTest, ImportCopiesOnlyTheHitsTrackerFields) {
  mock.on("POST", kImport, mock::Reply::json(200, kImported));
  wire::TaskSearchResult bare{.id = "ignored",
                              .provider = "linear",
                              .external_id = "L-3",
                              .title = "Bug",
                              .source = "live",
                              .assigned_to_me = true};
  auto task = run(import_and_select_task(state, bare, false));
  ASSERT_TRUE(task) << task.error().text();
  EXPECT_EQ(bodies(kImport).at(0),
            R"({"teamId":"team-1","provider":"linear","externalId":"L-3","title":"Bug","assign":false})");
  EXPECT_EQ(bodies(kSelect).at(0), expected_select("row-3"));
  EXPECT_EQ(task->id, "row-3");
  EXPECT_EQ(audit_events(), std::vector<std::string>{"task_selected"});

  wire::TaskSearchResult full{.id = std::nullopt,
                              .integration_id = "int-1",
                              .provider = "jira",
                              .external_id = "J-2",
                              .external_key = "J-2",
                              .title = "Feature",
                              .url = "https://x.test/J-2",
                              .status = "To Do",
                              .source = "cache"};
  ASSERT_TRUE(run(import_and_select_task(state, full, true)));
  EXPECT_EQ(
      bodies(kImport).at(1),
      R"({"teamId":"team-1","integrationId":"int-1","provider":"jira","externalId":"J-2","externalKey":"J-2",)"
      R"("title":"Feature","url":"https://x.test/J-2","status":"To Do","assign":true})");
  EXPECT_EQ(audit_events(), (std::vector<std::string>{"task_selected", "task_assigned", "task_selected"}));
}

TEST_F(CommandTest, RefusedImportTexts) {
  wire::TaskSearchResult hit{.provider = "jira", .external_id = "J-1", .title = "t", .source = "live"};
  std::string html = "<html>";
  while (html.size() < 500) html += "\u00e9t\u00e9 ";
  std::string first200;
  {
    std::size_t pos = 0;
    for (int n = 0; n < 200; ++n) pos += (static_cast<unsigned char>(html[pos]) >= 0x80) ? 2 : 1;
    first200 = html.substr(0, pos);
  }
  struct Case {
    std::string body, text;
  };
  const std::vector<Case> cases = {
      {R"({"error":{"code":"x","message":"Issue is archived"}})", "Issue is archived"},
      {R"({"error":{"message":""}})", ""},
      {R"({"error":"nope"})", R"({"error":"nope"})"},
      {R"({"error":{"message":5}})", R"({"error":{"message":5}})"},
      {html, first200},
      {"", ""},
  };
  set_online_flag(false);
  for (const auto& c : cases) {
    mock.on("POST", kImport, mock::Reply::text(422, c.body));
    EXPECT_EQ(error_of(import_and_select_task(state, hit, true)), c.text);
  }
  EXPECT_TRUE(state->presence.lock()->online) << "online even though the import failed";
  EXPECT_EQ(mock.count(kSelect), 0u);
  EXPECT_TRUE(audit_events().empty());
}

TEST_F(CommandTest, ImportWhoseSelectionFailsRecordsNothing) {
  wire::TaskSearchResult hit{.provider = "jira", .external_id = "J-1", .title = "t", .source = "live"};
  mock.on("POST", kImport, mock::Reply::json(200, kImported));
  mock.on("POST", kSelect, mock::Reply::json(500, "{}"));
  EXPECT_TRUE(error_of(import_and_select_task(state, hit, true)).starts_with("HTTP status server error"));
  EXPECT_TRUE(error_of(import_and_select_task(state, hit, true)).starts_with("HTTP status server error"));
  EXPECT_EQ(mock.count(kImport), 2u) << "a second call imports again";
  EXPECT_TRUE(audit_events().empty());

  mock.on("POST", kSelect, mock::Reply::json(200, kSelectOk));
  refuse_audit("task_assigned");
  EXPECT_EQ(error_of(import_and_select_task(state, hit, true)), "audit refused");
  EXPECT_TRUE(audit_events().empty()) << "task_selected is not recorded after a refused task_assigned";
}

}  // namespace
}  // namespace qm::presence::testing
