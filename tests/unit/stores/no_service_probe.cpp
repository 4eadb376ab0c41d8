// Tries to store and read a token where the Secret Service cannot serve; writes both error texts,
// one a line, then every warning logged, one a line, to the file named by argv[1], and exits 0
// when both calls failed as they must.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "auth/store/refresh_token_store.h"
#include "common/log.h"

namespace {

class Warnings final : public qm::log::Sink {
 public:
  bool enabled(qm::log::Level level, std::string_view) const override {
    return level <= qm::log::Level::Warn;
  }
  void write(const qm::log::Record& record) override { lines.emplace_back(record.message); }
  std::vector<std::string> lines;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto warnings = std::make_shared<Warnings>();
  qm::log::set_sink(warnings);
  auto written = qm::auth::write_refresh_token("secret-token");
  auto read = qm::auth::read_refresh_token();
  FILE* f = std::fopen(argv[1], "wb");
  if (f == nullptr) return 3;
  std::fprintf(f, "%s\n%s", written ? "write succeeded" : written.error().text().c_str(),
               read ? "read succeeded" : read.error().text().c_str());
  for (const auto& line : warnings->lines) std::fprintf(f, "\n%s", line.c_str());
  std::fclose(f);
  return written || read ? 1 : 0;
}
