#include <cstdio>
#include <cstdlib>

#include "app/app.h"

int main(int argc, char** argv) {
  // WebKit paints without GL: the windows are small and static, and GL compositing costs each
  // process tree about a third more memory. It has to be the process-wide switch, read when WebKit
  // starts, so it is set here before any thread exists; the per-view policy, set on a view after it
  // was made, ends the shared web process once a second view joins it (bench/nogl). A value the
  // user set is kept, so WEBKIT_DISABLE_COMPOSITING_MODE=0 brings GL back.
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  const int code = qm::app::run(argc, argv);
  // The background loops run on their worker threads for the life of the process; ending here
  // without static destructors keeps them from meeting torn-down globals. Everything that must
  // reach the disk or the network has been flushed by then.
  std::fflush(nullptr);
  std::_Exit(code);
}
