// The set-up step, the dispatcher, the tray handlers and the exit handling on the display-less
// shell, with the real stores (settings file, audit database, Secret Service) in a folder of
// the test's own, pointed at the loopback mock service.
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "app/app.h"
#include "app/commands.h"
#include "app/context.h"
#include "app/tray.h"
#include "auth/store/refresh_token_store.h"
#include "common/clock.h"
#include "common/runtime.h"
#include "mock_service.h"
#include "platform/probes/probes.h"
#include "shell/fake/fake_shell.h"
#include "state/app_state.h"
#include "state/persisted_config.h"
#include "test_support.h"

namespace qm::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string kTray(kTrayId);

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a session bus with a Secret Service";
    root = tmp.path();
    fs::create_directories(root / "home");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("QUILLMARSH_API_URL", mock.base_url().c_str(), 1);
    data_dir = root / "data" / "app.quillmarsh.agent";
    ASSERT_TRUE(auth::delete_refresh_token());
  }

  void TearDown() override {
    if (root.empty()) return;
    // The background loops write the audit database; they end with their runtime.
    runtime->stop();
    (void)auth::delete_refresh_token();
  }

  void sign_in(state::PersistedConfig config = {}) {
    config.team_id = "team-1";
    ASSERT_TRUE(auth::write_refresh_token("refresh-1"));
    write_settings(config);
  }
  void write_settings(const state::PersistedConfig& config) {
    fs::create_directories(data_dir);
    ASSERT_TRUE(state::save_persisted(data_dir, config));
  }

  state::AppStateDeps deps() {
    state::AppStateDeps deps;
    deps.runtime = runtime;
    deps.probes = std::make_shared<platform::FixedProbes>(std::chrono::milliseconds(0), "code");
    return deps;
  }

  // Started, and the start-up read of the stored session answered.
  void start(state::AppStateDeps with = {}) {
    if (!with.runtime) with = deps();
    app = shell::fake::FakeApp::create(make_builder(with), build_app_context({}));
    auto started = app->start();
    ASSERT_TRUE(started) << started.error().text();
    auto session = app->try_state<state::SessionFlag>();
    ASSERT_TRUE(session);
    ASSERT_TRUE(run_until([&] { return session->known(); })) << "the stored session was never read";
  }

  // Runs the main thread until `done`; the limit only bounds a failure.
  bool run_until(const std::function<bool()>& done) {
    for (int i = 0; i < 6000; ++i) {
      if (done()) return true;
      app->run_pending();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }

  std::vector<std::string> window_ops(const std::string& label) {
    std::vector<std::string> ops;
    for (const auto& r : app->records()) {
      auto j = json::parse(r);
      if (j.contains("window") && j["window"] == label) ops.push_back(j["op"]);
    }
    return ops;
  }

  // Invokes from the tray page and runs the main thread until the answer arrives.
  std::pair<bool, std::string> call(const std::string& cmd, json args = json::object()) {
    std::mutex m;
    std::optional<std::pair<bool, std::string>> answer;
    app->invoke("tray", cmd, std::move(args), [&](bool ok, std::string text) {
      std::lock_guard lock(m);
      answer = {ok, std::move(text)};
    });
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(m);
        if (answer) return *answer;
      }
      app->run_pending();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "no answer to " << cmd;
    return {false, ""};
  }

  std::vector<std::string> menu_texts() {
    auto tray = std::static_pointer_cast<shell::fake::FakeTray>(app->tray_by_id(kTray));
    std::vector<std::string> out;
    for (const auto& item : tray->config().menu.items()) out.push_back(item.separator ? "---" : item.text);
    return out;
  }

  mock::MockService mock;
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(2);
  test::TempDir tmp{"qm-app-test"};
  fs::path root, data_dir;
  std::shared_ptr<shell::fake::FakeApp> app;
};

