// Tries to store a token where no Secret Service can be reached; writes the error text to the
// file named by argv[1] and exits 0 when the write failed as it must.
#include <cstdio>

#include "auth/refresh_token_store.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto r = qm::auth::write_refresh_token("secret-token");
  FILE* f = std::fopen(argv[1], "wb");
  if (f == nullptr) return 3;
  std::fputs(r ? "write succeeded" : r.error().text().c_str(), f);
  std::fclose(f);
  return r ? 1 : 0;
}
