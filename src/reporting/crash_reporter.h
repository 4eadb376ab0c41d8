#pragma once
// The agent's side of crash reporting: it starts the crash-reporter child (the small program
// "quillmarsh-crash-reporter" beside the agent, see crash_server.h) with its end of a socket pair
// and hands it any crash through that socket from its fatal-signal handler.
#include <filesystem>
#include <memory>

#include "common/error.h"

namespace qm::reporting {

class Client;

inline constexpr const char* kCrashReporterArg = "--crash-reporter-server";
inline constexpr const char* kCrashReporterProgram = "quillmarsh-crash-reporter";

// Call first in main. When argv names the crash-reporter argument, this process is to be the
// child: it is replaced by the crash-reporter program (which opens no display), or ends with a
// clear error and exit_code 1 when that cannot run; returns false at once otherwise.
bool maybe_run_crash_reporter(int argc, char** argv, int& exit_code);

// Keeps the child and the fatal-signal handlers; hold it until the process ends.
class CrashReporter {
 public:
  virtual ~CrashReporter() = default;
  virtual int child_pid() const = 0;
};

// Starts the child and hands it the client's options without waiting for it: a crash before it
// is up waits in the socket until it reads it. Installs the handlers for SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGABRT and SIGTRAP. `program` defaults to the reporter beside this executable.
Result<std::unique_ptr<CrashReporter>> start_crash_reporter(std::shared_ptr<Client> client,
                                                            std::filesystem::path program = {});

// Puts the crash handlers back in front of any that another library installed over them since
// (the JavaScript engine installs its own for SIGSEGV and SIGBUS when it first starts, without an
// alternate stack, so that an overflowed stack could no longer run any handler). Ours then run on
// the thread's alternate stack and ask the displaced handler first; it keeps the faults that are
// its own and hands back the others, which are dumped. Call on the main thread after that library
// has started; does nothing when no crash reporter was started.
void reclaim_crash_handlers();

}  // namespace qm::reporting