TEST_F(AppTest, FirstStartShowsTheTrayPanelWithTheEnglishMenu) {
  start();
  EXPECT_EQ(window_ops("tray"), (std::vector<std::string>{"create", "always_on_top:false", "show", "focus"}));
  EXPECT_FALSE(app->get_window("widget-compact"));
  EXPECT_EQ(menu_texts().front(), "Show / hide tray");
  EXPECT_EQ(menu_texts().back(), "Quit Quillmarsh");
  EXPECT_EQ(menu_texts().size(), 9u);
  ASSERT_TRUE(app->try_state<state::AppState>());
  EXPECT_FALSE(app->try_state<state::TrayDetached>()->get());
  EXPECT_FALSE(app->try_state<state::QuitRequested>()->get());
  // Losing focus leaves the panel shown: only the tray click, the menu, hide_window and
  // unpinning hide it.
  app->fake_window("tray")->blur();
  EXPECT_TRUE(app->fake_window("tray")->visible());
}

TEST_F(AppTest, SignedInWithTheWidgetVisibleShowsTheWidgetOnly) {
  state::PersistedConfig config;
  config.widget_visible = true;
  config.locale = "pt-BR";
  sign_in(config);
  start();
  EXPECT_EQ(window_ops("tray"), (std::vector<std::string>{"create", "always_on_top:false"}));
  auto widget = app->fake_window("widget-compact");
  ASSERT_TRUE(widget);
  EXPECT_TRUE(widget->visible());
  EXPECT_TRUE(widget->always_on_top());
  EXPECT_EQ(menu_texts().front(), "Mostrar / ocultar bandeja");
}

