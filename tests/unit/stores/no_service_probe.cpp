// Tries to store and read a token where no Secret Service can be reached; writes both error texts,
// one a line, to the file named by argv[1] and exits 0 when both calls failed as they must.
#include <cstdio>

#include "auth/store/refresh_token_store.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto written = qm::auth::write_refresh_token("secret-token");
  auto read = qm::auth::read_refresh_token();
  FILE* f = std::fopen(argv[1], "wb");
  if (f == nullptr) return 3;
  std::fprintf(f, "%s\n%s", written ? "write succeeded" : written.error().text().c_str(),
               read ? "read succeeded" : read.error().text().c_str());
  std::fclose(f);
  return written || read ? 1 : 0;
}
