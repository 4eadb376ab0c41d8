// Test-only program: links the crash reporter, starts its child, then crashes (or, with "exit",
// ends normally; with "exit-after-input", once its standard input ends). argv[1] is the reporting address
// (empty: nothing is sent).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <unistd.h>
#include <asio/post.hpp>

#include "common/runtime.h"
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

// Recursion that the optimiser can neither turn into a loop nor prove endless.
[[gnu::noinline]] int overflow_stack(volatile int* depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(*depth);
  asm volatile("" : : "r"(frame) : "memory");
  *depth = *depth + 1;
  if (*depth < 0) return 0;
  return overflow_stack(depth) + frame[0];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: reporting_crash_trigger DSN crash|early|overflow|abort|exit|exit-after-input|hold\n",
               stderr);
    return 2;
  }
  qm::reporting::ClientOptions options;
  options.dsn = argv[1];
  options.release = qm::reporting::release_name();
  auto client = qm::reporting::Client::create(options);
  auto reporter = qm::reporting::start_crash_reporter(client, QM_CRASH_REPORTER);
  if (!reporter) {
    std::fprintf(stderr, "%s\n", reporter.error().text().c_str());
    return 3;
  }
  // A crash before the child can possibly have started.
  if (std::strcmp(argv[2], "early") == 0) crash_here(reinterpret_cast<volatile int*>(kFaultAddress));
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
  if (std::strcmp(argv[2], "overflow") == 0) {
    qm::Runtime runtime(1);
    asio::post(runtime.context(), [] {
      volatile int depth = 0;
      std::printf("%d\n", overflow_stack(&depth));
    });
    for (;;) pause();
  }
  if (std::strcmp(argv[2], "hold") == 0)
    for (;;) pause();  // until a signal ends us
  if (std::strcmp(argv[2], "exit-after-input") == 0) {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
  }
  client->close();
  return 0;
}
