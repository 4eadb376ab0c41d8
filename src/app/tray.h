#pragma once
// The tray icon: its menu, its tooltip, its menu and icon handlers, the panel placement and the quit
// path.
#include <array>
#include <optional>
#include <string>

#include "common/error.h"
#include "shell/shell.h"

namespace qm::app {

// Hosts keep their settings for an item by its id (Plasma: shown, hidden), so it is the product's
// own name; the locale command finds the icon by it too.
inline constexpr std::string_view kTrayId = "app.quillmarsh.agent";
// The icon's title, which hosts show and read aloud.
inline constexpr std::string_view kTrayTitle = "Quillmarsh";

// Six items and three separators, Portuguese for exactly "pt-BR", English otherwise.
Result<shell::Menu> build_tray_menu(shell::AppHandle& app, const std::optional<std::string>& locale);

// The menu's handler; unknown ids are ignored.
void on_tray_menu_event(shell::AppHandle& app, const std::string& id);
// The icon's handler: the release of the left button shows (placed unless pinned) or hides the
// tray panel.
void on_tray_icon_event(shell::AppHandle& app, const shell::TrayIconEvent& event);
// Moves the panel next to the icon; every failure is absorbed.
void position_tray_panel(shell::Window& panel, const shell::IconRect& icon);

// The tooltip's line: the member's state as the panel shows it, in the stored locale.
std::string tray_status(shell::AppHandle& app);
// Puts the member's state, when it changed, on the tray icon. Main thread.
void refresh_tray_status(shell::AppHandle& app);

// The desktop entry's actions (packaging/app.quillmarsh.agent.desktop), which a later start hands to
// the running agent: where no tray host shows the icon, the member reaches the menu's commands so.
inline constexpr std::array<std::string_view, 5> kDesktopActions{"show-panel", "toggle-widget",
                                                                 "check-updates", "sign-out", "quit"};
bool is_desktop_action(std::string_view action);
// Carries out an action as its menu entry would ("show-panel" as a later start does); Quit asks
// first while a task is tracked. Unknown actions are ignored. Main thread.
void run_desktop_action(shell::AppHandle& app, std::string_view action);

// Gives a newly built tray panel its pinned state.
void prepare_tray_panel(shell::AppHandle& app, const std::shared_ptr<shell::Window>& panel);
// Shows the tray panel next to the pointer (where it was when pinned, or when the pointer cannot be
// read) and focuses it; a panel that has gone is built again first.
void show_tray_panel(shell::AppHandle& app);

// Sets QuitRequested, runs the final offline step to completion on the calling thread (never the
// event loop's: it has no time limit), then asks the shell to exit 0. Does nothing when a quit
// is already under way.
void quit_app(shell::AppHandle& app);

}  // namespace qm::app
