#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"

extern char** environ;

namespace {

// WebKit reads each of these once as it starts, and the web processes inherit them, so they are set
// here before any thread exists. A value the user set is kept. QUILLMARSH_WEBKIT_STOCK names the
// ones to leave at WebKit's defaults (a comma list, or "all"), so the benchmark can weigh each.
void tune_webkit() {
  struct Lever {
    std::string_view name;
    const char* variable;
    const char* value;
  };
  static constexpr Lever kLevers[] = {
      // Its watch on the system's free memory wakes this process every 5 s to read /proc/meminfo
      // and the cgroup's limits a byte at a time; each web process still measures itself (the
      // context's memory-pressure settings), which for pages this small is enough.
      {"pressure", "WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1"},
      // Its own allocator's scavenger hands pages back a few at a time after every timer run
      // (thousands of madvise calls an hour, each a TLB shootdown); the C library's allocator
      // keeps them.
      {"malloc", "Malloc", "1"},
      // A collection of a heap this small is quicker on one thread than with helpers that are
      // started for it and spin while they wait for work.
      {"gc", "JSC_numberOfGCMarkers", "1"},
      // Skia's GPU painting keeps a cache of textures and buffers per web process (70 MB for the
      // two windows on a desktop without a GPU); pages this small paint quickly on the CPU, and GL
      // still composites the see-through windows, so their frames still replace the last.
      {"cpu-paint", "WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"},
      // Mesa's software GL (a desktop without a GPU driver) starts a rasterizer thread per core for
      // each GL context; windows this small need one. None at all (0) rasterizes on the drawing
      // thread and holds the first heartbeat back by a third of a second. A GPU's driver does not
      // read it.
      {"llvmpipe", "LP_NUM_THREADS", "1"},
  };
  const char* stock = std::getenv("QUILLMARSH_WEBKIT_STOCK");
  const std::string listed = "," + std::string(stock ? stock : "") + ",";
  for (const auto& lever : kLevers) {
    if (listed == ",all," || listed.find("," + std::string(lever.name) + ",") != std::string::npos) continue;
    ::setenv(lever.variable, lever.value, 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The member's own environment, before the tuning: a browser the agent opens must not browse
  // with the agent's allocator and collector settings.
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  tune_webkit();
  const int code = qm::app::run(argc, argv, std::move(environment));
  // The background loops run on their worker threads for the life of the process; ending here
  // without static destructors keeps them from meeting torn-down globals. Everything that must
  // reach the disk or the network has been flushed by then.
  std::fflush(nullptr);
  std::_Exit(code);
}
