#pragma once
// The window, link and notification commands of the pages, and the helpers the tray, the
// set-up step and the sign-in flows share. All run on the main thread; none fails towards the
// member unless its result says so. Window failures are dropped.
#include <optional>
#include <string>

#include "common/error.h"
#include "shell/shell.h"

namespace qm::state {
enum class SessionChange;
}

namespace qm::app {

// A member is signed in, as the app last learnt it (false until the start-up read answered).
// Never asks the keyring.
bool has_session(shell::AppHandle& app);
// The start-up read found no session (or could not read it): the tray panel shows, unless a
// sign-in came first.
void session_absent(shell::AppHandle& app);

// The compact widget: built when missing, shown and focused when present; then
// `widget_visible` true is stored.
void show_widget(shell::AppHandle& app);
// A session that begins (signed in, or found at start or later) runs the start-up presence step at
// once; a sign-in shows the widget, a found session shows it when `widget_visible` is stored. A
// sign-out hides it and leaves its stored visibility alone, since the sign-out removed the
// settings it lives in.
void session_changed(shell::AppHandle& app, state::SessionChange change);
void create_widget_window(shell::AppHandle& app);
// Stores `widget_visible` (when AppState is registered); a failure is logged.
void save_widget_visibility(shell::AppHandle& app, bool visible);

void hide_window(shell::AppHandle& app, const std::string& label);
void toggle_widget(shell::AppHandle& app);
void set_tray_detached(shell::AppHandle& app, bool detached);
bool is_tray_detached(shell::AppHandle& app);

// Checks the link (see checked_link) and hands the trimmed text to the opener as one argument.
Result<void> open_url(shell::AppHandle& app, const std::string& url);
// Opens the product's web dashboard under the API base; only URLs on the API base's origin
// are opened. Never fails.
void open_dashboard(shell::AppHandle& app, const std::optional<std::string>& path);
void notify_update_ready(shell::AppHandle& app, const std::string& title, const std::string& body);
// Stores the locale, rebuilds the tray menu for it and puts it on the tray icon "main".
Result<void> set_tray_locale(shell::AppHandle& app, const std::string& locale);

}  // namespace qm::app
