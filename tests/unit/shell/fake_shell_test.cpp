#include <gtest/gtest.h>

#include "shell/fake/fake_shell.h"

namespace qm::shell::fake {
namespace {

using nlohmann::json;

struct Answer {
  bool ok = false;
  std::string text;
  bool answered = false;
};

Resolver::Sink into(Answer& a) {
  return [&a](bool ok, std::string text) { a = {ok, std::move(text), true}; };
}

AppContext test_context() {
  AppContext ctx;
  ctx.config.identifier = "app.test.shell";
  ctx.config.product_name = "Test";
  ctx.config.version = "0.9.0";
  WindowConfig tray{.label = "tray", .url = "/tray", .width = 324, .height = 628, .visible = false};
  ctx.config.windows = {tray};
  const CommandGrant both{true, {}, {"tray", "widget-compact"}, {}};
  for (const char* key : {"plugin:window|set_size", "plugin:window|outer_size", "plugin:window|hide",
                          "plugin:event|emit", "plugin:process|restart", "plugin:app|version"}) {
    ctx.config.permissions.allowed[key] = {both};
  }
  return ctx;
}

struct FakeShell : ::testing::Test {
  std::vector<std::string> run_events;
  bool refuse_exit = true;

  std::shared_ptr<FakeApp> make(Builder b = {}) {
    b.plugins.push_back(process_plugin());
    b.on_run_event = [this](AppHandle&, RunEvent& e) {
      run_events.push_back(e.kind() == RunEvent::Kind::Ready           ? "ready"
                           : e.kind() == RunEvent::Kind::ExitRequested ? "exit_requested"
                                                                       : "exit");
      if (refuse_exit) e.prevent_exit();
    };
    if (!b.invoke_handler) {
      b.invoke_handler = [](AppHandle&, Invocation& inv) {
        if (inv.cmd != "echo") return false;
        inv.resolver.resolve(std::get<json>(inv.payload).dump());
        return true;
      };
    }
    auto app = FakeApp::create(std::move(b), test_context());
    EXPECT_TRUE(app->start());
    return app;
  }
};

TEST_F(FakeShell, StartCreatesConfiguredWindowsHiddenThenRunsSetupThenReady) {
  std::vector<std::string> order;
  Builder b;
  b.setup = [&](AppHandle& app) -> Result<void> {
    order.push_back(app.get_window("tray") ? "setup saw tray" : "setup without tray");
    return {};
  };
  auto app = make(std::move(b));
  EXPECT_EQ(order, std::vector<std::string>{"setup saw tray"});
  EXPECT_EQ(run_events, std::vector<std::string>{"ready"});
  EXPECT_EQ(app->records(), std::vector<std::string>{R"({"window":"tray","op":"create"})"});
  EXPECT_FALSE(app->fake_window("tray")->visible());
  auto size = app->get_window("tray")->outer_size();
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (PhysicalSize{324, 628}));
}

TEST_F(FakeShell, SetupErrorIsReportedWithItsPrefix) {
  Builder b;
  b.setup = [](AppHandle&) -> Result<void> { return fail("audit database cannot be opened"); };
  auto app = FakeApp::create(std::move(b), test_context());
  auto r = app->start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Failed to setup app: audit database cannot be opened");
}

TEST_F(FakeShell, InvocationsReachTheHandlerOrGetTheShellsRejections) {
  auto app = make();
  const struct {
    const char* window;
    const char* cmd;
    bool ok;
    const char* answer;
  } cases[] = {
      {"tray", "echo", true, R"({"k":1})"},
      {"tray", "nope", false, R"("Command nope not found")"},
      {"tray", "plugin:window|set_always_on_top", false,
       R"("Command plugin:window|set_always_on_top not allowed by ACL")"},
      {"elsewhere", "plugin:window|set_size", false,
       R"("Command plugin:window|set_size not allowed by ACL")"},
      {"tray", "plugin:app|version", true, R"("0.9.0")"},
      {"tray", "plugin:window|outer_size", true, R"({"height":628,"width":324})"},
      {"tray", "plugin:window|set_size", false, R"("missing or non-numeric argument width")"},
      {"tray", "plugin:window", false, R"("Command plugin:window not allowed by ACL")"},
  };
  for (const auto& c : cases) {
    Answer a;
    app->invoke(c.window, c.cmd, json{{"k", 1}}, into(a));
    ASSERT_TRUE(a.answered) << c.cmd;
    EXPECT_EQ(a.ok, c.ok) << c.cmd;
    EXPECT_EQ(a.text, c.answer) << c.cmd;
  }
  // A foreign page reaches no command, not even the app's own.
  Answer foreign;
  app->invoke(Invocation{"echo", json::object(), "tray", false, Resolver(into(foreign))});
  EXPECT_EQ(foreign.text, R"("Command echo not allowed by ACL")");
}

TEST_F(FakeShell, ResolverAnswersOnce) {
  int calls = 0;
  Resolver r([&](bool, std::string) { ++calls; });
  Resolver copy = r;
  copy.resolve("1");
  r.reject("2");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(r.answered());
}

TEST_F(FakeShell, WindowCommandsScaleLogicalSizesAndHonourLimits) {
  auto app = make();
  app->set_scale_factor(1.5);
  app->set_monitor(Monitor{"8k", {0, 0}, {7680, 4320}, 1.5});  // larger than every bound
  WindowConfig widget{.label = "widget-compact",
                      .width = 520,
                      .height = 42,
                      .min_width = 320,
                      .min_height = 42,
                      .max_width = 2400,
                      .max_height = 320};
  ASSERT_TRUE(app->create_window(widget));
  struct Case {
    double width, height;
    const char* record;
  };
  for (const auto& c : {
           // 100 logical = 150 physical, raised to the 320 logical (480 physical) minimum width.
           Case{100, 100, R"({"window":"widget-compact","op":"size:480,150"})"},
           // Lowered to the maximums: 2400 x 320 logical.
           Case{3000, 400, R"({"window":"widget-compact","op":"size:3600,480"})"},
       }) {
    app->clear_records();
    Answer a;
    app->invoke("widget-compact", "plugin:window|set_size",
                json{{"width", c.width}, {"height", c.height}, {"logical", true}}, into(a));
    EXPECT_TRUE(a.ok) << a.text;
    EXPECT_EQ(app->records(), std::vector<std::string>{c.record}) << c.width << "x" << c.height;
  }
}

// Whatever the page asks for, a window never outgrows its monitor; the configured minimum stays.
TEST_F(FakeShell, AWindowIsNeverLargerThanItsMonitor) {
  auto app = make();
  ASSERT_TRUE(
      app->create_window(WindowConfig{.label = "widget-compact", .min_width = 320, .max_width = 2400}));
  auto widget = app->get_window("widget-compact");
  const struct {
    const char* name;
    Monitor monitor;
    double scale;
    PhysicalSize asked;
    const char* record;
  } cases[] = {
      {"a plain screen", Monitor{"m", {0, 0}, {1920, 1080}, 1}, 1, {2400, 42}, R"(size:1920,42)"},
      {"a scaled one", Monitor{"m", {0, 0}, {1920, 1080}, 1.5}, 1.5, {3600, 63}, R"(size:1920,63)"},
      {"taller than it", Monitor{"m", {0, 0}, {1280, 720}, 1}, 1, {600, 5000}, R"(size:600,720)"},
      {"a size that fits", Monitor{"m", {0, 0}, {1920, 1080}, 1}, 1, {520, 42}, R"(size:520,42)"},
  };
  for (const auto& c : cases) {
    app->set_monitor(c.monitor);
    app->set_scale_factor(c.scale);
    app->clear_records();
    ASSERT_TRUE(widget->set_size(c.asked)) << c.name;
    EXPECT_EQ(app->records(), std::vector<std::string>{std::string(R"({"window":"widget-compact","op":")") +
                                                       c.record + "\"}"})
        << c.name;
  }
}

TEST_F(FakeShell, AClosedWindowRefusesEveryOperation) {
  auto app = make();
  ASSERT_TRUE(app->create_window(WindowConfig{.label = "widget-compact"}));
  auto widget = app->get_window("widget-compact");
  ASSERT_TRUE(widget->close());
  app->clear_records();
  const std::vector<std::pair<const char*, std::function<Result<void>()>>> operations = {
      {"show", [&] { return widget->show(); }},
      {"hide", [&] { return widget->hide(); }},
      {"set_focus", [&] { return widget->set_focus(); }},
      {"close", [&] { return widget->close(); }},
      {"set_size",
       [&] {
         return widget->set_size({100, 100});
       }},
      {"set_position",
       [&] {
         return widget->set_position({1, 2});
       }},
      {"start_dragging", [&] { return widget->start_dragging(); }},
      {"outer_size",
       [&]() -> Result<void> {
         if (auto r = widget->outer_size(); !r) return std::unexpected(r.error());
         return {};
       }},
      {"is_visible",
       [&]() -> Result<void> {
         if (auto r = widget->is_visible(); !r) return std::unexpected(r.error());
         return {};
       }},
  };
  for (const auto& [op, run] : operations) {
    auto r = run();
    ASSERT_FALSE(r) << op;
    EXPECT_EQ(r.error().text(), std::string(op) + ": window widget-compact is closed");
  }
  EXPECT_EQ(app->records(), std::vector<std::string>{}) << "nothing reached the window";
}

TEST_F(FakeShell, EventsKeepThePayloadTextAsGiven) {
  auto app = make();
  app->clear_records();
  app->emit("qm:online-changed", R"({"online":true,"b":1,"a":2})");
  Answer a;
  app->invoke("tray", "plugin:event|emit", json{{"event", "qm:activity-refresh"}}, into(a));
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(app->records(), (std::vector<std::string>{
                                R"({"event":"qm:online-changed","payload":{"online":true,"b":1,"a":2}})",
                                R"({"event":"qm:activity-refresh","payload":null})"}));
}

TEST_F(FakeShell, FocusMovesBetweenWindowsAndTellsTheHandlers) {
  auto app = make();
  auto tray = app->get_window("tray");
  std::vector<bool> seen;
  tray->on_focus_changed([&](bool f) { seen.push_back(f); });
  ASSERT_TRUE(tray->show());
  ASSERT_TRUE(tray->set_focus());
  ASSERT_TRUE(app->create_window(WindowConfig{.label = "widget-compact"}));  // visible, takes focus
  app->fake_window("tray")->blur();  // already unfocused: nothing more
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

TEST_F(FakeShell, ExitRequestsCanBeRefusedButNotARestart) {
  auto app = make();
  app->clear_records();
  app->exit(0);
  app->run_pending();
  EXPECT_FALSE(app->exit_code());
  EXPECT_EQ(run_events.back(), "exit_requested");

  Answer a;
  app->invoke("tray", "plugin:process|restart", json::object(), into(a));
  EXPECT_TRUE(a.ok);
  app->run_pending();
  EXPECT_EQ(app->exit_code(), kRestartExitCode);
  EXPECT_EQ(run_events.back(), "exit");
  EXPECT_EQ(app->records().back(), R"({"exit":2147483647})");
}

TEST_F(FakeShell, ClosingTheLastWindowAsksToExitAndEndOfLoopExits) {
  refuse_exit = true;
  auto app = make();
  ASSERT_TRUE(app->get_window("tray")->close());
  EXPECT_EQ(app->get_window("tray"), nullptr);
  EXPECT_EQ(run_events.back(), "exit_requested");
  EXPECT_FALSE(app->exit_code());
  app->end_loop();
  EXPECT_EQ(app->exit_code(), 0);
  EXPECT_EQ(run_events.back(), "exit");
}

TEST_F(FakeShell, DialogsWaitForTheirScriptedAnswer) {
  auto app = make();
  app->clear_records();
  std::vector<bool> answers;
  app->message_dialog({"Task in progress", "Quit anyway?", DialogKind::Info, "Quit anyway", "Keep working"},
                      [&](bool ok) { answers.push_back(ok); });
  EXPECT_EQ(app->records(),
            std::vector<std::string>{R"({"dialog":{"title":"Task in progress","message":"Quit anyway?"}})"});
  EXPECT_EQ(app->open_dialogs(), 1u);
  EXPECT_TRUE(app->answer_dialog(false));
  EXPECT_FALSE(app->answer_dialog(true));
  EXPECT_EQ(answers, std::vector<bool>{false});
}

TEST_F(FakeShell, TrayMenuAndIconEventsReachTheirHandlers) {
  auto app = make();
  std::vector<std::string> seen;
  Menu menu;
  ASSERT_TRUE(menu.append_item("quit", "Quit"));
  TrayConfig cfg{.id = "main", .icon_png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}, .menu = menu};
  cfg.on_menu_event = [&](AppHandle&, const std::string& id) { seen.push_back("menu " + id); };
  cfg.on_icon_event = [&](AppHandle&, const TrayIconEvent& e) {
    seen.push_back(e.button == MouseButton::Left ? "left" : "other");
  };
  ASSERT_TRUE(app->create_tray(cfg));
  EXPECT_FALSE(app->create_tray(cfg));  // the id is taken
  cfg.id = "bad";
  cfg.icon_png = {1, 2, 3};
  EXPECT_FALSE(app->create_tray(cfg));
  EXPECT_TRUE(app->click_menu("main", "quit"));
  EXPECT_TRUE(app->tray_event("main", TrayIconEvent{}));
  EXPECT_FALSE(app->click_menu("absent", "quit"));
  EXPECT_EQ(seen, (std::vector<std::string>{"menu quit", "left"}));
  EXPECT_NE(app->tray_by_id("main"), nullptr);
}

TEST_F(FakeShell, OpenerAndNotificationsRecordOrFailAsScripted) {
  auto app = make();
  app->clear_records();
  EXPECT_TRUE(app->open_url("https://example.org/x"));
  std::optional<Result<void>> notified;
  app->notify("Update ready", "Restart to install", [&](Result<void> r) { notified = std::move(r); });
  ASSERT_TRUE(notified && *notified);
  app->fail_open_url("no handler");
  auto r = app->open_url("https://example.org/y");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no handler");
  EXPECT_EQ(app->records(),
            (std::vector<std::string>{R"({"open":"https://example.org/x"})",
                                      R"({"notify":{"title":"Update ready","body":"Restart to install"}})"}));
}

TEST_F(FakeShell, StateRegistryKeepsTheFirstInstance) {
  auto app = make();
  struct Flag {
    int v;
  };
  EXPECT_EQ(app->try_state<Flag>(), nullptr);
  auto first = app->manage(std::make_shared<Flag>(Flag{1}));
  auto second = app->manage(std::make_shared<Flag>(Flag{2}));
  EXPECT_EQ(first, second);
  EXPECT_EQ(app->try_state<Flag>()->v, 1);
}

TEST_F(FakeShell, RunOnMainFromAnotherThreadRunsInTheLoop) {
  refuse_exit = false;
  auto app = make();
  std::thread worker([&] {
    app->run_on_main([&] { app->emit("from-worker", "1"); });
    app->exit(3);
  });
  EXPECT_EQ(app->run(), 3);
  worker.join();
  auto records = app->records();
  EXPECT_NE(std::find(records.begin(), records.end(), R"({"event":"from-worker","payload":1})"),
            records.end());
}

}  // namespace
}  // namespace qm::shell::fake