TEST_F(AppTest, SigningOutHidesTheWidgetAndWritesNoSettingsBack) {
  state::PersistedConfig config;
  config.widget_visible = true;
  sign_in(config);
  start();
  ASSERT_TRUE(app->fake_window("widget-compact")->visible());
  EXPECT_EQ(call("sign_out"), (std::pair<bool, std::string>{true, "null"}));
  for (int i = 0; i < 100 && app->fake_window("widget-compact")->visible(); ++i) {
    app->run_pending();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(app->fake_window("widget-compact")->visible());
  EXPECT_FALSE(fs::exists(state::persisted_config_path(data_dir)));
}

TEST_F(AppTest, SignedInWithTheWidgetHiddenShowsNoWindow) {
  sign_in();
  start();
  EXPECT_EQ(window_ops("tray"), (std::vector<std::string>{"create", "always_on_top:false"}));
  EXPECT_FALSE(app->get_window("widget-compact"));
}

TEST_F(AppTest, ATokenWithoutATeamCountsAsSignedOut) {
  ASSERT_TRUE(auth::write_refresh_token("refresh-1"));
  start();
  EXPECT_TRUE(app->fake_window("tray")->visible());
  EXPECT_EQ(call("toggle_widget").second, "null");
  EXPECT_FALSE(app->get_window("widget-compact"));
}

// A session the start could not read (a keyring unlocked late) and the panel's check then finds
// gets what a session found at start gets: the presence step at once (the heartbeat loop sleeps
// on a clock that never moves here, so any beat is that step's), a switch that a snapshot taken
// before that beat cannot turn off, and the widget when it was left visible. The widget toggle
// follows the session from then on, without asking the keyring.
TEST_F(AppTest, ASessionFoundAfterTheStartGetsThePresenceStepAndTheWidget) {
  state::PersistedConfig config;
  config.team_id = "team-1";
  config.widget_visible = true;
  write_settings(config);
  mock.on("POST", "/api/auth/device/refresh",
          mock::Reply::json(200, R"({"access_token":"at-1","expires_in":3600})"));
  mock.on("POST", "/api/agent/heartbeat", mock::Reply::json(200, "{}"));
  auto with = deps();
  with.clock = std::make_shared<ManualClock>();
  start(with);
  EXPECT_TRUE(app->fake_window("tray")->visible());
  EXPECT_EQ(call("toggle_widget").second, "null");
  EXPECT_FALSE(app->get_window("widget-compact"));

  ASSERT_TRUE(auth::write_refresh_token("refresh-1"));  // the keyring answers now
  EXPECT_EQ(call("is_signed_in").second, "true");
  ASSERT_TRUE(run_until([&] {
    auto w = app->get_window("widget-compact");
    return w && app->fake_window("widget-compact")->visible();
  })) << "no widget";
  EXPECT_TRUE(mock.wait_for("/api/agent/heartbeat", 1, std::chrono::seconds(60))) << "no presence step";
  EXPECT_EQ(call("sync_online_silent", {{"online", false}}).second, "true");

  EXPECT_EQ(call("toggle_widget").second, "null");
  EXPECT_FALSE(app->fake_window("widget-compact")->visible());
  EXPECT_EQ(call("toggle_widget").second, "null");
  EXPECT_TRUE(app->fake_window("widget-compact")->visible());
}

TEST_F(AppTest, PinnedPanelStaysOnTopAndIgnoresFocusLoss) {
  state::PersistedConfig config;
  config.tray_detached = true;
  write_settings(config);
  start();
  auto panel = app->fake_window("tray");
  EXPECT_TRUE(panel->always_on_top());
  panel->blur();
  EXPECT_TRUE(panel->visible());
  EXPECT_EQ(call("is_tray_detached").second, "true");
  // Unpinning hides it and is stored.
  EXPECT_EQ(call("set_tray_detached", {{"detached", false}}).second, "null");
  EXPECT_FALSE(panel->visible());
  EXPECT_FALSE(panel->always_on_top());
  EXPECT_FALSE(state::load_persisted_config(data_dir)->tray_detached);
}

// A panel that has gone (closed by code) is built again from its definition by whatever needs
// it next, pinned as the flag says, and focus loss leaves it shown either way.
TEST_F(AppTest, AClosedTrayPanelIsBuiltAgainWhenNeeded) {
  start();
  shell::TrayIconEvent release;
  release.rect = {false, 1800, 1040, 24, 40};
  const std::pair<const char*, std::function<void()>> needs[] = {
      {"left click", [&] { app->tray_event(kTray, release); }},
      {"Show / hide tray", [&] { app->click_menu(kTray, "toggle_tray"); }},
      {"Check for updates", [&] { app->click_menu(kTray, "check_updates"); }},
  };
  for (const bool pinned : {false, true}) {
    EXPECT_EQ(call("set_tray_detached", {{"detached", pinned}}).second, "null");
    for (const auto& [name, need] : needs) {
      ASSERT_TRUE(app->fake_window("tray")->close());
      ASSERT_FALSE(app->get_window("tray"));
      app->clear_records();
      need();
      auto panel = app->fake_window("tray");
      ASSERT_TRUE(panel) << name;
      const auto ops = window_ops("tray");
      ASSERT_FALSE(ops.empty()) << name;
      EXPECT_EQ(ops.front(), "create") << name;
      EXPECT_TRUE(panel->visible()) << name;
      EXPECT_TRUE(panel->focused()) << name;
      EXPECT_EQ(panel->always_on_top(), pinned) << name;
      panel->blur();
      EXPECT_TRUE(panel->visible()) << name;
    }
  }
  EXPECT_FALSE(app->exit_code());
}

TEST_F(AppTest, CorruptSettingsFallBack) {
  fs::create_directories(data_dir);
  std::ofstream(data_dir / "state.json") << "{not json";
  start();
  EXPECT_TRUE(app->fake_window("tray")->visible());
  EXPECT_EQ(menu_texts().front(), "Show / hide tray");
}

TEST_F(AppTest, AFolderInTheAuditDatabasesPlaceDoesNotStopTheSetUp) {
  fs::create_directories(data_dir / "audit.sqlite");  // a folder where the file should be
  app = shell::fake::FakeApp::create(make_builder(deps()), build_app_context({}));
  auto started = app->start();
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_TRUE(app->tray_by_id(kTray));
  EXPECT_TRUE(fs::is_regular_file(data_dir / "audit.sqlite"));
}

TEST_F(AppTest, DispatcherReadsArgumentsBeforeBodiesRun) {
  start();
  struct Case {
    const char* cmd;
    json args;
    const char* error;
  };
  const Case cases[] = {
      {"select_task", json::object(),
       "invalid args `externalTaskId` for command `select_task`: command select_task missing required key "
       "externalTaskId"},
      {"select_task",
       {{"external_task_id", "t1"}},
       "invalid args `externalTaskId` for command `select_task`: command select_task missing required key "
       "externalTaskId"},
      {"select_task",
       {{"externalTaskId", 7}},
       "invalid args `externalTaskId` for command `select_task`: invalid type: integer `7`, expected a "
       "string"},
      {"sync_activity",
       {{"todayActive", -1}, {"todayIdle", 0}},
       "invalid args `todayActive` for command `sync_activity`: invalid value: integer `-1`, expected u32"},
      {"sync_activity",
       {{"todayActive", 4294967296}, {"todayIdle", 0}},
       "invalid args `todayActive` for command `sync_activity`: invalid value: integer `4294967296`, "
       "expected u32"},
      {"import_and_select_task",
       {{"result", json::object()}, {"assign", true}},
       "invalid args `result` for command `import_and_select_task`: missing field `provider`"},
  };
  for (const auto& c : cases) {
    auto [ok, text] = call(c.cmd, c.args);
    EXPECT_FALSE(ok) << c.cmd;
    EXPECT_EQ(text, json(c.error).dump()) << c.cmd << " " << c.args.dump();
  }
  EXPECT_EQ(mock.count("/api/tasks/select"), 0u);
  // Optional counters: null and missing are both none.
  EXPECT_EQ(call("sync_activity", {{"todayActive", 5}, {"todayIdle", 6}, {"taskActive", nullptr}}).second,
            "null");
  const auto snapshot = json::parse(call("session_activity").second);
  EXPECT_EQ(snapshot["today_active_seconds"], 5);
  EXPECT_EQ(snapshot["today_idle_seconds"], 6);
  EXPECT_EQ(call("clear_task").second, json("not paired").dump());
  EXPECT_EQ(call("api_base").second, json(mock.base_url()).dump());
  EXPECT_EQ(call("recent_audit").second.front(), '[');
}

// What a page hands over is bounded before anything stores it, sends it or says it back: a
// locale is one of the pages' own, a message past a megabyte is refused whole, and an error text
// shows only the start of a long URL.
TEST_F(AppTest, OutsizedOrUnknownArgumentsAreRefusedBeforeTheyAreStoredOrSent) {
  sign_in();
  mock.on("POST", "/api/auth/device/refresh",
          mock::Reply::json(200, R"({"access_token":"at","expires_in":3600})"));
  mock.on("PATCH", "/api/agent/me", mock::Reply::json(200, "{}"));
  mock.on("GET", "/api/tasks/search", mock::Reply::drop());
  start();
  const std::string huge(2 * 1024 * 1024, 'x');
  const std::string too_large = json("Command refused: its message is larger than 1048576 bytes").dump();
  const std::string unknown =
      json("invalid args `locale` for command `set_tray_locale`: not a locale the agent knows (en, pt-BR)")
          .dump();
  EXPECT_EQ(call("set_tray_locale", {{"locale", huge}}).second, too_large);
  EXPECT_EQ(call("set_tray_locale", {{"locale", "xx-" + std::string(100000, 'y')}}).second, unknown);
  EXPECT_EQ(call("set_tray_locale", {{"locale", "pt-br"}}).second, unknown);
  EXPECT_EQ(state::load_persisted_config(data_dir)->locale, std::nullopt);
  EXPECT_EQ(menu_texts().back(), "Quit Quillmarsh");
  EXPECT_EQ(call("set_locale", {{"locale", "de"}}).second,
            json("invalid args `locale` for command `set_locale`: not a locale the agent knows (en, pt-BR)")
                .dump());
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, json>>{
           {"set_locale", {{"locale", huge}}},
           {"save_standup", {{"yesterday", huge}, {"today", "t"}, {"blockers", ""}}},
           {"create_and_select_manual_task", {{"title", huge}}},
           {"search_tasks", {{"query", huge}}},
           {std::string(huge.size(), 's'), json::object()},
       }) {
    EXPECT_EQ(call(cmd, args).second, too_large) << cmd.substr(0, 40);
  }
  EXPECT_EQ(mock.count("/api/agent/me"), 0u);
  EXPECT_EQ(mock.count("/api/standups"), 0u);
  EXPECT_EQ(mock.count("/api/tasks/manual"), 0u);

  // Under the limit, a failed search still does not say its query back.
  const std::string long_query(300000, 'q');
  auto [ok, text] = call("search_tasks", {{"query", long_query}});
  EXPECT_FALSE(ok);
  EXPECT_LT(text.size(), 1000u) << text.substr(0, 300);
  EXPECT_NE(text.find("more bytes)"), std::string::npos) << text;

  EXPECT_EQ(call("set_tray_locale", {{"locale", "pt-BR"}}).second, "null");
  EXPECT_EQ(state::load_persisted_config(data_dir)->locale, "pt-BR");
  EXPECT_EQ(call("set_locale", {{"locale", "en"}}).second, "null");
  ASSERT_EQ(mock.requests("/api/agent/me").size(), 1u);
  EXPECT_EQ(mock.requests("/api/agent/me")[0].body, R"({"locale":"en"})");
}

