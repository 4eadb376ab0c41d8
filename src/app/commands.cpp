#include "app/commands.h"

#include "app/context.h"
#include "app/links.h"
#include "app/tray.h"
#include "common/log.h"
#include "common/runtime.h"
#include "presence/presence.h"
#include "state/app_state.h"
#include "state/endpoints.h"
#include "state/persisted_config.h"

namespace qm::app {
namespace {

std::shared_ptr<shell::Window> window(shell::AppHandle& app, std::string_view label) {
  return app.get_window(std::string(label));
}

void show_and_focus(shell::Window& w) {
  (void)w.show();
  (void)w.set_focus();
}

// The widget shown (built when missing) and the flag stored.
void show_or_create_widget(shell::AppHandle& app) {
  if (auto w = window(app, kWidgetLabel))
    show_and_focus(*w);
  else
    create_widget_window(app);
}

// The start-up presence step, for a session found at start, found later, or just signed in: a
// beat at once (or the switch back online), rather than at the loop's next turn.
void begin_presence(const std::shared_ptr<state::AppState>& st) {
  bool online = false;
  {
    auto p = st->presence.lock();
    online = p->online;
    // The pages read the team as soon as the session shows; a reading taken before this beat
    // reached the service still shows the member offline and must not switch them off.
    p->last_manual_online_change = st->clock->mono_now();
  }
  st->runtime->spawn(presence::startup_presence_task(st, online));
}

}  // namespace

bool has_session(shell::AppHandle& app) {
  auto flag = app.try_state<state::SessionFlag>();
  return flag && flag->signed_in();
}

void session_absent(shell::AppHandle& app) {
  if (auto flag = app.try_state<state::SessionFlag>()) {
    if (flag->signed_in()) return;  // a sign-in got there first
    flag->set(false);
  }
  if (auto panel = window(app, kTrayLabel)) show_and_focus(*panel);
}

void create_widget_window(shell::AppHandle& app) {
  // A failed build leaves no widget; the next show tries again.
  auto built = app.create_window(widget_window_config());
  if (!built) return;
  // Closed by the window manager (or lost with its native window): the member hid it, so the
  // next start does not bring it back.
  std::weak_ptr<shell::AppHandle> weak = app.shared_from_this();
  (*built)->on_system_close([weak] {
    if (auto handle = weak.lock()) save_widget_visibility(*handle, false);
  });
}

void save_widget_visibility(shell::AppHandle& app, bool visible) {
  auto st = app.try_state<state::AppState>();
  if (!st) return;
  if (auto r = state::persist_widget_visible(*st, visible); !r)
    log::warn(log::kCommands, "persist widget visibility", {{"e", r.error().text()}});
}

void show_widget(shell::AppHandle& app) {
  show_or_create_widget(app);
  save_widget_visibility(app, true);
}

void session_changed(shell::AppHandle& app, state::SessionChange change) {
  auto flag = app.try_state<state::SessionFlag>();
  auto st = app.try_state<state::AppState>();
  if (change == state::SessionChange::signed_out) {
    if (flag) flag->set(false);
    if (auto w = window(app, kWidgetLabel)) (void)w->hide();
    return;
  }
  // A session read again (the pages' sign-in check) that the app already holds changes nothing.
  if (change == state::SessionChange::found && flag && flag->signed_in()) return;
  if (flag) flag->set(true);
  if (st) begin_presence(st);
  if (change == state::SessionChange::signed_in) return show_widget(app);
  if (st)
    if (auto config = state::load_persisted_config(st->data_dir); config && config->widget_visible)
      show_widget(app);
}

void hide_window(shell::AppHandle& app, const std::string& label) {
  if (auto w = app.get_window(label)) (void)w->hide();
  if (label.empty())
    if (auto tray = window(app, kTrayLabel)) (void)tray->hide();
  if (label == kWidgetLabel) save_widget_visibility(app, false);
}

void toggle_widget(shell::AppHandle& app) {
  if (auto w = window(app, kWidgetLabel)) {
    auto visible = w->is_visible();
    if (visible && *visible) {
      (void)w->hide();
      save_widget_visibility(app, false);
      return;
    }
  }
  if (!has_session(app)) {
    log::info(log::kCommands, "toggle_widget: ignored \u2014 not signed in");
    return;
  }
  show_or_create_widget(app);
  save_widget_visibility(app, true);
}

void set_tray_detached(shell::AppHandle& app, bool detached) {
  if (auto flag = app.try_state<state::TrayDetached>()) flag->set(detached);
  if (auto tray = window(app, kTrayLabel)) {
    (void)tray->set_always_on_top(detached);
    if (!detached) (void)tray->hide();
  }
  if (auto st = app.try_state<state::AppState>())
    if (auto r = state::persist_tray_detached(*st, detached); !r)
      log::warn(log::kCommands, "persist tray detached", {{"e", r.error().text()}});
}

bool is_tray_detached(shell::AppHandle& app) {
  auto flag = app.try_state<state::TrayDetached>();
  return flag && flag->get();
}

Result<void> open_url(shell::AppHandle& app, const std::string& url) {
  TRY_LET(link, checked_link(url));
  return app.open_url(link);
}

void open_dashboard(shell::AppHandle& app, const std::optional<std::string>& path) {
  auto st = app.try_state<state::AppState>();
  const std::string base = st ? state::api_base(*st) : state::api_base_url();
  const std::string url = dashboard_url(base, path ? std::optional<std::string_view>(*path) : std::nullopt);
  // Only pages of the product's own web application: a path can never send the browser
  // elsewhere.
  const auto base_origin = web_origin(base);
  if (!base_origin || web_origin(url) != base_origin) {
    log::warn(log::kCommands, "open_dashboard: refused a URL outside the API origin", {{"url", url}});
    return;
  }
  (void)app.open_url(url);
}

void notify_update_ready(shell::AppHandle& app, const std::string& title, const std::string& body) {
  app.notify(title, body, [](Result<void> r) {
    if (!r) log::warn(log::kCommands, "update-ready notification failed", {{"e", r.error().text()}});
  });
}

Result<void> set_tray_locale(shell::AppHandle& app, const std::string& locale) {
  if (auto st = app.try_state<state::AppState>())
    if (auto r = state::persist_locale(*st, locale); !r) return r;
  TRY_LET(menu, build_tray_menu(app, locale));
  auto tray = app.tray_by_id(std::string(kTrayId));
  if (!tray) return {};
  return tray->set_menu(std::move(menu));
}

}  // namespace qm::app
