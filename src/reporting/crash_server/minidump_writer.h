#pragma once
// Writes a minidump of a crashed process that is still alive and waiting: the crashing thread
// with the register state handed over by its signal handler, its stack read from
// /proc/<pid>/mem, the module list from /proc/<pid>/maps, system and process info, the threads'
// names and the exception.
#include <signal.h>
#include <sys/ucontext.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qm::reporting::detail {

// What the fatal-signal handler sends over the socket, as raw bytes (both ends are built from the
// same sources).
struct CrashMessage {
  static constexpr std::uint32_t kMagic = 0x51434d44;  // "DMCQ"
  std::uint32_t magic = kMagic;
  std::uint32_t size = sizeof(CrashMessage);
  std::int32_t pid = 0;
  std::int32_t tid = 0;
  std::int32_t signo = 0;
  std::int32_t code = 0;
  std::uint64_t fault_address = 0;
  std::uint64_t thread_pointer = 0;  // the crashing thread's
  std::uint32_t has_fpstate = 0;
  std::uint32_t reserved = 0;
  ucontext_t context{};
#if defined(__x86_64__)
  struct _libc_fpstate fpstate {};
#endif
};

// The writer's revision, in the high half of the header's version (which the format leaves to the
// writer). From 1 on, no stack copy reaches the process's initial stack, where its arguments and
// environment lie; a dump of an earlier revision may hold them.
inline constexpr std::uint16_t kWriterRevision = 1;

// Whether `dump` (its first bytes suffice) was written by a revision that leaves those out.
inline bool holds_no_initial_stack(std::string_view dump) {
  std::uint32_t signature = 0, version = 0;
  if (dump.size() < 8) return false;
  std::memcpy(&signature, dump.data(), 4);
  std::memcpy(&version, dump.data() + 4, 4);
  return signature == 0x504d444d && (version & 0xffff) == 0xa793 && (version >> 16) >= kWriterRevision;
}

// Writes the dump to `path` (created 0600, never replacing a file).
Result<void> write_minidump(const CrashMessage& crash, const std::filesystem::path& path);

}  // namespace qm::reporting::detail
