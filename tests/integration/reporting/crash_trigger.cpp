// Test-only program: links the crash reporter, starts its child, then crashes (or, with "exit",
// ends normally; with "exit-after-input", once its standard input ends). argv[1] is the reporting address
// (empty: nothing is sent). The "engine-" modes first put another fault handler in front of the
// reporter's, as the JavaScript engine does, and have the reporter's put back in front.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#include <asio/post.hpp>

#include "common/runtime.h"
#include "reporting/client.h"
#include "reporting/crash_reporter.h"
#include "stack_overflow.h"

namespace {

// An unmapped, aligned, non-null address: a real fault that the sanitizers let through.
constexpr std::uintptr_t kFaultAddress = 16;

[[gnu::noinline]] void crash_here(volatile int* target) {
  // Launder the pointer so the optimiser cannot prove the write out of bounds and warn.
  asm volatile("" : "+r"(target));
  *target = 42;
}

// Installed as the JavaScript engine installs its own (SA_SIGINFO only, no alternate stack, the
// replaced action kept): it owns the faults on one page of its own, which it makes writable, and
// hands every other fault back to the replaced action, or when `gives_up` restores the default
// action and returns.
struct Engine {
  static inline char* page = nullptr;
  static inline std::size_t size = 0;
  static inline bool gives_up = false;
  static inline struct sigaction replaced {};

  static void handler(int signo, siginfo_t* info, void* uc) {
    auto* addr = static_cast<char*>(info->si_addr);
    if (addr >= page && addr < page + size) {
      ::mprotect(page, size, PROT_READ | PROT_WRITE);
      return;
    }
    if (!gives_up && (replaced.sa_flags & SA_SIGINFO) && replaced.sa_sigaction) {
      replaced.sa_sigaction(signo, info, uc);
      return;
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(signo, &dfl, nullptr);
  }

  static void install(bool give_up) {
    gives_up = give_up;
    size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    page = static_cast<char*>(::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    struct sigaction sa {};
    sa.sa_sigaction = &handler;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGSEGV, &sa, &replaced);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs(
        "usage: reporting_crash_trigger DSN crash|early|overflow|abort|exit|exit-after-input|hold|"
        "engine-crash|engine-gives-up|engine-overflow\n",
        stderr);
    return 2;
  }
  const std::string_view mode = argv[2];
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
  if (mode == "early") crash_here(reinterpret_cast<volatile int*>(kFaultAddress));
  client->add_breadcrumb({.category = "test", .message = "before the crash"});
  std::printf("child %d\n", (*reporter)->child_pid());
  std::fflush(stdout);
  if (mode.starts_with("engine-")) {
    Engine::install(mode == "engine-gives-up");
    qm::reporting::reclaim_crash_handlers();
    *reinterpret_cast<volatile char*>(Engine::page) = 1;  // a fault of the engine's own
    std::printf("the engine kept its fault\n");
    std::fflush(stdout);
  }
  // One more thread, idle in a system call, for the dump's thread list.
  std::thread idle([] {
    for (;;) pause();
  });
  pthread_setname_np(idle.native_handle(), "idle");
  idle.detach();
  if (mode == "crash" || mode == "engine-crash" || mode == "engine-gives-up")
    crash_here(reinterpret_cast<volatile int*>(kFaultAddress));
  if (mode == "abort") std::abort();
  if (mode == "overflow" || mode == "engine-overflow") {
    qm::Runtime runtime(1);
    asio::post(runtime.context(), [] {
      volatile int depth = 0;
      std::printf("%d\n", qm::test::overflow_stack(&depth));
    });
    for (;;) pause();
  }
  if (mode == "hold")
    for (;;) pause();  // until a signal ends us
  if (mode == "exit-after-input") {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
  }
  client->close();
  return 0;
}
