#pragma once
// The command table of the dispatcher and the reading of command arguments from an
// invocation's payload. Exposed for tests; the pages reach it through invoke_handler.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "shell/shell.h"

namespace qm::app {

// One argument key a command reads from its payload.
struct ArgKey {
  std::string_view key;
  bool required;
};

// One row of the command table: the name a page invokes, the body that answers it and the keys
// that body reads (the pages' contract is printed from them).
struct Command {
  std::string_view name;
  void (*handler)(shell::AppHandle& app, shell::Invocation& invocation);
  std::span<const ArgKey> args = {};
};

// The table. Commands are found by name; the rows are grouped for the reader only, the
// synchronous ones (answered before the call returns) first.
std::span<const Command> commands();

// The row of a name; null for a name that is not in the table.
const Command* find_command(std::string_view name);

// "invalid args `{key}` for command `{command}`: {reason}"
Error invalid_args(std::string_view command, std::string_view key, std::string_view reason);

// The payload's value under `key`: none when the key is absent. A bytes payload fails with the
// dispatcher's text. Failures are already in the "invalid args" form.
Result<std::optional<const nlohmann::json*>> payload_value(const shell::Invocation& invocation,
                                                           std::string_view command, std::string_view key);

}  // namespace qm::app
