// The test tray host as a program, for tests that are not C++ (the WebDriver tests in Node). It
// owns org.kde.StatusNotifierWatcher on the session bus and answers JSON lines on standard input
// with one JSON line each on standard output:
//   {"cmd":"item"}                      {"item":"<bus name>"} ("" until an item registered)
//   {"cmd":"menu"}                      {"entries":[{"id":N,"label":"...","separator":false}]}
//   {"cmd":"click","label":"..."}       {"ok":true|false}
//   {"cmd":"activate","x":N,"y":N}      {"ok":true|false}
// It ends when its input closes.
#include <gio/gio.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "sni_watcher.h"

using nlohmann::json;

namespace {

json answer(qm::test::SniWatcher& watcher, const std::string& line) {
  const json request = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
    return {{"error", "expected {\"cmd\": ...}"}};
  }
  const std::string cmd = request["cmd"];
  if (cmd == "item") return {{"item", watcher.item()}};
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