TEST_F(AppTest, ClosingWindowsNeverEndsTheAgentAndQuitExitsWithZero) {
  start();
  app->request_exit();
  app->run_pending();
  EXPECT_FALSE(app->exit_code());
  ASSERT_TRUE(app->click_menu(kTray, "quit"));
  EXPECT_EQ(app->run(), 0);
  EXPECT_TRUE(app->try_state<state::QuitRequested>()->get());
}

// A task still in flight when the loop ends (a start-up beat waiting on the network) holds the
// state. It must not be the one to let it go, on a thread of the state's own runtime: that
// runtime would have to join the very thread its destructor runs on.
TEST_F(AppTest, ATaskInFlightAtTheEndIsNotResumedAfterTheLoop) {
  sign_in();
  auto with = deps();
  with.runtime = std::make_shared<Runtime>(2);  // the state's alone, as in the agent
  start(std::move(with));
  auto st = app->try_state<state::AppState>();
  auto gate =
      std::make_shared<asio::steady_timer>(st->runtime->context(), asio::steady_timer::time_point::max());
  auto resumed = std::make_shared<std::atomic<bool>>(false);
  st->runtime->spawn([]([[maybe_unused]] std::shared_ptr<state::AppState> held,
                        std::shared_ptr<asio::steady_timer> gate,
                        std::shared_ptr<std::atomic<bool>> resumed) -> asio::awaitable<void> {
    asio::error_code ec;
    co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    *resumed = true;
  }(st, gate, resumed));
  auto executor = st->runtime->executor();
  st.reset();

  app->end_loop();  // a signal: the exit steps, then the end
  app.reset();
  EXPECT_TRUE(executor.context().stopped());
  asio::post(executor, [gate] { gate->cancel(); });
  EXPECT_FALSE(*resumed);
}

