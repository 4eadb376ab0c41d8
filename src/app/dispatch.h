#pragma once
// The command table of the dispatcher and the reading of command arguments from an
// invocation's payload. Exposed for tests and the contract printer; the pages reach it through
// invoke_handler.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "shell/shell.h"

namespace qm::app {

class PageTypes;

// One argument key a command reads from its payload.
struct ArgKey {
  std::string_view key;
  bool required;
};

inline constexpr std::size_t kMaxCommandArgs = 4;

// One row of the command table, built by the table's `bind` from a name, the argument keys and
// a body: the handler reads the keys as the body's parameter types, runs the body and answers.
// The pages' contract is printed from the same row (the types in the pages' terms).
struct Command {
  std::string_view name;
  void (*handler)(const Command& self, shell::AppHandle& app, shell::Invocation& invocation) = nullptr;
  std::array<ArgKey, kMaxCommandArgs> keys{};
  std::size_t arity = 0;
  // The arguments' and the answer's types as the pages write them; records go into `types`.
  std::vector<std::string> (*arg_types)(PageTypes& types) = nullptr;
  std::string (*result_type)(PageTypes& types) = nullptr;

  std::span<const ArgKey> args() const { return {keys.data(), arity}; }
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
