// Prints the contract between the pages and the core, read from the native tables: every command
// of the dispatcher with its argument keys, every plugin command the windows are granted, every
// event the core sends, and the values the page bridge is built with. The pages keep a copy
// (webview/src/lib/bridge/contract.json) that their tests check their invokes and listeners against;
// `--check FILE` fails while that copy differs from the tables.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/context.h"
#include "app/dispatch.h"
#include "shell/shell.h"
#include "wire/events.h"

namespace {

std::string contract_text() {
  using nlohmann::ordered_json;
  ordered_json commands = ordered_json::array();
  for (const auto& command : qm::app::commands()) {
    ordered_json args = ordered_json::object();
    for (const auto& arg : command.args) args[std::string(arg.key)] = arg.required ? "required" : "optional";
    commands.push_back({{"name", command.name}, {"args", std::move(args)}});
  }
  ordered_json plugins = ordered_json::array();
  for (const auto& [name, grants] : qm::app::window_grants().allowed) plugins.push_back(name);
  ordered_json events = ordered_json::array();
  for (auto event : qm::wire::kPageEvents) events.push_back(event);
  ordered_json contract = {
      {"commands", std::move(commands)},
      {"plugins", std::move(plugins)},
      {"events", std::move(events)},
      {"bridge",
       {{"maxMessageBytes", qm::shell::kMaxMessageBytes}, {"tooLarge", qm::shell::oversized_message_text()}}},
  };
  return contract.dump(2) + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string text = contract_text();
  if (argc == 3 && std::string_view(argv[1]) == "--check") {
    std::ifstream in(argv[2], std::ios::binary);
    const std::string copy{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (copy == text) return 0;
    std::cerr << argv[2] << " differs from the native tables; write it anew with: qm-contract > " << argv[2]
              << "\n";
    return 1;
  }
  if (argc != 1) {
    std::cerr << "usage: qm-contract [--check FILE]\n";
    return 2;
  }
  std::cout << text;
  return 0;
}
