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

// Font and JavaScript-engine caches that those libraries keep until the process ends.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";
}

namespace qm::shell {
namespace {

using nlohmann::json;

std::string run_command(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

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

// A minimal org.kde.StatusNotifierWatcher on its own bus connection.
struct Watcher {
  GDBusConnection* bus = nullptr;
  guint owner = 0, object = 0;
  std::string item;  // the registered service
  std::function<void()> on_register;

  void start() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(address, nullptr);
    bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    ASSERT_NE(bus, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        R"(<node><interface name="org.kde.StatusNotifierWatcher">
             <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
             <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
           </interface></node>)",
        nullptr);
    static const GDBusInterfaceVTable vtable{
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
            GDBusMethodInvocation* inv, gpointer self) {
          auto* w = static_cast<Watcher*>(self);
          const gchar* service = nullptr;
          g_variant_get(params, "(&s)", &service);
          w->item = service;
          g_dbus_method_invocation_return_value(inv, nullptr);
          if (w->on_register) w->on_register();
        },
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
            gpointer) -> GVariant* { return g_variant_new_boolean(TRUE); },
        nullptr,
        {}};
    object = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                               this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    owner = g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                         nullptr, nullptr, nullptr, nullptr);
  }

  GVariant* call(const char* path, const char* iface, const char* method, GVariant* args, const char* type) {
    return g_dbus_connection_call_sync(bus, item.c_str(), path, iface, method, args, G_VARIANT_TYPE(type),
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }

  ~Watcher() {
    if (owner) g_bus_unown_name(owner);
    if (object) g_dbus_connection_unregister_object(bus, object);
    if (bus) g_object_unref(bus);
  }
};

struct Observed {
  std::map<std::string, json> reports;
  std::vector<std::string> tray_events;
  std::vector<std::string> menu_labels;
  std::vector<std::string> menu_chosen;
  std::string xwininfo, hidden_xwininfo;
  std::string failure;
};

TEST(GtkShell, PagesBridgeNavigationLockAndTray) {
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    GTEST_SKIP() << "needs a display and a session bus (scripts/with-desktop.sh)";
  }
  // The accessibility bridge is not under test; when its bus is slow to come up, its failed
  // connection leaks in GLib and the leak checker would fail this test for it.
  ::setenv("NO_AT_BRIDGE", "1", 1);

  Observed seen;
  Watcher watcher;
  watcher.start();
  std::shared_ptr<AppHandle> handle;
  bool page_done = false, tray_started = false;
  int echoed = 0;

  // Drives the tray once the page part is over and the tray is registered (either order). The
  // calls block, so they run on a thread of their own while the shell's loop answers them.
  std::thread driver;
  auto tray_calls = [&] {
    GVariant* r = watcher.call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)");
    if (!r) {
      seen.failure = "no Menu property";
      handle->exit(1);
      return;
    }
    g_variant_unref(r);
    r = watcher.call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                     g_variant_new("(ii)", 5, 6), "()");
    if (r) g_variant_unref(r);
    GVariant* layout =
        watcher.call("/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                     g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    if (!layout) {
      seen.failure = "no menu layout";
      handle->exit(1);
      return;
    }
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    gint32 quit_id = -1;
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      g_variant_get_child(child, 0, "i", &id);
      GVariant* props = g_variant_get_child_value(child, 1);
      const gchar* label = nullptr;
      if (g_variant_lookup(props, "label", "&s", &label)) {
        seen.menu_labels.push_back(label);
        if (std::string(label) == "Quit") quit_id = id;
      } else {
        seen.menu_labels.push_back("-");
      }
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    r = watcher.call("/MenuBar", "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", quit_id, "clicked", g_variant_new_int32(0), 0u), "()");
    if (r) g_variant_unref(r);
  };
  auto tray_part = [&] {
    if (!page_done || watcher.item.empty() || tray_started) return;
    tray_started = true;
    driver = std::thread(tray_calls);
  };
  watcher.on_register = [&] { tray_part(); };

  Builder b;
  b.plugins.push_back(process_plugin());
  b.invoke_handler = [&](AppHandle& app, Invocation& inv) {
    const auto& args = std::get<json>(inv.payload);
    if (inv.cmd == "echo") {
      ++echoed;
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
    g_timeout_add_seconds(
        60,
        +[](gpointer data) -> gboolean {
          auto* s = static_cast<std::pair<Observed*, AppHandle*>*>(data);
          s->first->failure = "timed out";
          s->second->exit(1);
          return G_SOURCE_REMOVE;
        },
        new std::pair<Observed*, AppHandle*>(&seen, &app));
    return {};
  };
  std::vector<std::string> run_events;
  b.on_run_event = [&](AppHandle&, RunEvent& e) {
    run_events.push_back(e.kind() == RunEvent::Kind::Ready ? "ready"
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

  const int code = gtk::run(std::move(b), std::move(ctx));
  if (driver.joinable()) driver.join();

  EXPECT_EQ(seen.failure, "");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(seen.reports["echo"],
            (json{{"echo", {{"text", "hi"}, {"n", 2}}}, {"window", "main"}, {"local", true}}));
  EXPECT_EQ(seen.reports["not_found"], "Command nope not found");
  EXPECT_EQ(seen.reports["too_large"], "Command refused: its message is larger than 1048576 bytes");
  EXPECT_EQ(echoed, 1) << "a message posted around the bridge is not even read";
  EXPECT_EQ(seen.reports["acl"], "Command plugin:window|set_always_on_top not allowed by ACL");
  EXPECT_EQ(seen.reports["size"], (json{{"width", 300}, {"height", 200}}));
  EXPECT_EQ(seen.reports["inline_blocked"], true);
  EXPECT_EQ(seen.reports["style"], "rgb(1, 2, 3)");
  EXPECT_EQ(seen.reports["ping"], (json{{"n", 1}, {"a", "b"}}));
  EXPECT_EQ(seen.reports["after_nav"], (json{{"href", "qm://localhost/page"}, {"opened", false}}));
  EXPECT_NE(seen.xwininfo.find("Width: 300"), std::string::npos) << seen.xwininfo;
  EXPECT_NE(seen.xwininfo.find("Height: 200"), std::string::npos) << seen.xwininfo;
  EXPECT_NE(seen.xwininfo.find("IsViewable"), std::string::npos) << seen.xwininfo;
  // A window configured hidden exists from the start but is not mapped.
  EXPECT_NE(seen.hidden_xwininfo.find("IsUnMapped"), std::string::npos) << seen.hidden_xwininfo;
  EXPECT_EQ(seen.tray_events, std::vector<std::string>{"left up 5,6"});
  EXPECT_EQ(seen.menu_labels, (std::vector<std::string>{"Show", "-", "Quit"}));
  EXPECT_EQ(seen.menu_chosen, std::vector<std::string>{"quit"});
  EXPECT_EQ(run_events, (std::vector<std::string>{"ready", "exit_requested 0", "exit"}));
}

}  // namespace
}  // namespace qm::shell
