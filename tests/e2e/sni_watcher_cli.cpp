// The test tray host as a program, for tests that are not C++ (the WebDriver tests in Node). It
// owns org.kde.StatusNotifierWatcher on the session bus and answers JSON lines on standard input
// with one JSON line each on standard output:
//   {"cmd":"item"}                      {"item":"<bus name>"} ("" until an item registered)
//   {"cmd":"menu"}                      {"entries":[{"id":N,"label":"...","separator":false}]}
//   {"cmd":"click","label":"..."}       {"ok":true|false}
//   {"cmd":"activate","x":N,"y":N}      {"ok":true|false}
//   {"cmd":"notifications"}             {"notifications":[{"summary":"...","body":"..."}]}
//   {"cmd":"hold","hold":true|false}    {"held":N}: while holding, notifications get no answer
//                                       (a server that hangs); false answers the held ones
// It also owns org.freedesktop.Notifications, as a desktop's notification server would, and
// keeps every notification it was sent. It ends when its input closes.
#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sni_watcher.h"

using nlohmann::json;

namespace {

// The notifications received, oldest first.
json g_notifications = json::array();
// While set, Notify calls wait here unanswered.
bool g_holding = false;
std::vector<std::pair<GDBusMethodInvocation*, guint32>> g_held;

const char* kNotificationsXml = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
</interface></node>)";

void serve_notifications(GDBusConnection* bus) {
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kNotificationsXml, nullptr);
  static const GDBusInterfaceVTable vtable{
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
          GDBusMethodInvocation* inv, gpointer) {
        const gchar* summary = nullptr;
        const gchar* body = nullptr;
        g_variant_get_child(params, 3, "&s", &summary);
        g_variant_get_child(params, 4, "&s", &body);
        g_notifications.push_back({{"summary", summary ? summary : ""}, {"body", body ? body : ""}});
        const auto id = static_cast<guint32>(g_notifications.size());
        if (g_holding)
          g_held.emplace_back(inv, id);
        else
          g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
      },
      nullptr,
      nullptr,
      {}};
  g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable,
                                    nullptr, nullptr, nullptr);
  g_dbus_node_info_unref(node);
  g_bus_own_name_on_connection(bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                               nullptr, nullptr, nullptr);
}

json answer(qm::test::SniWatcher& watcher, const std::string& line) {
  const json request = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
    return {{"error", "expected {\"cmd\": ...}"}};
  }
  const std::string cmd = request["cmd"];
  if (cmd == "item") return {{"item", watcher.item()}};
  if (cmd == "notifications") return {{"notifications", g_notifications}};
  if (cmd == "hold") {
    g_holding = request.value("hold", false);
    const auto held = g_held.size();
    if (!g_holding) {
      for (auto [inv, id] : g_held) g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
      g_held.clear();
    }
    return {{"held", held}};
  }
  if (watcher.item().empty()) return {{"error", "no item registered"}};
  if (cmd == "menu") {
    json entries = json::array();
    for (const auto& e : watcher.menu()) {
      entries.push_back({{"id", e.id}, {"label", e.label}, {"separator", e.separator}});
    }
    return {{"entries", entries}};
  }
  if (cmd == "click") {
    return {{"ok", watcher.choose(request.value("label", ""))}};
  }
  if (cmd == "activate") return {{"ok", watcher.activate(request.value("x", 0), request.value("y", 0))}};
  return {{"error", "unknown command " + cmd}};
}

struct Cli {
  qm::test::SniWatcher watcher;
  GMainLoop* loop = nullptr;
};

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer data) {
  auto* cli = static_cast<Cli*>(data);
  gchar* line = nullptr;
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
  if (status == G_IO_STATUS_AGAIN) return G_SOURCE_CONTINUE;
  if (status != G_IO_STATUS_NORMAL) {
    g_main_loop_quit(cli->loop);
    return G_SOURCE_REMOVE;
  }
  const std::string text(line, length);
  g_free(line);
  std::printf("%s\n",
              answer(cli->watcher, text).dump(-1, ' ', false, json::error_handler_t::replace).c_str());
  std::fflush(stdout);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  Cli cli;
  if (!cli.watcher.start()) {
    std::fprintf(stderr, "cannot own org.kde.StatusNotifierWatcher on the session bus\n");
    return 1;
  }
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) serve_notifications(bus);
  cli.loop = g_main_loop_new(nullptr, FALSE);
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, &cli);
  std::printf("%s\n", json{{"ready", true}}.dump().c_str());
  std::fflush(stdout);
  g_main_loop_run(cli.loop);
  g_io_channel_unref(input);
  g_main_loop_unref(cli.loop);
  return 0;
}
