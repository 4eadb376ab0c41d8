#pragma once
// Start-up, the set-up step, the run-event callback and the IPC dispatcher of the agent.
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "shell/shell.h"
#include "state/app_state.h"

namespace qm::reporting {
class Client;
}

namespace qm::app {

// The process entry: crash reporting, logging, the builder with its plugins, the context on its
// own 8 MiB thread, then the shell's event loop. Returns the process's exit code. `environment`
// is the one the member started the process with ("NAME=value"), before the process changed its
// own; the programs it launches get that one.
int run(int argc, char** argv, std::vector<std::string> environment = {});

// The builder with the program's plugins, set-up hook, dispatcher and run-event callback.
// `deps` reach AppState::create (tests and the IPC driver inject clock, runtime and probes);
// with a reporting client the page bridge "sentry" comes first among the plugins.
shell::Builder make_builder(state::AppStateDeps deps = {},
                            std::shared_ptr<reporting::Client> reporting = nullptr);

// The set-up hook: AppState and the shared flags, the background loops, the tray icon and the
// first window. An error stops the program.
Result<void> setup_app(shell::AppHandle& app, const state::AppStateDeps& deps = {});

// Refuses exit requests unless the member chose Quit; runs the 3-second final offline step when
// the loop ends any other way.
void on_run_event(shell::AppHandle& app, shell::RunEvent& event);

// The program's own commands; false for a name that is none of them.
bool invoke_handler(shell::AppHandle& app, shell::Invocation& invocation);

}  // namespace qm::app