TEST_F(AppTest, QuitWhileTrackingATaskAsksFirst) {
  start();
  app->try_state<state::AppState>()->activity.lock()->task_present = true;
  ASSERT_TRUE(app->click_menu(kTray, "quit"));
  ASSERT_EQ(app->open_dialogs(), 1u);
  EXPECT_EQ(json::parse(app->records().back()),
            json({{"dialog",
                   {{"title", "Task in progress"},
                    {"message",
                     "You\u2019re currently tracking time on a task. Quitting Quillmarsh will stop "
                     "tracking it. Quit anyway?"}}}}));
  ASSERT_TRUE(app->answer_dialog(false));
  app->run_pending();
  EXPECT_FALSE(app->exit_code());
  // Each Quit shows a new dialog; consent ends the agent with 0.
  ASSERT_TRUE(app->click_menu(kTray, "quit"));
  ASSERT_TRUE(app->answer_dialog(true));
  EXPECT_EQ(app->run(), 0);
}

TEST_F(AppTest, RestartCannotBeRefused) {
  start();
  app->restart();
  EXPECT_EQ(app->run(), shell::kRestartExitCode);
}

TEST_F(AppTest, LeftClickTogglesAndPlacesThePanel) {
  start();
  auto panel = app->fake_window("tray");
  shell::TrayIconEvent release;
  release.rect = {false, 1800, 1040, 24, 40};
  ASSERT_TRUE(app->tray_event(kTray, release));  // visible after set-up: hides it
  EXPECT_FALSE(panel->visible());
  shell::TrayIconEvent right = release;
  right.button = shell::MouseButton::Right;
  app->tray_event(kTray, right);
  EXPECT_FALSE(panel->visible());
  app->tray_event(kTray, release);
  EXPECT_TRUE(panel->visible());
  EXPECT_EQ(panel->outer_position()->x, 1588);
  EXPECT_EQ(panel->outer_position()->y, 408);
}

