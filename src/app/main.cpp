#include <cstdio>
#include <cstdlib>

#include "app/app.h"

int main(int argc, char** argv) {
  // WebKit's own watch on the system's free memory wakes this process every 5 s to read
  // /proc/meminfo and its cgroup's limits a byte at a time; the pages are small enough that each
  // web process measuring itself now and then (the context's memory-pressure settings) is enough.
  // WebKit reads the switch once when it starts, so it is set here, before any thread; a value
  // the user set is kept.
  ::setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);
  const int code = qm::app::run(argc, argv);
  // The background loops run on their worker threads for the life of the process; ending here
  // without static destructors keeps them from meeting torn-down globals. Everything that must
  // reach the disk or the network has been flushed by then.
  std::fflush(nullptr);
  std::_Exit(code);
}
