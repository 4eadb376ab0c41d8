#include "common/log.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <mutex>

#include "common/text.h"

namespace qm::log {
namespace {

class DefaultSink final : public Sink {
 public:
  bool enabled(Level level, std::string_view) const override { return level == Level::Error; }
  void write(const Record& r) override {
    std::string line = "ERROR ";
    line.append(r.target).append(": ").append(escape_value(r.message));
    for (const auto& f : r.fields) line.append(" ").append(f.key).append("=").append(escape_value(f.value));
    line += '\n';
    std::fputs(line.c_str(), stderr);
  }
};

std::mutex g_mu;
std::shared_ptr<Sink> g_sink = std::make_shared<DefaultSink>();

}  // namespace

std::string escape_value(std::string_view text, std::size_t max_bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t cp = 0;
    const std::size_t len = text::utf8_decode(text.substr(i), cp);
    std::string piece;
    if (len == 0) {
      const auto b = static_cast<unsigned char>(text[i]);
      piece = {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
    } else if (cp == '\n') {
      piece = "\\n";
    } else if (cp == '\r') {
      piece = "\\r";
    } else if (cp == '\t') {
      piece = "\\t";
    } else if (cp < 0x20 || cp == 0x7F) {
      piece = {'\\', 'x', kHex[cp >> 4], kHex[cp & 0xF]};
    } else if ((cp >= 0x80 && cp <= 0x9F) || text::is_bidi_control(cp) || text::is_line_separator(cp)) {
      // C1 controls (CSI among them), and what would reorder or break the line for its reader.
      piece = "\\u{";
      for (int shift = cp > 0xFFF ? 12 : cp > 0xFF ? 8 : 4; shift >= 0; shift -= 4)
        piece += kHex[(cp >> shift) & 0xF];
      piece += '}';
    } else {
      piece = text.substr(i, len);
    }
    if (out.size() + piece.size() > max_bytes) {
      out += "...(" + std::to_string(text.size() - i) + " more bytes)";
      return out;
    }
    out += piece;
    i += len == 0 ? 1 : len;
  }
  return out;
}

const LevelWords& level_words(Level level) {
  // In the order of the levels' values, from Error (1).
  static constexpr LevelWords kWords[] = {
      {"ERROR", "error", "\x1b[31m"}, {"WARN", "warn", "\x1b[33m"},   {"INFO", "info", "\x1b[32m"},
      {"DEBUG", "debug", "\x1b[34m"}, {"TRACE", "trace", "\x1b[35m"},
  };
  const auto i = static_cast<std::size_t>(level) - 1;
  return i < std::size(kWords) ? kWords[i] : kWords[0];
}

void set_sink(std::shared_ptr<Sink> s) {
  std::lock_guard l(g_mu);
  g_sink = s ? std::move(s) : std::make_shared<DefaultSink>();
}

std::shared_ptr<Sink> sink() {
  std::lock_guard l(g_mu);
  return g_sink;
}

bool enabled(Level level, std::string_view target) {
  return sink()->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  auto s = sink();
  if (!s->enabled(level, target)) return;
  s->write(Record{level, target, message, std::span<const Field>(fields.begin(), fields.size())});
}

}  // namespace qm::log
