#pragma once
// The GTK3 + WebKitGTK backend. `run` takes over the calling (main) thread: it builds the
// configured windows, runs the set-up hook and the GTK main loop, and returns the exit code when
// the loop ends (a restart replaces the process instead of returning). SIGTERM and SIGINT end
// the loop the same way as any other end: the exit run event is delivered first.
#include "shell/shell.h"

namespace qm::shell::gtk {

int run(Builder builder, AppContext context);

}  // namespace qm::shell::gtk
