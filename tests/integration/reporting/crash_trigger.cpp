// Test-only program: links the crash reporter, starts its child, then crashes (or, with "exit",
// ends normally). argv[1] is the reporting address.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <unistd.h>

#include "reporting/client.h"
#include "reporting/crash_reporter.h"

namespace {

// An unmapped, aligned, non-null address: a real fault that the sanitizers let through.
constexpr std::uintptr_t kFaultAddress = 16;

[[gnu::noinline]] void crash_here(volatile int* target) {
  // Launder the pointer so the optimiser cannot prove the write out of bounds and warn.
  asm volatile("" : "+r"(target));
  *target = 42;
}

}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  if (qm::reporting::maybe_run_crash_reporter(argc, argv, code)) return code;
  if (argc < 3) {
    std::fputs("usage: reporting_crash_trigger DSN crash|abort|exit|hold\n", stderr);
    return 2;
  }
  qm::reporting::ClientOptions options;
  options.dsn = argv[1];
  options.release = qm::reporting::release_name();
  auto client = qm::reporting::Client::create(options);
  auto reporter = qm::reporting::start_crash_reporter(client);
  if (!reporter) {
    std::fprintf(stderr, "%s\n", reporter.error().text().c_str());
    return 3;
  }
  client->add_breadcrumb({.category = "test", .message = "before the crash"});
  std::printf("child %d\n", (*reporter)->child_pid());
  std::fflush(stdout);
  // One more thread, idle in a system call, for the dump's thread list.
  std::thread idle([] {
    for (;;) pause();
  });
  idle.detach();
  if (std::strcmp(argv[2], "crash") == 0) crash_here(reinterpret_cast<volatile int*>(kFaultAddress));
  if (std::strcmp(argv[2], "abort") == 0) std::abort();
  if (std::strcmp(argv[2], "hold") == 0)
    for (;;) pause();  // until a signal ends us
  client->close();
  return 0;
}
