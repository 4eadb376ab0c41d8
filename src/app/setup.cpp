#include <optional>
#include <string>

#include "app/app.h"
#include "app/commands.h"
#include "app/context.h"
#include "app/tray.h"
#include "auth/session.h"
#include "common/runtime.h"
#include "platform/probes/probes.h"
#include "presence/presence.h"
#include "shell/embedded_assets.h"
#include "state/app_state.h"
#include "state/persisted_config.h"

namespace qm::app {
namespace {

// Whether a stored session exists is the keyring's to say, and the keyring may take its time
// (a first D-Bus activation, an unlock prompt): asked on a worker, answered on the main thread.
// A session found then is handled like one found later (see session_changed); none shows the
// tray panel, as at a first start.
asio::awaitable<void> read_stored_session(std::shared_ptr<state::AppState> st,
                                          std::weak_ptr<shell::AppHandle> weak_app) {
  auto found = co_await auth::is_signed_in(st);
  if (found && *found) co_return;  // is_signed_in told the app
  if (auto a = weak_app.lock())
    a->run_on_main([weak_app] {
      if (auto b = weak_app.lock()) session_absent(*b);
    });
}

}  // namespace

Result<void> setup_app(shell::AppHandle& app, const state::AppStateDeps& deps) {
  auto handle = app.shared_from_this();
  TRY_LET(dir, state::prepare_data_folder(app.app_data_dir()));
  state::AppStateDeps with_probes = deps;
  if (!with_probes.probes) with_probes.probes = platform::make_desktop_probes();
  TRY_LET(st, state::AppState::create(std::move(dir), std::move(with_probes)));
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
  st->emit_to_pages = [weak_app](const std::string& name, const std::string& payload) {
    if (auto a = weak_app.lock()) a->emit(name, payload);
  };

  app.manage(st);
  app.manage(std::make_shared<state::TrayDetached>(tray_detached));
  app.manage(std::make_shared<state::QuitRequested>(false));
  auto session = std::make_shared<state::SessionFlag>();
  app.manage(session);

  presence::start_heartbeat(st);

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

  if (auto panel = app.get_window(std::string(kTrayLabel))) prepare_tray_panel(app, panel);

  // Without a team nobody is signed in, whatever the keyring holds: no need to ask it.
  if (st->presence.lock()->team_id)
    st->runtime->spawn(read_stored_session(st, weak_app));
  else
    session_absent(app);

  return {};
}

}  // namespace qm::app
