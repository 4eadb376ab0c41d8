#pragma once
// The process-wide logging pipeline: one global filter, a text layer on standard output (spdlog)
// and the reporting layer that hands records to the reporting client.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/log.h"

namespace spdlog {
class logger;
}

namespace qm::reporting {

class Client;

inline constexpr const char* kLogFilterVar = "QUILLMARSH_LOG";

// Comma-separated directives, each "level" or "target=level" (target prefix match; the longest
// matching target wins). Levels: off, error, warn, info, debug, trace (any case).
class LogFilter {
 public:
  // Bad directives are skipped and listed in `bad` (when given). No directive: only ERROR.
  static LogFilter parse(std::string_view spec, std::vector<std::string>* bad = nullptr);
  bool enabled(log::Level level, std::string_view target) const;
  // The most verbose level any directive admits; nullopt: everything is off.
  std::optional<log::Level> max_level() const;

 private:
  struct Directive {
    std::string target;               // "" for a bare level
    std::optional<log::Level> level;  // nullopt: off
  };
  std::vector<Directive> directives_;
};

// Colours are on unless NO_COLOR is set to a non-empty value.
bool colors_enabled(const char* no_color_value);

// One line in the default format: time stamp, level, target, message, fields (no newline).
std::string format_line(const log::Record& record, std::chrono::system_clock::time_point when, bool color);

struct PipelineOptions {
  LogFilter filter;
  bool color = true;
  std::shared_ptr<spdlog::logger> out;  // null: standard output
};

// The sink behind qm::log: filter → text layer → reporting layer (client may be null).
std::shared_ptr<log::Sink> make_log_pipeline(std::shared_ptr<Client> client, PipelineOptions options);

// Reads QUILLMARSH_LOG and NO_COLOR, reports bad directives on standard error, installs the
// pipeline with qm::log::set_sink and forwards GLib's log records into it. Fails when called twice.
Result<void> init_logging(std::shared_ptr<Client> client);

}  // namespace qm::reporting
