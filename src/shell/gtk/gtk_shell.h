#pragma once
// The GTK3 + WebKitGTK backend. `run` takes over the calling (main) thread: it builds the
// configured windows, runs the set-up hook and the GTK main loop, and returns the exit code when
// the loop ends (a restart replaces the process instead of returning). SIGTERM and SIGINT end
// the loop the same way as any other end: the exit run event is delivered first.
#include "shell/shell.h"

namespace qm::shell::gtk {

struct RunOptions {
  // WebDriver may drive the windows (WebKitWebDriver attached to WEBKIT_INSPECTOR_SERVER): the
  // web context allows automation and every web view is built controlled by automation.
  bool automation = false;
  // The environment the member started the program with ("NAME=value" entries), before it tuned
  // WebKit for itself: what the programs it opens and its own restart get. Empty: the process's
  // environment as it is.
  std::vector<std::string> launch_environment;
};

int run(Builder builder, AppContext context, RunOptions options = {});

// Opens the toolkit's display; false when there is none. X11 first, Wayland where there is no X
// server: through Xwayland the windows are placed, kept above and kept out of the taskbar as on
// X11, which a Wayland client cannot ask for.
bool init_toolkit();

}  // namespace qm::shell::gtk
