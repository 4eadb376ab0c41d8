// quillmarsh-ipc-driver: the real core on the display-less shell, spoken to in JSON lines.
//
// In (one object a line):
//   {"id":1,"cmd":"select_task","args":{...},"window":"tray"}   "window" defaults to "tray"
//   {"id":2,"menu":"sign_out"}                                    a tray menu item
//   {"id":3,"exit":"quit"|"loop_end"|"restart"}
//   {"dialog_answer":true|false}                                  answers the oldest open dialog
// Out: {"ready":true} once set-up returned; {"id":1,"ok":VALUE} or {"id":1,"err":"TEXT"} in
// completion order; and every record of the shell: events, window operations, URLs opened,
// notifications, dialogs and {"exit":CODE}. End of input ends the event loop.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/context.h"
#include "app/tray.h"
#include "common/runtime.h"
#include "platform/probes/probes.h"
#include "shell/fake/fake_shell.h"

namespace {

using nlohmann::json;

std::mutex out_mutex;

void emit_line(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// `value_json` is already JSON text.
void emit_answer(const std::string& id_json, bool ok, const std::string& value_json) {
  emit_line("{\"id\":" + id_json + (ok ? ",\"ok\":" : ",\"err\":") + value_json + "}");
}

struct Options {
  std::chrono::milliseconds idle{0};
  std::string foreground;
};

bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--idle-ms" && i + 1 < argc) {
      char* end = nullptr;
      const long long v = std::strtoll(argv[++i], &end, 10);
      if (*end != '\0' || v < 0) return false;
      options.idle = std::chrono::milliseconds(v);
    } else if (arg == "--foreground" && i + 1 < argc) {
      options.foreground = argv[++i];
    } else {
      return false;
    }
  }
  return true;
}

void handle_line(qm::shell::fake::FakeApp& app, const std::string& line) {
  json msg = json::parse(line, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) {
    std::fprintf(stderr, "ipc-driver: not a JSON object: %s\n", line.c_str());
    return;
  }
  if (auto it = msg.find("dialog_answer"); it != msg.end()) {
    if (!it->is_boolean() || !app.answer_dialog(it->get<bool>()))
      std::fprintf(stderr, "ipc-driver: no dialog to answer\n");
    return;
  }
  const std::string id = msg.contains("id") ? msg["id"].dump() : "null";
  if (auto it = msg.find("cmd"); it != msg.end() && it->is_string()) {
    const std::string window = msg.value("window", std::string("tray"));
    json args = msg.contains("args") ? msg["args"] : json::object();
    app.invoke(window, it->get<std::string>(), std::move(args),
               [id](bool ok, std::string value) { emit_answer(id, ok, value); });
    return;
  }
  if (auto it = msg.find("menu"); it != msg.end() && it->is_string()) {
    if (app.click_menu(std::string(qm::app::kTrayId), it->get<std::string>()))
      emit_answer(id, true, "null");
    else
      emit_answer(id, false, json("no tray icon").dump());
    return;
  }
  if (auto it = msg.find("exit"); it != msg.end() && it->is_string()) {
    const std::string how = it->get<std::string>();
    if (how == "quit")
      qm::app::quit_app(app);
    else if (how == "loop_end")
      app.end_loop();
    else if (how == "restart")
      app.restart();
    else
      emit_answer(id, false, json("unknown exit kind").dump());
    return;
  }
  std::fprintf(stderr, "ipc-driver: unknown message: %s\n", line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::fprintf(stderr, "usage: quillmarsh-ipc-driver [--idle-ms N] [--foreground NAME]\n");
    return 2;
  }

  qm::state::AppStateDeps deps;
  deps.probes = std::make_shared<qm::platform::FixedProbes>(options.idle, options.foreground);
  auto app = qm::shell::fake::FakeApp::create(qm::app::make_builder(deps), qm::app::build_app_context({}));
  app->on_record(emit_line);

  if (auto started = app->start(); !started) {
    std::fprintf(stderr, "%s\n", started.error().text().c_str());
    return 1;
  }
  emit_line(R"({"ready":true})");

  // Input is read on its own thread and handed to the main thread, which runs the loop.
  std::weak_ptr<qm::shell::fake::FakeApp> weak = app;
  std::thread reader([weak] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      auto a = weak.lock();
      if (!a) return;
      a->run_on_main([a, line] { handle_line(*a, line); });
    }
    if (auto a = weak.lock()) a->run_on_main([a] { a->end_loop(); });
  });
  reader.detach();  // may sit in getline after the program chose to exit

  const int code = app->run();
  std::fflush(stdout);
  // Worker threads may still hold the state; leave without running static destructors under them.
  std::_Exit(code == qm::shell::kRestartExitCode ? 0 : code);
}
