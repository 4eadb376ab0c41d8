#include <glib.h>

#include <array>
#include <string>
#include <string_view>

#include "platform/probes/probes.h"

namespace qm::platform {
namespace {

struct Table {
  std::string_view category;
  std::array<std::string_view, 18> fragments;  // unused slots stay empty
};

// Tested in this order; within a table, fragment by fragment. First hit wins.
constexpr std::array<Table, 4> kTables{{
    {"ide",
     {"code", "vscode", "cursor", "zed", "intellij", "idea", "rubymine", "pycharm", "goland", "webstorm",
      "phpstorm", "rustrover", "neovim", "vim", "emacs", "sublime_text", "xcode", "android studio"}},
    {"browser", {"chrome", "firefox", "safari", "arc", "edge", "brave", "opera", "vivaldi"}},
    {"communication",
     {"slack", "discord", "telegram", "messages", "mail", "thunderbird", "outlook", "ms-teams", "linear"}},
    {"meeting", {"zoom", "google meet", "meet", "facetime", "webex"}},
}};

// Full Unicode lower-casing; file names are bytes here, so invalid UTF-8 becomes U+FFFD first.
std::string lower(std::string_view name) {
  g_autofree gchar* valid = g_utf8_make_valid(name.data(), static_cast<gssize>(name.size()));
  g_autofree gchar* down = g_utf8_strdown(valid, -1);
  return down;
}

}  // namespace

std::string categorize_app_name(std::string_view name) {
  const std::string lowered = lower(name);
  for (const auto& table : kTables) {
    for (auto fragment : table.fragments) {
      if (!fragment.empty() && lowered.find(fragment) != std::string::npos)
        return std::string(table.category);
    }
  }
  return lowered.empty() ? "unknown" : "other";
}

}  // namespace qm::platform
