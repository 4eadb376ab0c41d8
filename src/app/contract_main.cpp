// Prints the contract between the pages and the core as a TypeScript module, read from the
// native tables: every command of the dispatcher with its arguments' and answer's types, the
// records they carry (from their field tables), every event the core sends with its payload,
// the shell commands a page may call (served by the shell and granted to the windows), the
// limits and the content-security policy. The pages keep it as
// webview/src/lib/bridge/ipc.generated.ts, and `invoke` is typed by it, so the type check of the
// pages rejects a call the core would refuse; `--check FILE` fails while that copy differs.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/context.h"
#include "app/dispatch.h"
#include "app/page_types.h"
#include "presence/presence.h"
#include "shell/detail/router.h"
#include "shell/shell.h"
#include "wire/events.h"

namespace {

using qm::app::PageTypes;
using qm::app::Reader;

// The plugins the agent registers beside the shell's own commands (lifecycle.cpp).
constexpr std::string_view kAgentPlugins[] = {"process", "updater", "sentry"};

constexpr std::string_view kFile = "webview/src/lib/bridge/ipc.generated.ts";

std::string ts_string(std::string_view text) {
  return nlohmann::json(text).dump();
}

std::string contract_text() {
  PageTypes types;
  // Answers and events first: a record the pages both receive and send back is written in the
  // stricter form they receive it in.
  std::string commands;
  for (const auto& command : qm::app::commands()) {
    const auto result = command.result_type(types);
    commands += "  " + std::string(command.name) +
                ": { args: " + (command.arity ? "{}" : "Record<string, never>") + "; result: " + result +
                " };\n";
  }
  std::string events;
  std::apply(
      [&](auto... event) {
        ((events += "  " + ts_string(event.name) + ": " +
                    types.of<typename decltype(event)::payload>(Reader::page) + ";\n"),
         ...);
      },
      qm::wire::kPageEvents);
  // Then the arguments, into the rows written above.
  std::string rows;
  std::size_t at = 0;
  for (const auto& command : qm::app::commands()) {
    const auto arg_types = command.arg_types(types);
    std::string args;
    for (std::size_t i = 0; i < command.arity; ++i) {
      const auto& key = command.keys[i];
      args += (i ? "; " : " ") + std::string(key.key) + (key.required ? ": " : "?: ") + arg_types[i];
    }
    if (!args.empty()) args += " ";
    const auto open = commands.find("args: ", at) + 7;
    if (command.arity) commands.insert(open, args);
    at = commands.find('\n', open) + 1;
  }

  // A granted command the shell serves itself (window, event, app), or one of the plugins the
  // agent registers; the other grants have nothing behind them.
  std::set<std::string> served;
  for (auto& name : qm::shell::detail::served_shell_commands()) served.insert(std::move(name));
  std::string shell_commands;
  for (const auto& [name, grants] : qm::app::window_grants().allowed) {
    const bool the_shells = name.starts_with("plugin:window|") || name.starts_with("plugin:event|") ||
                            name.starts_with("plugin:app|");
    const bool a_plugins = std::ranges::any_of(kAgentPlugins, [&](std::string_view plugin) {
      return name.starts_with("plugin:" + std::string(plugin) + "|");
    });
    if (the_shells ? served.contains(name) : a_plugins) shell_commands += "  " + ts_string(name) + ",\n";
  }

  std::string out;
  out += "// Written by qm-contract from the core's tables: do not edit. After a change of a command, a\n";
  out += "// record or an event, write it anew from the repository's root with\n";
  out += "//   build/src/app/qm-contract > " + std::string(kFile) + "\n";
  out += "/* eslint-disable */\n\n";
  for (const auto& [name, body] : types.interfaces()) out += "export interface " + name + " " + body + "\n\n";
  out += "/** Every command of the core: the arguments it reads and what it answers. */\n";
  out += "export interface Commands {\n" + commands + "}\n\n";
  out += "/** The events the core sends to every page, with their payloads. */\n";
  out += "export interface CoreEvents {\n" + events + "}\n\n";
  out += "/** The shell's commands a page may call. */\n";
  out += "export const shellCommands = [\n" + shell_commands + "] as const;\n";
  out += "export type ShellCommand = (typeof shellCommands)[number];\n\n";
  out += "export const limits = {\n";
  out += "  /** The largest message a page may send, in bytes, and the refusal of a larger one. */\n";
  out += "  maxMessageBytes: " + std::to_string(qm::shell::kMaxMessageBytes) + ",\n";
  out += "  tooLarge: " + ts_string(qm::shell::oversized_message_text()) + ",\n";
  out += "  /** The characters of an away reason the core keeps. */\n";
  out += "  awayReasonChars: " + std::to_string(qm::presence::kAwayReasonChars) + ",\n";
  out += "} as const;\n\n";
  out += "/** The content-security policy the pages are served with. */\n";
  out += "export const pagePolicy = " + ts_string(qm::app::kContentSecurityPolicy) + ";\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string text = contract_text();
  if (argc == 3 && std::string_view(argv[1]) == "--check") {
    std::ifstream in(argv[2], std::ios::binary);
    const std::string copy{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (copy == text) return 0;
    std::cerr << argv[2]
              << " differs from the native tables; write it anew from the repository's root with:\n"
              << "  build/src/app/qm-contract > " << kFile << "\n";
    return 1;
  }
  if (argc != 1) {
    std::cerr << "usage: qm-contract [--check FILE]\n";
    return 2;
  }
  std::cout << text;
  return 0;
}
