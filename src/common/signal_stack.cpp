#include "common/signal_stack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace qm {

namespace {
constexpr std::size_t kMinStack = 64 * 1024;
}

ThreadSignalStack::ThreadSignalStack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const long wanted = sysconf(_SC_SIGSTKSZ);
  std::size_t size = std::max(kMinStack, wanted > 0 ? 4 * static_cast<std::size_t>(wanted) : 0);
  size = (size + page - 1) / page * page;
  // One guard page below, so an overflow of the handler itself faults instead of writing over
  // whatever lies there.
  void* p =
      mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return;
  mprotect(p, page, PROT_NONE);
  stack_t ss{};
  ss.ss_sp = static_cast<char*>(p) + page;
  ss.ss_size = size;
  if (sigaltstack(&ss, nullptr) != 0) {
    munmap(p, size + page);
    return;
  }
  memory_ = p;
  size_ = size + page;
}

ThreadSignalStack::~ThreadSignalStack() {
  if (!memory_) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  sigaltstack(&off, nullptr);
  munmap(memory_, size_);
}

}  // namespace qm
