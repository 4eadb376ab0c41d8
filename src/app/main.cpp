#include <cstdio>
#include <cstdlib>

#include "app/app.h"

int main(int argc, char** argv) {
  const int code = qm::app::run(argc, argv);
  // The background loops run on their worker threads for the life of the process; ending here
  // without static destructors keeps them from meeting torn-down globals. Everything that must
  // reach the disk or the network has been flushed by then.
  std::fflush(nullptr);
  std::_Exit(code);
}
