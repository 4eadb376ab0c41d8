#include <pthread.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string_view>

#include "app/app.h"
#include "app/context.h"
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

struct ContextJob {
  std::optional<shell::AppContext> context;
  bool failed = false;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = build_app_context(shell::embedded_pages());
  } catch (const std::exception&) {
    job->failed = true;
  }
  return nullptr;
}

// The context is built on a thread of its own with an 8 MiB stack and joined.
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

}  // namespace

int run(int argc, char** argv) {
  int child_exit = 0;
  if (reporting::maybe_run_crash_reporter(argc, argv, child_exit)) return child_exit;

  auto client = reporting::init_sentry();
  auto crash_reporter = reporting::start_crash_reporter(client);
  if (auto r = reporting::init_logging(client); !r) {
    std::fprintf(stderr, "logging: %s\n", r.error().text().c_str());
    return 1;
  }
  if (!crash_reporter)
    log::error("quillmarsh_agent_lib", "run: crash reporter not started",
               {{"e", crash_reporter.error().text()}});

  shell::Builder builder = make_builder({}, client);
  auto context = build_context_on_own_thread();
  shell::gtk::RunOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == kAutomationArg) options.automation = true;
  }
  const int code = shell::gtk::run(std::move(builder), std::move(*context), options);
  client->close();
  return code;
}

}  // namespace qm::app
