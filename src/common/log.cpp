#include "common/log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace qm::log {
namespace {

class DefaultSink final : public Sink {
 public:
  bool enabled(Level level, std::string_view) const override { return level == Level::Error; }
  void write(const Record& r) override {
    std::string line = "ERROR ";
    line.append(r.target).append(": ").append(r.message);
    for (const auto& f : r.fields) line.append(" ").append(f.key).append("=").append(f.value);
    line += '\n';
    std::fputs(line.c_str(), stderr);
  }
};

std::mutex g_mu;
std::shared_ptr<Sink> g_sink = std::make_shared<DefaultSink>();

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "ERROR";
}

void set_sink(std::shared_ptr<Sink> s) {
  std::lock_guard l(g_mu);
  g_sink = s ? std::move(s) : std::make_shared<DefaultSink>();
}

std::shared_ptr<Sink> sink() {
  std::lock_guard l(g_mu);
  return g_sink;
}

bool enabled(Level level, std::string_view target) { return sink()->enabled(level, target); }

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  auto s = sink();
  if (!s->enabled(level, target)) return;
  s->write(Record{level, target, message, std::span<const Field>(fields.begin(), fields.size())});
}

}  // namespace qm::log