// The tray on the right-hand one of two monitors while the panel was last on the left one: the
// click places it on the icon's monitor.
TEST_F(AppTest, ThePanelOpensOnTheMonitorOfTheIcon) {
  start();
  app->set_monitors({shell::Monitor{"left", {0, 0}, {1920, 1080}, 1.0},
                     shell::Monitor{"right", {1920, 0}, {2560, 1440}, 1.0}});
  auto panel = app->fake_window("tray");
  ASSERT_TRUE(panel->set_position({100, 100}));
  ASSERT_EQ(panel->current_monitor().value()->name, "left");
  ASSERT_TRUE(panel->hide());
  shell::TrayIconEvent release;
  release.rect = {false, 4400, 1400, 24, 40};
  app->tray_event(kTray, release);
  ASSERT_TRUE(panel->visible());
  // Above the icon, held off the right monitor's edge by the margin.
  EXPECT_EQ(*panel->outer_position(), (shell::PhysicalPosition{4480 - 324 - 8, 1400 - 628 - 4}));
  EXPECT_EQ(panel->current_monitor().value()->name, "right");
}

// The page changes the shown panel's height (signed in, signed out): the edge towards the icon
// stays where the click put it; pinned, the panel stays where it is; shown without a click, it
// is kept inside its monitor.
TEST_F(AppTest, ThePanelFollowsItsHeightFromTheEdgeTowardsTheIcon) {
  start();
  auto panel = app->fake_window("tray");
  auto height = [&](int h) {
    return call("plugin:window|set_size", {{"width", 324}, {"height", h}, {"logical", true}});
  };
  ASSERT_TRUE(panel->hide());
  shell::TrayIconEvent bottom;
  bottom.rect = {false, 1800, 1040, 24, 40};
  app->tray_event(kTray, bottom);
  ASSERT_EQ(panel->outer_position()->y, 1040 - 4 - 628);
  for (const int h : {389, 553, 389}) {
    EXPECT_EQ(height(h).second, "null");
    EXPECT_EQ(*panel->outer_position(), (shell::PhysicalPosition{1588, 1040 - 4 - h})) << h;
  }
  // An icon at the top edge: the top edge stays below it.
  app->tray_event(kTray, bottom);
  shell::TrayIconEvent top;
  top.rect = {false, 1000, 0, 24, 24};
  app->tray_event(kTray, top);
  EXPECT_EQ(height(553).second, "null");
  EXPECT_EQ(*panel->outer_position(), (shell::PhysicalPosition{850, 28}));

  // Pinned: where it was.
  EXPECT_EQ(call("set_tray_detached", {{"detached", true}}).second, "null");
  app->tray_event(kTray, top);
  app->tray_event(kTray, top);
  ASSERT_TRUE(panel->visible());
  ASSERT_TRUE(panel->set_position({700, 300}));
  EXPECT_EQ(height(389).second, "null");
  EXPECT_EQ(*panel->outer_position(), (shell::PhysicalPosition{700, 300}));

  // Shown from the menu, not placed: a taller page keeps it on the screen.
  EXPECT_EQ(call("set_tray_detached", {{"detached", false}}).second, "null");
  ASSERT_TRUE(panel->set_position({700, 660}));
  app->click_menu(kTray, "toggle_tray");
  ASSERT_TRUE(panel->visible());
  EXPECT_EQ(height(553).second, "null");
  EXPECT_EQ(*panel->outer_position(), (shell::PhysicalPosition{700, 1080 - 553 - 8}));
}

