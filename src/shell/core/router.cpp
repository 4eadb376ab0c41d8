#include "shell/detail/router.h"
#include "shell/detail/rounding.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string_view>

namespace qm::shell::detail {

using nlohmann::json;

namespace {

const json* arg(const Invocation& inv, const char* key) {
  const auto* obj = std::get_if<json>(&inv.payload);
  if (!obj || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &*it;
}

Result<double> number_arg(const Invocation& inv, const char* key) {
  const json* v = arg(inv, key);
  if (!v || !v->is_number()) return fail(std::string("missing or non-numeric argument ") + key);
  const double d = v->get<double>();
  if (!std::isfinite(d)) return fail(std::string("argument ") + key + " is not finite");
  return d;
}

// Logical arguments are scaled by the window's factor; physical ones taken as they are.
Result<double> scale_for(Window& w, const Invocation& inv) {
  const json* logical = arg(inv, "logical");
  if (logical && logical->is_boolean() && logical->get<bool>()) return w.scale_factor();
  return 1.0;
}

template <class T>
void answer(const Invocation& inv, const Result<T>& r, auto&& to_json) {
  if (r) {
    inv.resolver.resolve(to_json(*r).dump());
  } else {
    inv.resolver.reject_text(r.error().text());
  }
}

void answer_void(const Invocation& inv, const Result<void>& r) {
  if (r) {
    inv.resolver.resolve("null");
  } else {
    inv.resolver.reject_text(r.error().text());
  }
}

void set_geometry(Window& w, Invocation& inv, bool size) {
  auto a = number_arg(inv, size ? "width" : "x");
  auto b = number_arg(inv, size ? "height" : "y");
  auto s = scale_for(w, inv);
  if (!a || !b || !s) {
    inv.resolver.reject_text(!a ? a.error().text() : !b ? b.error().text() : s.error().text());
    return;
  }
  if (size) {
    answer_void(inv, w.set_size({to_u32(*a * *s), to_u32(*b * *s)}));
  } else {
    answer_void(inv, w.set_position({to_i32(*a * *s), to_i32(*b * *s)}));
  }
}

json pos_json(const PhysicalPosition& p) {
  return json{{"x", p.x}, {"y", p.y}};
}
json size_json(const PhysicalSize& s) {
  return json{{"width", s.width}, {"height", s.height}};
}

struct WindowCommand {
  std::string_view name;
  void (*serve)(Window& w, Invocation& inv);
};

// What the pages and the bridge call; the other granted window commands are not served.
constexpr WindowCommand kWindowCommands[] = {
    {"hide", [](Window& w, Invocation& inv) { answer_void(inv, w.hide()); }},
    {"start_dragging", [](Window& w, Invocation& inv) { answer_void(inv, w.start_dragging()); }},
    // The app's windows are never maximizable, so the double click on a drag region does nothing.
    {"internal_toggle_maximize", [](Window&, Invocation& inv) { inv.resolver.resolve("null"); }},
    {"scale_factor",
     [](Window& w, Invocation& inv) { answer(inv, w.scale_factor(), [](double d) { return json(d); }); }},
    {"inner_size", [](Window& w, Invocation& inv) { answer(inv, w.inner_size(), size_json); }},
    {"outer_size", [](Window& w, Invocation& inv) { answer(inv, w.outer_size(), size_json); }},
    {"outer_position", [](Window& w, Invocation& inv) { answer(inv, w.outer_position(), pos_json); }},
    {"cursor_position", [](Window& w, Invocation& inv) { answer(inv, w.cursor_position(), pos_json); }},
    {"set_size", [](Window& w, Invocation& inv) { set_geometry(w, inv, true); }},
    {"set_position", [](Window& w, Invocation& inv) { set_geometry(w, inv, false); }},
};

struct PluginCommand {
  std::string_view name;
  void (*serve)(AppHandle& app, Invocation& inv);
};

void emit_event(AppHandle& app, Invocation& inv) {
  const json* event = arg(inv, "event");
  if (!event || !event->is_string() || event->get<std::string>().empty()) {
    inv.resolver.reject_text("missing event name");
    return;
  }
  const json* payload = arg(inv, "payload");
  app.emit(event->get<std::string>(), payload ? payload->dump() : "null");
  inv.resolver.resolve("null");
}

// Every page receives every event and filters by name itself; listen and unlisten only pass
// the permission check.
constexpr PluginCommand kEventCommands[] = {
    {"listen", [](AppHandle&, Invocation& inv) { inv.resolver.resolve("null"); }},
    {"unlisten", [](AppHandle&, Invocation& inv) { inv.resolver.resolve("null"); }},
    {"emit", emit_event},
};

constexpr PluginCommand kAppCommands[] = {
    {"version",
     [](AppHandle& app, Invocation& inv) { inv.resolver.resolve(json(app.config().version).dump()); }},
    {"name",
     [](AppHandle& app, Invocation& inv) { inv.resolver.resolve(json(app.config().product_name).dump()); }},
    {"identifier",
     [](AppHandle& app, Invocation& inv) { inv.resolver.resolve(json(app.config().identifier).dump()); }},
};

bool window_command(AppHandle& app, const std::string& command, Invocation& inv) {
  std::string label = inv.window_label;
  if (const json* l = arg(inv, "label"); l && l->is_string()) label = l->get<std::string>();
  auto window = app.get_window(label);
  if (!window) {
    inv.resolver.reject_text("window not found: " + label);
    return true;
  }
  const auto* row = std::ranges::find(kWindowCommands, command, &WindowCommand::name);
  if (row == std::end(kWindowCommands)) return false;
  row->serve(*window, inv);
  return true;
}

template <std::size_t N>
bool plugin_command(const PluginCommand (&table)[N], AppHandle& app, const std::string& command,
                    Invocation& inv) {
  const auto* row = std::ranges::find(table, command, &PluginCommand::name);
  if (row == std::end(table)) return false;
  row->serve(app, inv);
  return true;
}

// Whether the JSON text of `v` would be longer than `budget` bytes, counted (a little
// generously) from the parsed value and given up as soon as the budget is spent.
bool json_exceeds(const json& v, std::size_t& budget) {
  const auto spend = [&](std::size_t n) {
    if (n > budget) return true;
    budget -= n;
    return false;
  };
  switch (v.type()) {
    case json::value_t::string:
      return spend(v.get_ref<const std::string&>().size() + 2);
    case json::value_t::object:
      if (spend(2)) return true;
      for (const auto& [key, item] : v.items())
        if (spend(key.size() + 4) || json_exceeds(item, budget)) return true;
      return false;
    case json::value_t::array:
      if (spend(2)) return true;
      for (const auto& item : v)
        if (spend(1) || json_exceeds(item, budget)) return true;
      return false;
    case json::value_t::binary:
      return spend(v.get_binary().size() * 4);
    default:
      return spend(24);
  }
}

bool oversized(const Invocation& inv) {
  std::size_t budget = kMaxMessageBytes;
  if (inv.cmd.size() > budget) return true;
  budget -= inv.cmd.size();
  if (const auto* bytes = std::get_if<std::vector<uint8_t>>(&inv.payload)) return bytes->size() > budget;
  return json_exceeds(std::get<json>(inv.payload), budget);
}

}  // namespace

std::vector<std::string> served_shell_commands() {
  std::vector<std::string> out;
  for (const auto& c : kWindowCommands) out.push_back("plugin:window|" + std::string(c.name));
  for (const auto& c : kEventCommands) out.push_back("plugin:event|" + std::string(c.name));
  for (const auto& c : kAppCommands) out.push_back("plugin:app|" + std::string(c.name));
  return out;
}

Router::Router(std::vector<Plugin> plugins, InvokeHandler handler, PermissionTable permissions)
    : plugins_(std::move(plugins)), handler_(std::move(handler)), permissions_(std::move(permissions)) {}

bool Router::shell_command(AppHandle& app, const std::string& plugin, const std::string& command,
                           Invocation& invocation) const {
  if (plugin == "window") return window_command(app, command, invocation);
  if (plugin == "event") return plugin_command(kEventCommands, app, command, invocation);
  if (plugin == "app") return plugin_command(kAppCommands, app, command, invocation);
  for (const auto& p : plugins_) {
    if (p.name == plugin) return p.on_command && p.on_command(app, command, invocation);
  }
  return false;
}

void Router::dispatch(AppHandle& app, Invocation& inv) const {
  if (oversized(inv)) {
    inv.resolver.reject_text(oversized_message_text());
    return;
  }
  const CallerInfo caller{inv.window_label, inv.window_label, inv.local, {}};
  if (auto allowed = check_permission(permissions_, inv.cmd, caller); !allowed) {
    inv.resolver.reject_text(allowed.error().text());
    return;
  }
  // The handler may move the invocation away; keep what the answers below need.
  const std::string cmd = inv.cmd;
  const Resolver resolver = inv.resolver;
  bool handled = false;
  try {
    if (cmd.starts_with("plugin:")) {
      const auto bar = cmd.find('|');
      if (bar != std::string::npos) {
        handled = shell_command(app, cmd.substr(7, bar - 7), cmd.substr(bar + 1), inv);
      }
    } else if (handler_) {
      handled = handler_(app, inv);
    }
  } catch (const std::exception& e) {
    resolver.reject_text("Command " + cmd + " failed: " + e.what());
    return;
  }
  if (!handled) resolver.reject_text("Command " + cmd + " not found");
}

}  // namespace qm::shell::detail
