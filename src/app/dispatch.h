#pragma once
// The command table of the dispatcher and the reading of command arguments from an
// invocation's payload. Exposed for tests; the pages reach it through invoke_handler.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "shell/shell.h"

namespace qm::app {

enum class CommandMode { Sync, Async };

struct CommandName {
  std::string_view name;
  CommandMode mode;
};

inline constexpr std::size_t kCommandCount = 39;
inline constexpr std::size_t kShortestCommand = 8;
inline constexpr std::size_t kLongestCommand = 29;

// The 39 names, synchronous ones first.
const std::array<CommandName, kCommandCount>& command_names();

// The command's index in command_names(); none for a name that is not in the table. Compares
// only with the names of the same length.
std::optional<std::size_t> find_command(std::string_view name);

// "invalid args `{key}` for command `{command}`: {reason}"
Error invalid_args(std::string_view command, std::string_view key, std::string_view reason);

// The payload's value under `key`: none when the key is absent. A bytes payload fails with the
// dispatcher's text. Failures are already in the "invalid args" form.
Result<std::optional<const nlohmann::json*>> payload_value(const shell::Invocation& invocation,
                                                           std::string_view command, std::string_view key);

}  // namespace qm::app
