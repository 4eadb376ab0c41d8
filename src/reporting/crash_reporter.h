#pragma once
// The crash-reporter child: the same executable started with "--crash-reporter-server=<socket>".
// The parent's fatal-signal handler hands the crash to it; the child writes a minidump under
// "Crashes" in the temporary folder and sends it to the reporting service.
#include <filesystem>
#include <memory>

#include "common/error.h"

namespace qm::reporting {

class Client;

inline constexpr const char* kCrashReporterArg = "--crash-reporter-server";

// Call first in main. When argv names the crash-reporter argument, serves crash reports until the
// parent goes away, sets exit_code (0) and returns true; otherwise returns false at once.
bool maybe_run_crash_reporter(int argc, char** argv, int& exit_code);

// Keeps the child and the fatal-signal handlers; hold it until the process ends.
class CrashReporter {
 public:
  virtual ~CrashReporter() = default;
  virtual int child_pid() const = 0;
};

// Starts the child of this executable, hands it the client's options and installs the handlers
// for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT and SIGTRAP.
Result<std::unique_ptr<CrashReporter>> start_crash_reporter(std::shared_ptr<Client> client);

// <temporary folder>/Crashes
std::filesystem::path crashes_dir();

}  // namespace qm::reporting
