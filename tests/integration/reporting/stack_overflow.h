#pragma once
// A stack overflow on demand, for the crash tests.

namespace qm::test {

// Recursion that the optimiser can neither turn into a loop nor prove endless: it ends only by
// overflowing the calling thread's stack.
[[gnu::noinline]] inline int overflow_stack(volatile int* depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(*depth);
  asm volatile("" : : "r"(frame) : "memory");
  *depth = *depth + 1;
  if (*depth < 0) return 0;
  return overflow_stack(depth) + frame[0];
}

}  // namespace qm::test
