// The crash-reporter child's program: only what serving a crash needs, so that it costs little
// for the agent's whole life.
#include "reporting/crash_server/crash_server.h"

int main(int argc, char** argv) {
  return qm::reporting::run_crash_server(argc, argv);
}
