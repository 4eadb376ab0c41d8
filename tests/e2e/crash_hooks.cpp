// Test-only, linked into a copy of the agent: SIGUSR2 makes the main thread overflow its stack, or
// with QM_TEST_OVERFLOW=worker a worker thread of the runtime's kind, so that a test crashes the
// agent when it chooses (after the pages have loaded and the JavaScript engine has started). Not
// SIGUSR1: the engine takes that one for its collector.
#include <glib-unix.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <asio/post.hpp>

#include "common/runtime.h"
#include "stack_overflow.h"

namespace {

void overflow_here() {
  volatile int depth = 0;
  std::printf("%d\n", qm::test::overflow_stack(&depth));
}

gboolean overflow(gpointer) {
  const char* where = std::getenv("QM_TEST_OVERFLOW");
  if (where && std::string_view(where) == "worker") {
    static auto* runtime = new qm::Runtime(1);
    asio::post(runtime->context(), overflow_here);
  } else {
    overflow_here();
  }
  return G_SOURCE_REMOVE;
}

const bool installed = [] {
  g_unix_signal_add(SIGUSR2, overflow, nullptr);
  return true;
}();

}  // namespace
