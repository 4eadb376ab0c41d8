#include "app/tray.h"

#include <algorithm>
#include <functional>
#include <thread>

#include "app/commands.h"
#include "app/context.h"
#include "app/placement.h"
#include "app/tray_texts.h"
#include "auth/session.h"
#include "auth/store/refresh_token_store.h"
#include "common/signal_stack.h"
#include "presence/presence.h"
#include "state/app_state.h"
#include "state/persisted_config.h"
#include "wire/events.h"

namespace qm::app {
namespace {

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// The icon rectangle of the click that placed the shown panel, so that a change of the panel's
// height places it again for the same click. Main thread only.
struct TrayClick {
  std::optional<shell::IconRect> rect;
};

TrayClick& tray_click(shell::AppHandle& app) {
  return *app.manage(std::make_shared<TrayClick>());
}

void place(shell::Window& panel, const shell::IconRect& icon, std::optional<shell::PhysicalSize> outer) {
  std::optional<double> scale;
  if (auto s = panel.scale_factor()) scale = *s;
  if (!outer) {
    if (auto size = panel.outer_size()) outer = *size;
  }
  std::optional<PanelSize> size;
  if (outer) size = PanelSize{static_cast<double>(outer->width), static_cast<double>(outer->height)};
  // The icon's monitor, which need not be the one the panel was last shown on.
  std::optional<shell::Monitor> monitor;
  if (auto all = panel.available_monitors()) monitor = monitor_of_icon(icon, scale, *all);
  if (!monitor) {
    if (auto m = panel.current_monitor()) monitor = *m;
  }
  const auto pos = tray_panel_position(icon, scale, size, monitor);
  (void)panel.set_position({pos.x, pos.y});
}

// The shown panel has a new height: where the click would put it now, or, shown without a click,
// kept inside its monitor. A pinned panel stays where the member left it.
void panel_resized(shell::AppHandle& app, shell::Window& panel, shell::PhysicalSize outer) {
  auto flag = app.try_state<state::TrayDetached>();
  if (flag && flag->get()) return;
  auto visible = panel.is_visible();
  if (!visible || !*visible) return;
  if (const auto& click = tray_click(app).rect) return place(panel, *click, outer);
  auto at = panel.outer_position();
  auto monitor = panel.current_monitor();
  if (!at || !monitor || !*monitor) return;
  const PanelSize size{static_cast<double>(outer.width), static_cast<double>(outer.height)};
  const auto inside = keep_inside({at->x, at->y}, size, **monitor);
  if (inside.x != at->x || inside.y != at->y) (void)panel.set_position({inside.x, inside.y});
}

// The panel, built again from its definition when it has gone (closed by code, or lost with
// its native window), so the tray never loses it for the rest of the run.
std::shared_ptr<shell::Window> tray_panel(shell::AppHandle& app) {
  if (auto panel = app.get_window(std::string(kTrayLabel))) return panel;
  for (const auto& definition : app.config().windows) {
    if (definition.label != kTrayLabel) continue;
    auto built = app.create_window(definition);
    if (!built) return nullptr;
    prepare_tray_panel(app, *built);
    return *built;
  }
  return nullptr;
}

// The final offline step and the sign-out wait for the service; they run on a thread of their
// own so the tray and the pages keep answering meanwhile.
void off_the_loop(std::function<void()> step) {
  std::thread([step = std::move(step)] {
    ThreadSignalStack signal_stack;  // so that an overflow here is dumped too
    step();
  }).detach();
}

void quit_off_the_loop(shell::AppHandle& app) {
  off_the_loop([handle = app.shared_from_this()] { quit_app(*handle); });
}

// Hides the panel when it shows; otherwise places it with `place_panel` and shows it with the focus.
void toggle_tray_panel(shell::AppHandle& app, const std::function<void(shell::Window&)>& place_panel,
                       const std::string& activation_token = {}) {
  auto panel = tray_panel(app);
  if (!panel) return;
  auto visible = panel->is_visible();
  if (visible && *visible) {
    (void)panel->hide();
    return;
  }
  place_panel(*panel);
  (void)panel->show();
  (void)panel->set_focus(activation_token);
}

// A panel shown without a click of the icon (the menu, a later start, a desktop action) opens next
// to the pointer, as for a click there: the member's attention is there, and a host that shows the
// menu instead of passing the click on (GNOME's extension) has no icon point to give. A pinned
// panel stays where the member left it; without a pointer it reappears where it was.
void place_at_pointer(shell::AppHandle& app, shell::Window& panel) {
  tray_click(app).rect.reset();
  auto flag = app.try_state<state::TrayDetached>();
  if (flag && flag->get()) return;
  auto pointer = panel.cursor_position();
  if (!pointer) return;
  const shell::IconRect at{false, static_cast<double>(pointer->x), static_cast<double>(pointer->y), 0, 0};
  tray_click(app).rect = at;
  position_tray_panel(panel, at);
}

void check_updates(shell::AppHandle& app) {
  if (!tray_panel(app)) return;
  show_tray_panel(app);
  app.emit(std::string(wire::kCheckUpdates.name), "null");
}

void quit_with_confirmation(shell::AppHandle& app) {
  auto st = app.try_state<state::AppState>();
  if (!st) return quit_off_the_loop(app);
  const bool task_present = st->activity.lock()->task_present;
  if (!task_present) return quit_off_the_loop(app);

  const auto config = state::load_persisted_config_or_default(*st);
  const auto& texts = quit_dialog_texts(view(config.locale));
  shell::MessageDialog dialog;
  dialog.title = std::string(texts.title);
  dialog.message = std::string(texts.message);
  dialog.kind = shell::DialogKind::Info;
  dialog.ok_label = std::string(texts.ok);
  dialog.cancel_label = std::string(texts.cancel);
  auto handle = app.shared_from_this();
  app.message_dialog(std::move(dialog), [handle](bool ok) {
    if (ok) quit_off_the_loop(*handle);
  });
}

}  // namespace

Result<shell::Menu> build_tray_menu(shell::AppHandle& /*app*/, const std::optional<std::string>& locale) {
  shell::Menu menu;
  for (const auto& entry : tray_menu_entries(view(locale))) {
    if (entry.id.empty()) {
      menu.append_separator();
      continue;
    }
    TRY(menu.append_item(std::string(entry.id), std::string(entry.text)));
  }
  return menu;
}

void on_tray_menu_event(shell::AppHandle& app, const std::string& id) {
  if (id == "toggle_tray") {
    toggle_tray_panel(app, [&](shell::Window& panel) { place_at_pointer(app, panel); });
  } else if (id == "toggle_widget") {
    toggle_widget(app);
  } else if (id == "open_dashboard") {
    open_dashboard(app, std::nullopt);
  } else if (id == "check_updates") {
    check_updates(app);
  } else if (id == "sign_out") {
    if (auto st = app.try_state<state::AppState>()) off_the_loop([st] { auth::menu_sign_out(st); });
  } else if (id == "quit") {
    quit_with_confirmation(app);
  }
}

std::string tray_status(shell::AppHandle& app) {
  MemberState member;
  std::optional<std::string> locale, manual, reason;
  if (auto st = app.try_state<state::AppState>()) {
    {
      // The team is there exactly while a session is: this runs after every command, and asking
      // the keyring for the token each time would cost a round trip, or an unlock prompt.
      auto p = st->presence.lock();
      member.signed_in = p->team_id.has_value();
      member.online = p->online;
      manual = p->manual_status;
      reason = p->away_reason;
    }
    locale = state::load_persisted_config_or_default(*st).locale;
  }
  member.manual_status = view(manual);
  member.away_reason = view(reason);
  return tray_status_text(member, view(locale));
}

void refresh_tray_status(shell::AppHandle& app) {
  if (auto tray = app.tray_by_id(std::string(kTrayId))) (void)tray->set_tooltip(tray_status(app));
}

bool is_desktop_action(std::string_view action) {
  return std::find(kDesktopActions.begin(), kDesktopActions.end(), action) != kDesktopActions.end();
}

void run_desktop_action(shell::AppHandle& app, std::string_view action) {
  if (action == "show-panel") return show_tray_panel(app);
  if (!is_desktop_action(action)) return;
  // The menu's ids are the actions' names with underscores.
  std::string id(action);
  std::replace(id.begin(), id.end(), '-', '_');
  on_tray_menu_event(app, id);
}

void position_tray_panel(shell::Window& panel, const shell::IconRect& icon) {
  place(panel, icon, std::nullopt);
}

void on_tray_icon_event(shell::AppHandle& app, const shell::TrayIconEvent& event) {
  if (event.kind != shell::TrayEventKind::Click || event.button != shell::MouseButton::Left ||
      event.state != shell::ButtonState::Up)
    return;
  auto flag = app.try_state<state::TrayDetached>();
  const bool pinned = flag && flag->get();
  toggle_tray_panel(
      app,
      [&](shell::Window& panel) {
        tray_click(app).rect.reset();
        if (pinned) return;
        tray_click(app).rect = event.rect;
        position_tray_panel(panel, event.rect);
      },
      event.activation_token);
}

void prepare_tray_panel(shell::AppHandle& app, const std::shared_ptr<shell::Window>& panel) {
  panel->on_resized([weak_app = std::weak_ptr<shell::AppHandle>(app.shared_from_this()),
                     weak = std::weak_ptr<shell::Window>(panel)](shell::PhysicalSize outer) {
    auto handle = weak_app.lock();
    auto window = weak.lock();
    if (handle && window) panel_resized(*handle, *window, outer);
  });
  auto detached = app.try_state<state::TrayDetached>();
  if (!detached) return;
  // Focus loss leaves the panel where it is: a native popup of its own page (the language list)
  // takes the focus, and on a desktop without a tray host the panel is the member's only window.
  (void)panel->set_always_on_top(detached->get());
}

void show_tray_panel(shell::AppHandle& app) {
  auto panel = tray_panel(app);
  if (!panel) return;
  if (!panel->is_visible().value_or(false)) place_at_pointer(app, *panel);
  (void)panel->show();
  (void)panel->set_focus();
}

void quit_app(shell::AppHandle& app) {
  // A second Quit while the first one's offline step runs changes nothing.
  const auto quit = app.try_state<state::QuitRequested>();
  if (quit && !quit->claim_offline_step()) return;
  auth::end_unlock_prompts();
  if (auto st = app.try_state<state::AppState>()) presence::quit_flush(st);
  if (quit) quit->end_offline_step();
  app.exit(0);
}

}  // namespace qm::app
