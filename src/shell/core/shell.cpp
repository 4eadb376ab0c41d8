#include "shell/shell.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>

namespace qm::shell {

Result<void> Menu::append_item(std::string id, std::string text) {
  if (id.empty()) return fail("menu item id is empty");
  for (const auto& item : items_) {
    if (item.id == id) return fail("duplicate menu item id " + id);
  }
  items_.push_back(MenuItem{std::move(id), std::move(text)});
  return {};
}

void Menu::append_separator() {
  items_.push_back(MenuItem{.separator = true});
}

struct Resolver::State {
  std::atomic<bool> answered{false};
  Sink sink;
};

Resolver::Resolver(Sink sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
}

void Resolver::answer(bool ok, std::string json_text) const {
  if (!state_ || state_->answered.exchange(true)) return;
  if (state_->sink) state_->sink(ok, std::move(json_text));
}

void Resolver::reject_text(const std::string& text) const {
  reject(nlohmann::json(text).dump());
}

bool Resolver::answered() const {
  return state_ && state_->answered.load();
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point: linear in practice, no recursion.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

bool grant_matches(const CommandGrant& grant, const CallerInfo& caller) {
  if (grant.local != caller.local) return false;
  if (!grant.local && !glob_match(grant.remote_url, caller.url)) return false;
  for (const auto& w : grant.windows) {
    if (glob_match(w, caller.window_label)) return true;
  }
  for (const auto& w : grant.webviews) {
    if (glob_match(w, caller.webview_label)) return true;
  }
  return false;
}

bool any_grant(const std::map<std::string, std::vector<CommandGrant>>& map, const std::string& cmd,
               const CallerInfo& caller) {
  auto it = map.find(cmd);
  if (it == map.end()) return false;
  for (const auto& grant : it->second) {
    if (grant_matches(grant, caller)) return true;
  }
  return false;
}

}  // namespace

Result<void> check_permission(const PermissionTable& table, const std::string& cmd,
                              const CallerInfo& caller) {
  const bool own = !cmd.starts_with("plugin:");
  if (own && caller.local && !table.check_own_commands) return {};
  if (!any_grant(table.denied, cmd, caller) && any_grant(table.allowed, cmd, caller)) return {};
  return fail("Command " + cmd + " not allowed by ACL");
}

Result<std::filesystem::path> user_data_dir(std::string_view identifier) {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return fail("no home folder: neither XDG_DATA_HOME nor HOME is set");
  }
  if (identifier.empty()) return fail("the application has no identifier");
  return base / identifier;
}

Result<std::filesystem::path> AppHandle::app_data_dir() const {
  return user_data_dir(config().identifier);
}

Result<void> AppHandle::may_create(const char*) const {
  return {};
}

Result<std::shared_ptr<Window>> AppHandle::create_window(const WindowConfig& config) {
  if (auto ok = may_create("create_window"); !ok) return std::unexpected(ok.error());
  if (config.label.empty()) return fail("window label is empty");
  if (get_window(config.label)) return fail("a window with the label " + config.label + " already exists");
  return create_window_impl(config);
}

Result<std::shared_ptr<TrayIcon>> AppHandle::create_tray(TrayConfig config) {
  if (auto ok = may_create("create_tray"); !ok) return std::unexpected(ok.error());
  if (config.id.empty()) return fail("tray id is empty");
  if (tray_by_id(config.id)) return fail("a tray icon with the id " + config.id + " already exists");
  return create_tray_impl(std::move(config));
}

}  // namespace qm::shell

namespace qm::shell {

Plugin process_plugin() {
  Plugin p{.name = "process"};
  p.on_command = [](AppHandle& app, const std::string& command, Invocation& inv) {
    if (command == "restart") {
      inv.resolver.resolve("null");
      app.restart();
      return true;
    }
    if (command == "exit") {
      int code = 0;
      if (const auto* obj = std::get_if<nlohmann::json>(&inv.payload); obj && obj->is_object()) {
        if (auto it = obj->find("code"); it != obj->end() && it->is_number_integer()) {
          code = static_cast<int>(std::clamp<int64_t>(it->get<int64_t>(), INT32_MIN, INT32_MAX));
        }
      }
      inv.resolver.resolve("null");
      app.exit(code);
      return true;
    }
    return false;
  };
  return p;
}

std::string oversized_message_text() {
  return "Command refused: its message is larger than " + std::to_string(kMaxMessageBytes) + " bytes";
}

}  // namespace qm::shell
