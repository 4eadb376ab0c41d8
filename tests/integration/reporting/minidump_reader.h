#pragma once
// A small reader of minidump files, enough to check what the crash reporter writes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qm::test {

struct MinidumpThread {
  std::uint32_t id = 0;
  std::uint64_t stack_start = 0;
  std::string stack;  // bytes
  std::uint64_t rsp = 0, rip = 0;
};

struct MinidumpModule {
  std::uint64_t base = 0;
  std::uint32_t size = 0;
  std::string name;
  std::string build_id;  // bytes of the ELF build id, when recorded
};

struct Minidump {
  std::vector<std::uint32_t> stream_types;
  std::vector<MinidumpThread> threads;
  std::vector<MinidumpModule> modules;
  std::optional<std::uint32_t> exception_thread, exception_code;
  std::uint64_t exception_address = 0;
  std::uint16_t architecture = 0xffff;
  std::uint32_t platform = 0;
  std::string linux_maps;

  static Result<Minidump> parse(std::string_view bytes);
};

}  // namespace qm::test
