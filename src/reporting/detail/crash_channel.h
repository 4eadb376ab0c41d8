#pragma once
// What the agent and its crash-reporter child share: the socket they talk over (the child's end
// is handed over at start as descriptor kChildSocketFd), the layout of the breadcrumb trail that
// the child reads from the agent's memory, and the plain read and write loops of both sides.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qm::reporting::detail {

inline constexpr int kChildSocketFd = 3;

inline constexpr std::size_t kScopeCapacity = 256 * 1024;

// The breadcrumb trail as JSON text. One writer; the sequence number is odd while a write is
// under way.
struct ScopeMirror {
  std::atomic<std::uint64_t> seq{0};
  std::uint64_t size = 0;
  char data[kScopeCapacity];
};

// Both safe in a signal handler. write_all never raises SIGPIPE.
bool write_all(int fd, const void* data, std::size_t size);
// Reads exactly size bytes; false on end of stream, error or time-out.
bool read_all(int fd, void* data, std::size_t size, int timeout_ms);

}  // namespace qm::reporting::detail
