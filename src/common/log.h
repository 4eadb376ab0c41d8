#pragma once
// The logging front end every module writes to. The pipeline behind it (filter, line format,
// reporting layer) is installed once at start-up with set_sink; until then only errors reach
// standard error.
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qm::log {

enum class Level : unsigned char { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// How a level is written wherever it goes, from one table.
struct LevelWords {
  std::string_view name;   // the log line's: "ERROR", "WARN", ...
  std::string_view lower;  // the crash service's: "error", "warn", ...
  std::string_view color;  // the terminal colour the line is printed in
};
const LevelWords& level_words(Level level);
inline std::string_view level_name(Level level) {
  return level_words(level).name;
}

struct Field {
  std::string_view key;
  std::string value;
};

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Record& record) = 0;
};

// Replaces the process-wide sink; nullptr restores the default.
void set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> sink();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  write(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  write(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(Level::Trace, target, message, fields);
}

// A logged text as it may stand inside one line: control characters (line ends and terminal
// escapes included), the Unicode line separators, the bidirectional controls and bytes that are
// not UTF-8 become visible escapes such as "\\n", "\\x1b" or "\\u{202e}", and a text longer than
// `max_bytes` is cut at a character with a note of what was left out. Values from the service or
// a page can then never start a line of their own, nor make one read otherwise than it is.
inline constexpr std::size_t kMaxLoggedValue = 2048;
std::string escape_value(std::string_view text, std::size_t max_bytes = kMaxLoggedValue);

// The agent's own targets: the root and one per module. Filter directives name them
// ("quillmarsh_agent_lib::api=error"), so they are written here once.
inline constexpr std::string_view kRoot = "quillmarsh_agent_lib";
inline constexpr std::string_view kApi = "quillmarsh_agent_lib::api";
inline constexpr std::string_view kAudit = "quillmarsh_agent_lib::audit";
inline constexpr std::string_view kAuth = "quillmarsh_agent_lib::auth";
inline constexpr std::string_view kCommands = "quillmarsh_agent_lib::commands";    // app
inline constexpr std::string_view kHeartbeat = "quillmarsh_agent_lib::heartbeat";  // presence
inline constexpr std::string_view kOauth = "quillmarsh_agent_lib::oauth";
inline constexpr std::string_view kUpdate = "quillmarsh_agent_lib::update";

}  // namespace qm::log
