#include "app/app.h"
#include "app/tray.h"
#include "auth/store/refresh_token_store.h"
#include "common/log.h"
#include "common/runtime.h"
#include "presence/presence.h"
#include "reporting/sentry_plugin.h"
#include "shell/shell.h"
#include "state/app_state.h"
#include "update/install.h"
#include "update/updater.h"

namespace qm::app {

shell::Builder make_builder(state::AppStateDeps deps, std::shared_ptr<reporting::Client> reporting) {
  shell::Builder builder;
  if (reporting) builder.plugins.push_back(reporting::build_sentry_plugin(std::move(reporting), true, false));
  builder.plugins.push_back(update::updater_plugin());
  builder.plugins.push_back(shell::process_plugin());
  builder.setup = [deps = std::move(deps)](shell::AppHandle& app) { return setup_app(app, deps); };
  // The member's state changes through the pages' commands (the online switch, a manual status, a
  // sign-in, a session found gone): once one has answered, the tray's tooltip follows.
  builder.invoke_handler = [](shell::AppHandle& app, shell::Invocation& inv) {
    inv.resolver = shell::Resolver([answer = inv.resolver, weak = std::weak_ptr(app.shared_from_this())](
                                       bool ok, std::string json_text) {
      ok ? answer.resolve(std::move(json_text)) : answer.reject(std::move(json_text));
      if (auto a = weak.lock())
        a->run_on_main([weak] {
          if (auto b = weak.lock()) refresh_tray_status(*b);
        });
    });
    return invoke_handler(app, inv);
  };
  // After an update the installed `current` version is what starts again, not this binary.
  builder.restart_executable = []() -> std::optional<int> {
    auto agent = update::installed_agent();
    if (!agent) return std::nullopt;
    return agent->release();
  };
  builder.on_run_event = [](shell::AppHandle& app, shell::RunEvent& event) { on_run_event(app, event); };
  return builder;
}

void on_run_event(shell::AppHandle& app, shell::RunEvent& event) {
  const auto quit = app.try_state<state::QuitRequested>();
  const bool quitting = quit && quit->get();
  switch (event.kind()) {
    case shell::RunEvent::Kind::ExitRequested:
      // Closing the last window leaves the agent in the tray; a restart goes ahead regardless.
      if (!quitting) event.prevent_exit();
      break;
    case shell::RunEvent::Kind::Exit:
      // A loop that ends while Quit's offline step still runs (SIGTERM) waits for it: the step has
      // no limit of its own, only each request's.
      if (quit && quit->offline_step_running()) {
        log::info(log::kRoot, "exit: waiting for the quit's offline step");
        quit->wait_for_offline_step();
      }
      // After Quit the offline step has already run, without a limit.
      if (!quit || !quit->get()) {
        // Nothing may wait on the keyring's prompt now, nor open one.
        auth::end_unlock_prompts();
        if (auto st = app.try_state<state::AppState>()) presence::exit_flush(st);
      }
      // No task resumes after the exit steps, and the state is left to the process's end. A task
      // still in flight (the start-up beat waiting on the network, an audit write waiting on a
      // locked database) holds the state: joining it would hold up the end past the exit's
      // limit, and had it been the last to let go, the state and its runtime would have been
      // destroyed on one of the runtime's own threads, which cannot join itself.
      if (auto st = app.try_state<state::AppState>()) {
        st->runtime->context().stop();
        new std::shared_ptr<state::AppState>(std::move(st));  // NOLINT: kept to the end on purpose
      }
      break;
    case shell::RunEvent::Kind::Ready:
      break;
  }
}

}  // namespace qm::app
