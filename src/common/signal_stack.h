#pragma once
// An alternate signal stack for the calling thread, so that a fatal-signal handler still runs
// when the thread's own stack has overflowed.
#include <cstddef>

namespace qm {

// Installs a stack for the calling thread and removes it again on destruction (on the same
// thread). A thread that already has one (the sanitizers install their own) keeps it.
class ThreadSignalStack {
 public:
  ThreadSignalStack();
  ~ThreadSignalStack();
  ThreadSignalStack(const ThreadSignalStack&) = delete;
  ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

 private:
  void* memory_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace qm
