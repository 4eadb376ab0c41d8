// Compiled by the test `common.dropped_result`, not linked: a Result that is dropped must stop the
// build, one dropped on purpose with `(void)` must not, and the TRY forms must still compile.
#include "common/error.h"

namespace {

qm::Result<int> count() {
  return 3;
}
qm::Result<> check(bool ok) {
  if (!ok) return qm::fail("refused");
  return {};
}

qm::Result<int> twice() {
  TRY(check(true));
  TRY_LET(n, count());
  qm::Result<int> out = qm::fail("unset");
  out = n * 2;
  return out;
}

}  // namespace

int use() {
  (void)check(false);
#ifdef QM_DROP_A_RESULT
  check(false);
#endif
  return twice().value_or(0);
}
