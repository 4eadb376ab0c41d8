#include <JavaScriptCore/JavaScript.h>
#include <pthread.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/context.h"
#include "app/single_instance.h"
#include "app/tray.h"
#include "common/signal_stack.h"
#include "reporting/client.h"
#include "reporting/crash_reporter.h"
#include "reporting/log_pipeline.h"
#include "shell/embedded_assets.h"
#include "shell/gtk/gtk_shell.h"

namespace qm::app {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
// Off unless asked for: lets WebDriver drive the agent's own windows (the end-to-end tests).
constexpr std::string_view kAutomationArg = "--automation";
// `--action NAME`: one of the desktop entry's actions, for the agent that runs already.
constexpr std::string_view kActionArg = "--action";

struct ContextJob {
  std::optional<shell::AppContext> context;
  bool failed = false;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  ThreadSignalStack signal_stack;
  try {
    job->context = build_app_context(shell::embedded_pages());
  } catch (const std::exception&) {
    job->failed = true;
  }
  return nullptr;
}

// The context is large and built in one step, so it gets a thread of its own with an 8 MiB
// stack whatever the main thread's limit is, and start-up waits for it. A failure there ends
// the process with status 101.
std::optional<shell::AppContext> build_context_on_own_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  ContextJob job;
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::exit(1);
  }
  pthread_setname_np(thread, "gen-context");
  pthread_join(thread, nullptr);
  if (job.failed) {
    std::fputs("the generated application context failed during creation\n", stderr);
    std::exit(101);
  }
  return std::move(job.context);
}

// The JavaScript engine installs its fault handlers in front of the crash reporter's once, when
// it first starts in this process (WebKit starts it lazily, at a page's first message). Started
// here once WebKit is up, so that ours go back in front before any page runs.
void start_javascript_engine_behind_crash_handlers() {
  JSContextGroupRelease(JSContextGroupCreate());
  reporting::reclaim_crash_handlers();
}

}  // namespace

int run(int argc, char** argv, std::vector<std::string> environment) {
  int child_exit = 0;
  if (reporting::maybe_run_crash_reporter(argc, argv, child_exit)) return child_exit;

  std::optional<std::string> action;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) != kActionArg) continue;
    if (i + 1 >= argc || !is_desktop_action(argv[i + 1])) {
      std::string names;
      for (const auto name : kDesktopActions) names += (names.empty() ? "" : ", ") + std::string(name);
      std::fprintf(stderr, "quillmarsh-agent: --action takes one of: %s\n", names.c_str());
      return 2;
    }
    action = argv[++i];
  }

  // A second copy would share the first one's files: it shows the first one's panel, or hands it
  // the desktop action it was started for, instead.
  std::shared_ptr<SingleInstance> instance;
  if (auto data_dir = shell::user_data_dir(kIdentifier)) {
    instance = SingleInstance::claim(*data_dir, action);
    if (!instance) return 0;
  }
  // Nothing runs that could quit; any other action starts the agent.
  if (action == "quit") {
    std::fputs("quillmarsh-agent: not running\n", stderr);
    return 0;
  }

  auto client = reporting::init_sentry();
  auto crash_reporter = reporting::start_crash_reporter(client);
  if (auto r = reporting::init_logging(client); !r) {
    std::fprintf(stderr, "logging: %s\n", r.error().text().c_str());
    return 1;
  }
  if (!crash_reporter)
    log::error(log::kRoot, "run: crash reporter not started", {{"e", crash_reporter.error().text()}});

  // Which version runs, for the log: after an update the restart starts another binary.
  log::info(log::kRoot, "run: starting", {{"version", std::string(app_version())}});
  shell::Builder builder = make_builder({}, client);
  if (instance)
    builder.setup = [setup = std::move(builder.setup), instance](shell::AppHandle& app) {
      auto ready = setup(app);
      if (ready)
        instance->serve([weak = std::weak_ptr(app.shared_from_this())](const std::string& action) {
          if (auto a = weak.lock()) run_desktop_action(*a, action);
        });
      return ready;
    };
  builder.on_run_event = [next = std::move(builder.on_run_event)](shell::AppHandle& app,
                                                                  shell::RunEvent& event) {
    if (event.kind() == shell::RunEvent::Kind::Ready) start_javascript_engine_behind_crash_handlers();
    if (next) next(app, event);
  };
  auto context = build_context_on_own_thread();
  shell::gtk::RunOptions options;
  options.launch_environment = std::move(environment);
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == kAutomationArg) options.automation = true;
  }
  const int code = shell::gtk::run(std::move(builder), std::move(*context), options);
  client->close();
  return code;
}

}  // namespace qm::app
