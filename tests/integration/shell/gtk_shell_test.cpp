// The GTK backend on a real display and session bus (scripts/with-desktop.sh): a window mapped at
// its configured size, a page reaching native commands through the bridge, the navigation lock,
// and the tray registered with a StatusNotifierWatcher and driven over D-Bus.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "page_fixture.h"
#include "shell/embedded_assets.h"
#include "shell/gtk/gtk_shell.h"
#include "shell_test_support.h"
#include "sni_watcher.h"

// Font and JavaScript-engine caches that those libraries keep until the process ends.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";
}

namespace qm::shell {
namespace {

using nlohmann::json;

using qm::test::run_command;

const std::string kIndex = R"(<!doctype html><html><head><meta charset="utf-8">
<link rel="stylesheet" href="/t.css">
<script>window.__inlineRan = true;</script>
<script type="module" src="/test.js"></script></head><body>test</body></html>)";

const std::string kStyle = "body { color: rgb(1, 2, 3); }";

// The page talks to the injected bridge directly: this tests the shell, not the pages' library.
const std::string kTestScript = R"JS(
const { invoke, listen } = window.__QM_INTERNALS__;
const getCurrentWindow = () => ({ innerSize: () => invoke("plugin:window|inner_size", {}) });
const report = (key, value) => invoke("report", { key, value: value === undefined ? null : value });
(async () => {
  if (location.pathname !== "/page") return;
  await report("echo", await invoke("echo", { text: "hi", n: 2 }));
  await invoke("nope").catch((e) => report("not_found", e));
  // Past the bound the bridge refuses the message itself, for a command of any name.
  await invoke("echo", { text: "\u00e9".repeat(600 * 1024) }).then(
    () => report("too_large", "sent"), (e) => report("too_large", e));
  window.webkit.messageHandlers.qm.postMessage(JSON.stringify({ id: 99, cmd: "echo", args: { text: "x".repeat(1 << 21) } }));
  await invoke("plugin:window|set_always_on_top", {}).catch((e) => report("acl", e));
  await report("size", await getCurrentWindow().innerSize());
  await report("inline_blocked", window.__inlineRan === undefined);
  await report("style", getComputedStyle(document.body).color);
  await listen("navigate", () => {
    location.href = "http://127.0.0.1:8765/";
    const opened = window.open("http://127.0.0.1:8765/");
    setTimeout(() => report("after_nav", { href: location.href, opened: opened !== null }), 300);
  });
  await listen("ping", (e) => report("ping", e.payload));
  await report("listening", true);
})();
)JS";

struct Observed {
  std::map<std::string, json> reports;
  std::vector<std::string> tray_events;
  std::vector<std::string> menu_labels;
  std::vector<std::string> menu_chosen;
  int echoed = 0;
  std::string xwininfo, hidden_xwininfo;
  std::vector<std::string> run_events;
  int exit_code = -1;
  std::string failure;
};

bool have_desktop() {
  return std::getenv("DISPLAY") && std::getenv("DBUS_SESSION_BUS_ADDRESS");
}

