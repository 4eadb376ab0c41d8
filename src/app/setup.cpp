#include <optional>
#include <string>

#include "app/app.h"
#include "app/commands.h"
#include "app/context.h"
#include "app/tray.h"
#include "auth/session.h"
#include "common/runtime.h"
#include "presence/presence.h"
#include "shell/embedded_assets.h"
#include "state/app_state.h"
#include "state/persisted_config.h"

namespace qm::app {

Result<void> setup_app(shell::AppHandle& app, const state::AppStateDeps& deps) {
  auto handle = app.shared_from_this();
  TRY_LET(st, state::AppState::create(handle, deps));
  auth::renew_refused_tokens(st);

  bool tray_detached = false;
  if (auto config = state::load_persisted_config(st->data_dir)) tray_detached = config->tray_detached;

  // Sign-ins and sign-outs finish on worker threads; the widget is a window, so the change runs
  // on the main thread.
  std::weak_ptr<shell::AppHandle> weak_app = handle;
  st->session_changed = [weak_app](state::SessionChange change) {
    if (auto a = weak_app.lock())
      a->run_on_main([weak_app, change] {
        if (auto b = weak_app.lock()) {
          session_changed(*b, change);
          refresh_tray_status(*b);
        }
      });
  };

  app.manage(st);
  app.manage(std::make_shared<state::TrayDetached>(tray_detached));
  app.manage(std::make_shared<state::QuitRequested>(false));

  presence::start_heartbeat(st);

  if (has_session(app)) {
    const bool online = st->presence.lock()->online;
    st->runtime->spawn(presence::startup_presence_task(st, online));
  }

  std::optional<std::string> locale;
  if (auto config = state::load_persisted_config(st->data_dir)) locale = config->locale;
  TRY_LET(menu, build_tray_menu(app, locale));

  shell::TrayConfig tray;
  tray.id = std::string(kTrayId);
  const auto png = shell::tray_icon_png();
  tray.icon_png.assign(png.begin(), png.end());
  tray.menu = std::move(menu);
  tray.show_menu_on_left_click = false;
  tray.title = std::string(kTrayTitle);
  tray.tooltip = tray_status(app);
  tray.on_menu_event = [](shell::AppHandle& a, const std::string& id) { on_tray_menu_event(a, id); };
  tray.on_icon_event = [](shell::AppHandle& a, const shell::TrayIconEvent& e) { on_tray_icon_event(a, e); };
  TRY(app.create_tray(std::move(tray)));

  const bool signed_in = has_session(app);

  if (auto panel = app.get_window(std::string(kTrayLabel))) {
    prepare_tray_panel(app, panel);
    if (!signed_in) {
      (void)panel->show();
      (void)panel->set_focus();
    }
  }

  if (signed_in)
    if (auto config = state::load_persisted_config(st->data_dir); config && config->widget_visible)
      show_widget(app);

  return {};
}

}  // namespace qm::app
