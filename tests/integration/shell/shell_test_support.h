// What the GTK backend's tests on a real display share: a watchdog that ends a run whose
// driving got stuck, so a broken backend fails its test instead of hanging it.
#pragma once

#include <glib.h>

#include <cstdio>
#include <string>

#include "shell/shell.h"
#include "test_support.h"

namespace qm::test {

// After `seconds`, sets `failure` to "timed out" and ends the run with 1.
inline void end_run_after(unsigned seconds, shell::AppHandle& app, std::string& failure) {
  g_timeout_add_seconds(
      seconds,
      +[](gpointer data) -> gboolean {
        auto* s = static_cast<std::pair<std::string*, shell::AppHandle*>*>(data);
        *s->first = "timed out";
        s->second->exit(1);
        return G_SOURCE_REMOVE;
      },
      new std::pair<std::string*, shell::AppHandle*>(&failure, &app));
}

}  // namespace qm::test