// One run of the shell: a page drives the bridge and then tries to navigate away, and once the
// tray registered, a tray host activates it, reads its menu and chooses Quit.
Observed run_shell() {
  // The accessibility bridge is not under test; when its bus is slow to come up, its failed
  // connection leaks in GLib and the leak checker would fail this test for it.
  ::setenv("NO_AT_BRIDGE", "1", 1);

  Observed seen;
  test::SniWatcher watcher;
  if (!watcher.start()) {
    seen.failure = "no tray watcher";
    return seen;
  }
  std::shared_ptr<AppHandle> handle;
  bool page_done = false, tray_started = false;

  // Drives the tray once the page part is over and the tray is registered (either order). The
  // calls block, so they run on a thread of their own while the shell's loop answers them.
  std::thread driver;
  auto tray_calls = [&] {
    g_autoptr(GVariant) menu_property =
        watcher.call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)");
    if (!menu_property) {
      seen.failure = "no Menu property";
      handle->exit(1);
      return;
    }
    // The pointer where the host says the click was, as for a real click: a point far from the
    // pointer and on no panel is no icon's, and gives way to the pointer.
    if (std::system("xdotool mousemove 5 6") != 0) seen.failure = "cannot move the pointer";
    watcher.activate(5, 6);
    const auto entries = watcher.menu();
    if (entries.empty()) {
      seen.failure = "no menu layout";
      handle->exit(1);
      return;
    }
    for (const auto& e : entries) seen.menu_labels.push_back(e.label.empty() ? "-" : e.label);
    watcher.choose("Quit");
  };
  auto tray_part = [&] {
    if (!page_done || watcher.item().empty() || tray_started) return;
    tray_started = true;
    driver = std::thread(tray_calls);
  };
  watcher.on_register([&] { tray_part(); });

  Builder b;
  b.plugins.push_back(process_plugin());
  b.invoke_handler = [&](AppHandle& app, Invocation& inv) {
    const auto& args = std::get<json>(inv.payload);
    if (inv.cmd == "echo") {
      ++seen.echoed;
      inv.resolver.resolve(json{{"echo", args}, {"window", inv.window_label}, {"local", inv.local}}.dump());
      return true;
    }
    if (inv.cmd != "report") return false;
    const std::string key = args.value("key", "");
    seen.reports[key] = args.value("value", json());
    inv.resolver.resolve("null");
    if (key == "listening") app.emit("ping", R"({"n":1,"a":"b"})");
    if (key == "ping") app.emit("navigate", "null");
    if (key == "after_nav") {
      seen.xwininfo = run_command("xwininfo -name 'Shell test' 2>&1");
      seen.hidden_xwininfo = run_command("xwininfo -name 'Hidden test' 2>&1");
      page_done = true;
      tray_part();
    }
    return true;
  };
  b.setup = [&](AppHandle& app) -> Result<void> {
    handle = app.shared_from_this();
    Menu menu;
    if (auto r = menu.append_item("show", "Show"); !r) return r;
    menu.append_separator();
    if (auto r = menu.append_item("quit", "Quit"); !r) return r;
    const auto icon = tray_icon_png();
    TrayConfig tray{.id = "main", .icon_png = {icon.begin(), icon.end()}, .menu = std::move(menu)};
    tray.on_icon_event = [&](AppHandle&, const TrayIconEvent& e) {
      seen.tray_events.push_back(std::string(e.button == MouseButton::Left ? "left" : "other") +
                                 (e.state == ButtonState::Up ? " up " : " down ") + std::to_string(int(e.x)) +
                                 "," + std::to_string(int(e.y)));
    };
    tray.on_menu_event = [&](AppHandle& a, const std::string& id) {
      seen.menu_chosen.push_back(id);
      if (id == "quit") a.exit(0);
    };
    if (auto r = app.create_tray(std::move(tray)); !r) return std::unexpected(r.error());
    // A watchdog, so a broken bridge fails the test instead of hanging it.
    qm::test::end_run_after(60, app, seen.failure);
    return {};
  };
  b.on_run_event = [&](AppHandle&, RunEvent& e) {
    seen.run_events.push_back(e.kind() == RunEvent::Kind::Ready ? "ready"
                              : e.kind() == RunEvent::Kind::ExitRequested
                                  ? "exit_requested " + std::to_string(e.code().value_or(-1))
                                  : "exit");
  };

  AppContext ctx;
  ctx.config.identifier = "app.quillmarsh.shelltest";
  ctx.config.product_name = "Shell test";
  ctx.config.version = "0.9.0";
  ctx.config.window_icon_png = tray_icon_png();
  ctx.config.csp = "default-src 'self'; script-src 'self'; connect-src 'self'";
  ctx.config.windows = {
      WindowConfig{.label = "main",
                   .url = "/page",
                   .title = "Shell test",
                   .width = 300,
                   .height = 200,
                   .decorations = false,
                   .resizable = false},
      WindowConfig{.label = "hidden", .url = "/hidden", .title = "Hidden test", .visible = false}};
  for (const char* key : {"plugin:window|inner_size", "plugin:event|listen", "plugin:event|unlisten"}) {
    ctx.config.permissions.allowed[key] = {CommandGrant{true, {}, {"main"}, {}}};
  }
  for (const auto& [path, content] : {std::pair<std::string, std::string>{"/index.html", kIndex},
                                      {"/test.js", kTestScript},
                                      {"/t.css", kStyle}}) {
    ctx.assets[path] = test::page_file(path, content);
  }

  seen.exit_code = gtk::run(std::move(b), std::move(ctx));
  if (driver.joinable()) driver.join();
  return seen;
}

