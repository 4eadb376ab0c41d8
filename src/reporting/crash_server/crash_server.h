#pragma once
// The crash-reporter child, a small program of its own ("quillmarsh-crash-reporter") that the
// agent starts with "--crash-reporter-server=<descriptor>", the descriptor being its end of a
// socket pair. When the agent crashes, its fatal-signal handler hands the crash over; the child
// writes a minidump into the per-user "Crashes" folder and sends it to the reporting service.
#include <chrono>
#include <cstddef>
#include <filesystem>

#include "common/error.h"

namespace qm::reporting {

// $XDG_RUNTIME_DIR/Crashes when that folder is the user's own, else $XDG_CACHE_HOME/Crashes
// (default ~/.cache/Crashes). Only names the folder; nothing is created.
Result<std::filesystem::path> crashes_dir();

// Unsent dumps kept: the newest few, none older than the age limit.
inline constexpr std::size_t kKeptDumps = 5;
inline constexpr auto kDumpMaxAge = std::chrono::hours(24 * 7);

// The child's whole life: serves the handed-over socket until the agent goes away or one crash
// is handled; returns the exit status (0, or 2 for an argument that hands over no socket).
int run_crash_server(int argc, char** argv);

}  // namespace qm::reporting
