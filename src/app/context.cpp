#include "app/context.h"

#include <initializer_list>

namespace qm::app {
namespace {

struct PluginGrants {
  std::string_view plugin;
  std::initializer_list<std::string_view> commands;
};

// Every key holds one local grant for both labels.

const PluginGrants kGrants[] = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
      "supports_multiple_windows", "shell_version", "version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"process", {"restart"}},
    {"resources", {"close"}},
    {"sentry", {"breadcrumb", "envelope"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
      "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
      "set_visible"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"webview",
     {"create_webview_window", "get_all_webviews", "internal_toggle_devtools", "webview_position",
      "webview_size"}},
    {"window",
     {"activity_name",
      "available_monitors",
      "close",
      "current_monitor",
      "cursor_position",
      "get_all_windows",
      "hide",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "scale_factor",
      "scene_identifier",
      "set_focus",
      "set_position",
      "set_size",
      "show",
      "start_dragging",
      "start_resize_dragging",
      "theme",
      "title"}},
};

shell::CommandGrant both_windows() {
  shell::CommandGrant grant;
  grant.local = true;
  grant.windows = {std::string(kTrayLabel), std::string(kWidgetLabel)};
  return grant;
}

}  // namespace

shell::WindowConfig tray_window_config() {
  shell::WindowConfig w;
  w.label = std::string(kTrayLabel);
  w.url = "/tray";
  w.title = "Quillmarsh";
  w.width = 324.0;
  w.height = 628.0;
  w.visible = false;
  w.focus = true;
  w.decorations = false;
  w.transparent = true;
  w.resizable = false;
  w.skip_taskbar = true;
  w.always_on_top = false;
  w.shadow = false;
  w.center = false;
  w.zoom_hotkeys_enabled = false;
  return w;
}

shell::WindowConfig widget_window_config() {
  shell::WindowConfig w;
  w.label = std::string(kWidgetLabel);
  w.url = "/widget/compact";
  w.title = "Quillmarsh widget";
  w.width = 520.0;
  w.height = 42.0;
  w.min_width = 320.0;
  w.min_height = 42.0;
  w.max_width = 2400.0;
  w.max_height = 320.0;
  w.visible = true;
  w.decorations = false;
  w.transparent = true;
  w.always_on_top = true;
  w.resizable = false;
  w.skip_taskbar = true;
  w.shadow = false;
  w.center = false;
  return w;
}

shell::PermissionTable window_grants() {
  shell::PermissionTable table;
  for (const auto& group : kGrants) {
    for (auto command : group.commands) {
      std::string key = "plugin:" + std::string(group.plugin) + "|" + std::string(command);
      table.allowed[key].push_back(both_windows());
    }
  }
  table.check_own_commands = false;
  return table;
}

shell::AppContext build_app_context(shell::Assets assets) {
  shell::AppContext context;
  context.config.identifier = std::string(kIdentifier);
  context.config.product_name = std::string(kProductName);
  context.config.version = std::string(app_version());
  context.config.windows = {tray_window_config()};
  context.config.csp = std::string(kContentSecurityPolicy);
  context.config.permissions = window_grants();
  context.config.plugin_settings["updater"] = {
      {"endpoints", nlohmann::json::array({std::string(updater_endpoint())})},
      {"pubkey", std::string(updater_pubkey())},
  };
  context.assets = std::move(assets);
  return context;
}

}  // namespace qm::app