// Shown without a click on the icon (the menu, a later start), the panel opens next to the
// pointer as for a click there, inside the work area the panels leave; pinned, it stays put.
TEST_F(AppTest, ThePanelShownWithoutAClickOpensAtThePointer) {
  start();
  shell::Monitor screen{"m", {0, 0}, {1920, 1080}, 1.0};
  screen.work_area = shell::PhysicalRect{{0, 24}, {1920, 1016}};
  app->set_monitors({screen});
  auto panel = app->fake_window("tray");
  ASSERT_TRUE(panel->set_position({0, 0}));
  const struct {
    const char* name;
    shell::PhysicalPosition pointer;
    std::function<void()> show;
    shell::PhysicalPosition expected;
  } cases[] = {
      // Above a pointer low on the screen, its lower edge held off the bottom panel.
      {"Show / hide tray",
       {1000, 1060},
       [&] { app->click_menu(kTray, "toggle_tray"); },
       {838, 1040 - 628 - 8}},
      // Below a pointer near the top panel: not in it.
      {"Check for updates", {1000, 10}, [&] { app->click_menu(kTray, "check_updates"); }, {838, 32}},
      {"a later start", {300, 500}, [&] { show_tray_panel(*app); }, {304, 500 - 628 / 2}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(panel->hide());
    app->set_pointer(c.pointer);
    c.show();
    ASSERT_TRUE(panel->visible()) << c.name;
    EXPECT_EQ(*panel->outer_position(), c.expected) << c.name;
  }
  ASSERT_TRUE(panel->hide());
  EXPECT_EQ(call("set_tray_detached", {{"detached", true}}).second, "null");
  ASSERT_TRUE(panel->set_position({700, 300}));
  app->set_pointer(shell::PhysicalPosition{1000, 1060});
  app->click_menu(kTray, "toggle_tray");
  ASSERT_TRUE(panel->visible());
  EXPECT_EQ(*panel->outer_position(), (shell::PhysicalPosition{700, 300}));
}

// The icon names the product and says the member's state as the panel shows it, following each
// change the pages make and the menu's sign-out.
TEST_F(AppTest, TheTrayIconSaysTheMembersState) {
  sign_in();
  start();
  auto tray = std::static_pointer_cast<shell::fake::FakeTray>(app->tray_by_id(kTray));
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->config().id, "app.quillmarsh.agent");
  EXPECT_EQ(tray->config().title, "Quillmarsh");
  EXPECT_EQ(tray->config().tooltip, "Online");
  const struct {
    const char* cmd;
    json args;
    const char* expected;
  } steps[] = {
      {"set_manual_status", {{"status", "away"}, {"awayReason", "Lunch"}}, "Away \u00b7 Lunch"},
      {"set_online", {{"online", false}}, "Away \u00b7 Lunch"},
      {"set_manual_status", {{"status", "meeting"}}, "In a meeting"},
      {"set_manual_status", json::object(), "Offline"},
      {"set_online", {{"online", true}}, "Online"},
  };
  for (const auto& step : steps) {
    EXPECT_TRUE(call(step.cmd, step.args).first) << step.cmd;
    app->run_pending();
    EXPECT_EQ(tray->config().tooltip, step.expected) << step.cmd << " " << step.args.dump();
  }
  ASSERT_TRUE(app->click_menu(kTray, "sign_out"));
  for (int i = 0; i < 2000 && tray->config().tooltip != "Signed out"; ++i) {
    app->run_pending();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(tray->config().tooltip, "Signed out");
}

// The desktop entry's actions, handed over by a later start, do what the menu's entries do.
TEST_F(AppTest, TheDesktopActionsDoWhatTheMenuDoes) {
  sign_in();
  start();
  auto panel = app->fake_window("tray");
  ASSERT_FALSE(panel->visible());
  run_desktop_action(*app, "show-panel");
  EXPECT_TRUE(panel->visible());
  ASSERT_TRUE(panel->hide());

  app->clear_records();
  run_desktop_action(*app, "check-updates");
  EXPECT_TRUE(panel->visible());
  EXPECT_EQ(json::parse(app->records().back()), json({{"event", "qm:check-updates"}, {"payload", nullptr}}));

  run_desktop_action(*app, "toggle-widget");
  ASSERT_TRUE(app->fake_window("widget-compact"));
  EXPECT_TRUE(app->fake_window("widget-compact")->visible());
  run_desktop_action(*app, "toggle-widget");
  EXPECT_FALSE(app->fake_window("widget-compact")->visible());

  // The menu's other entries are no actions.
  app->clear_records();
  run_desktop_action(*app, "open_dashboard");
  run_desktop_action(*app, "open-dashboard");
  app->run_pending();
  EXPECT_EQ(app->records(), std::vector<std::string>{});

  // Quit asks first while a task is tracked.
  app->try_state<state::AppState>()->activity.lock()->task_present = true;
  run_desktop_action(*app, "quit");
  ASSERT_EQ(app->open_dialogs(), 1u);
  ASSERT_TRUE(app->answer_dialog(false));
  app->run_pending();
  EXPECT_FALSE(app->exit_code());

  run_desktop_action(*app, "sign-out");
  bool signed_out = false;
  for (int i = 0; i < 2000 && !signed_out; ++i) {
    app->run_pending();
    signed_out = !has_session(*app);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(signed_out);

  app->try_state<state::AppState>()->activity.lock()->task_present = false;
  run_desktop_action(*app, "quit");
  EXPECT_EQ(app->run(), 0);
}

TEST_F(AppTest, WidgetCommandsStoreTheirVisibility) {
  sign_in();
  start();
  EXPECT_EQ(call("hide_window", {{"label", "widget-compact"}}).second, "null");  // never built: stored anyway
  EXPECT_FALSE(state::load_persisted_config(data_dir)->widget_visible);
  EXPECT_EQ(call("toggle_widget").second, "null");
  EXPECT_TRUE(app->fake_window("widget-compact")->visible());
  EXPECT_TRUE(state::load_persisted_config(data_dir)->widget_visible);
  EXPECT_EQ(call("toggle_widget").second, "null");
  EXPECT_FALSE(app->fake_window("widget-compact")->visible());
  EXPECT_FALSE(state::load_persisted_config(data_dir)->widget_visible);
  EXPECT_EQ(call("hide_window", {{"label", ""}}).second, "null");
  EXPECT_FALSE(app->fake_window("tray")->visible());

  // The window manager's close hides it and stores that it is hidden; the toggle shows it again.
  EXPECT_EQ(call("toggle_widget").second, "null");
  ASSERT_TRUE(state::load_persisted_config(data_dir)->widget_visible);
  app->fake_window("widget-compact")->system_close();
  EXPECT_FALSE(app->fake_window("widget-compact")->visible());
  EXPECT_FALSE(state::load_persisted_config(data_dir)->widget_visible);
  EXPECT_EQ(call("toggle_widget").second, "null");
  EXPECT_TRUE(app->fake_window("widget-compact")->visible());
  EXPECT_TRUE(state::load_persisted_config(data_dir)->widget_visible);
}

TEST_F(AppTest, DashboardAndLocale) {
  start();
  EXPECT_EQ(call("open_dashboard", {{"path", "//t/acme/dashboard"}}).second, "null");
  EXPECT_EQ(app->records().back(), json({{"open", mock.base_url() + "/t/acme/dashboard"}}).dump());
  EXPECT_EQ(call("set_tray_locale", {{"locale", "pt-BR"}}).second, "null");
  EXPECT_EQ(menu_texts().back(), "Encerrar o Quillmarsh");
  EXPECT_EQ(state::load_persisted_config(data_dir)->locale, "pt-BR");
  EXPECT_EQ(call("notify_update_ready", {{"title", "T"}, {"body", "B"}}).second, "null");
  EXPECT_EQ(json::parse(app->records().back()), json::parse(R"({"notify":{"title":"T","body":"B"}})"));
}

}  // namespace
}  // namespace qm::app
