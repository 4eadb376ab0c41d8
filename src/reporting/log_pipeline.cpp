#include "reporting/log_pipeline.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <glib.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "common/text.h"
#include "reporting/client.h"

namespace qm::reporting {

namespace {

// nullopt inside: "off". Outer nullopt: not a level.
std::optional<std::optional<log::Level>> parse_level(std::string_view text) {
  const std::string s = qm::text::ascii_lower(text);
  if (s == "off" || s == "0") return std::optional<log::Level>{};
  if (s == "error" || s == "1") return log::Level::Error;
  if (s == "warn" || s == "2") return log::Level::Warn;
  if (s == "info" || s == "3") return log::Level::Info;
  if (s == "debug" || s == "4") return log::Level::Debug;
  if (s == "trace" || s == "5") return log::Level::Trace;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (std::isspace(static_cast<unsigned char>(c)) || c == '=' || c == ',') return false;
  return true;
}

// spdlog counts its levels the other way round, from trace (0) up to err (4).
spdlog::level::level_enum spd_level(log::Level l) {
  static_assert(spdlog::level::err - spdlog::level::trace == int(log::Level::Trace) - int(log::Level::Error));
  return static_cast<spdlog::level::level_enum>(spdlog::level::err - (int(l) - int(log::Level::Error)));
}

class PipelineSink final : public log::Sink {
 public:
  PipelineSink(std::shared_ptr<Client> client, PipelineOptions o)
      : client_(std::move(client)), filter_(std::move(o.filter)), color_(o.color), out_(std::move(o.out)) {
    if (!out_)
      out_ =
          std::make_shared<spdlog::logger>("quillmarsh", std::make_shared<spdlog::sinks::stdout_sink_mt>());
    out_->set_pattern("%v");
    out_->set_level(spdlog::level::trace);
    out_->flush_on(spdlog::level::trace);
  }

  bool enabled(log::Level level, std::string_view target) const override {
    return filter_.enabled(level, target);
  }

  void write(const log::Record& r) override {
    out_->log(spd_level(r.level), format_line(r, std::chrono::system_clock::now(), color_));
    if (client_) client_->capture_log_record(r);
  }

 private:
  std::shared_ptr<Client> client_;
  LogFilter filter_;
  bool color_;
  std::shared_ptr<spdlog::logger> out_;
};

// GLib's structured writer: its records join the pipeline under the log domain as target.
GLogWriterOutput glib_writer(GLogLevelFlags flags, const GLogField* fields, gsize n, gpointer) {
  log::Level level = log::Level::Debug;
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
    level = log::Level::Error;
  else if (flags & G_LOG_LEVEL_WARNING)
    level = log::Level::Warn;
  else if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO))
    level = log::Level::Info;
  std::string_view message, domain = "glib";
  for (gsize i = 0; i < n; ++i) {
    std::string_view key = fields[i].key;
    if (fields[i].length < 0) {
      std::string_view value = static_cast<const char*>(fields[i].value);
      if (key == "MESSAGE")
        message = value;
      else if (key == "GLIB_DOMAIN" && !value.empty())
        domain = value;
    }
  }
  log::write(level, domain, message);
  return G_LOG_WRITER_HANDLED;
}

std::atomic<bool> g_installed{false};

}  // namespace

LogFilter LogFilter::parse(std::string_view spec, std::vector<std::string>* bad) {
  LogFilter f;
  while (!spec.empty()) {
    auto comma = spec.find(',');
    const std::string d(text::trim(spec.substr(0, comma)));
    spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
    if (d.empty()) continue;
    auto eq = d.find('=');
    if (eq == std::string::npos) {
      if (auto lvl = parse_level(d))
        f.directives_.push_back({"", *lvl});
      else if (bad)
        bad->push_back(d);
      continue;
    }
    std::string target(text::trim(std::string_view(d).substr(0, eq)));
    auto lvl = parse_level(text::trim(std::string_view(d).substr(eq + 1)));
    if (!valid_target(target) || !lvl) {
      if (bad) bad->push_back(d);
      continue;
    }
    f.directives_.push_back({std::move(target), *lvl});
  }
  if (f.directives_.empty()) f.directives_.push_back({"", log::Level::Error});
  return f;
}

bool LogFilter::enabled(log::Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_)
    if (target.starts_with(d.target) && (!best || d.target.size() >= best->target.size())) best = &d;
  return best && best->level && level <= *best->level;
}

std::optional<log::Level> LogFilter::max_level() const {
  std::optional<log::Level> max;
  for (const auto& d : directives_)
    if (d.level && (!max || *d.level > *max)) max = d.level;
  return max;
}

bool colors_enabled(const char* no_color_value) {
  return !no_color_value || !*no_color_value;
}

std::string format_line(const log::Record& r, std::chrono::system_clock::time_point when, bool color) {
  auto ts = rfc3339_utc(when);
  auto level = fmt::format("{:>5}", log::level_name(r.level));
  // Scrubbed first, so that cutting a long value never leaves part of a secret behind.
  auto value = [](const log::Field& f) {
    return is_secret_key(f.key) ? std::string(kFiltered) : log::escape_value(scrub_logged(f.value));
  };
  // A library's message (GLib's and its network stack's) is free text, so it is scrubbed as well.
  const std::string message = log::escape_value(scrub_logged(r.message));
  std::string line;
  if (color) {
    line = fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}\x1b[0m\x1b[2m:\x1b[0m {}", ts,
                       log::level_words(r.level).color, level, r.target, message);
    for (const auto& f : r.fields) line += fmt::format(" \x1b[3m{}\x1b[0m\x1b[2m=\x1b[0m{}", f.key, value(f));
  } else {
    line = fmt::format("{} {} {}: {}", ts, level, r.target, message);
    for (const auto& f : r.fields) line += fmt::format(" {}={}", f.key, value(f));
  }
  return line;
}

std::shared_ptr<log::Sink> make_log_pipeline(std::shared_ptr<Client> client, PipelineOptions options) {
  return std::make_shared<PipelineSink>(std::move(client), std::move(options));
}

Result<void> init_logging(std::shared_ptr<Client> client) {
  if (g_installed.exchange(true)) return qm::fail("the logging pipeline is already installed");
  std::vector<std::string> bad;
  const char* spec = std::getenv(kLogFilterVar);
  PipelineOptions o;
  o.filter = LogFilter::parse(spec ? spec : "", &bad);
  o.color = colors_enabled(std::getenv("NO_COLOR"));
  for (const auto& d : bad)
    std::fprintf(stderr, "%s: ignoring the directive \"%s\": not a level or target=level\n", kLogFilterVar,
                 d.c_str());
  log::set_sink(make_log_pipeline(std::move(client), std::move(o)));
  g_log_set_writer_func(&glib_writer, nullptr, nullptr);
  return {};
}

}  // namespace qm::reporting
