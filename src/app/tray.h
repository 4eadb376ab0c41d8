#pragma once
// The tray icon "main": its menu, its menu and icon handlers, the panel placement and the quit
// path.
#include <optional>
#include <string>

#include "common/error.h"
#include "shell/shell.h"

namespace qm::app {

inline constexpr std::string_view kTrayId = "main";

// Six items and three separators, Portuguese for exactly "pt-BR", English otherwise.
Result<shell::Menu> build_tray_menu(shell::AppHandle& app, const std::optional<std::string>& locale);

// The menu's handler; unknown ids are ignored.
void on_tray_menu_event(shell::AppHandle& app, const std::string& id);
// The icon's handler: the release of the left button shows (placed unless pinned) or hides the
// tray panel.
void on_tray_icon_event(shell::AppHandle& app, const shell::TrayIconEvent& event);
// Moves the panel next to the icon; every failure is absorbed.
void position_tray_panel(shell::Window& panel, const shell::IconRect& icon);

// Gives a newly built tray panel its pinned state.
void prepare_tray_panel(shell::AppHandle& app, const std::shared_ptr<shell::Window>& panel);
// Shows the tray panel where it was and focuses it; a panel that has gone is built again first.
void show_tray_panel(shell::AppHandle& app);

// Sets QuitRequested, runs the final offline step to completion on the calling thread (never the
// event loop's: it has no time limit), then asks the shell to exit 0. Does nothing when a quit
// is already under way.
void quit_app(shell::AppHandle& app);

}  // namespace qm::app