// Every test reads the same run, made once per test program.
class GtkShell : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (have_desktop()) seen_ = new Observed(run_shell());
  }
  static void TearDownTestSuite() {
    delete seen_;
    seen_ = nullptr;
  }
  void SetUp() override {
    if (!have_desktop()) GTEST_SKIP() << "needs a display and a session bus (scripts/with-desktop.sh)";
    ASSERT_EQ(seen_->failure, "");
    ASSERT_EQ(seen_->exit_code, 0);
  }
  std::map<std::string, json>& reports() { return seen_->reports; }
  static Observed* seen_;
};
Observed* GtkShell::seen_ = nullptr;

TEST_F(GtkShell, WindowsMapAtTheirConfiguredSize) {
  EXPECT_EQ(reports()["size"], (json{{"width", 300}, {"height", 200}}));
  EXPECT_NE(seen_->xwininfo.find("Width: 300"), std::string::npos) << seen_->xwininfo;
  EXPECT_NE(seen_->xwininfo.find("Height: 200"), std::string::npos) << seen_->xwininfo;
  EXPECT_NE(seen_->xwininfo.find("IsViewable"), std::string::npos) << seen_->xwininfo;
  // A window configured hidden exists from the start but is not mapped.
  EXPECT_NE(seen_->hidden_xwininfo.find("IsUnMapped"), std::string::npos) << seen_->hidden_xwininfo;
}

TEST_F(GtkShell, PagesAreServedUnderTheirPolicy) {
  EXPECT_EQ(reports()["inline_blocked"], true);
  EXPECT_EQ(reports()["style"], "rgb(1, 2, 3)");
}

TEST_F(GtkShell, BridgeCarriesCommandsAnswersAndEvents) {
  EXPECT_EQ(reports()["echo"],
            (json{{"echo", {{"text", "hi"}, {"n", 2}}}, {"window", "main"}, {"local", true}}));
  EXPECT_EQ(reports()["not_found"], "Command nope not found");
  EXPECT_EQ(reports()["too_large"], "Command refused: its message is larger than 1048576 bytes");
  EXPECT_EQ(seen_->echoed, 1) << "a message posted around the bridge is not even read";
  EXPECT_EQ(reports()["acl"], "Command plugin:window|set_always_on_top not allowed by ACL");
  EXPECT_EQ(reports()["ping"], (json{{"n", 1}, {"a", "b"}}));
}

TEST_F(GtkShell, NavigationAwayFromTheAppIsRefused) {
  EXPECT_EQ(reports()["after_nav"], (json{{"href", "qm://localhost/page"}, {"opened", false}}));
}

TEST_F(GtkShell, TrayIsDrivenOverTheBusAndItsQuitEndsTheRun) {
  EXPECT_EQ(seen_->tray_events, std::vector<std::string>{"left up 5,6"});
  EXPECT_EQ(seen_->menu_labels, (std::vector<std::string>{"Show", "-", "Quit"}));
  EXPECT_EQ(seen_->menu_chosen, std::vector<std::string>{"quit"});
  EXPECT_EQ(seen_->run_events, (std::vector<std::string>{"ready", "exit_requested 0", "exit"}));
}

}  // namespace
}  // namespace qm::shell
