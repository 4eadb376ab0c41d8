#pragma once
// The desktop web-view shell as the core sees it: windows, pages, tray, dialogs, notifications,
// the opener, the invoke bridge with its permission check, and the run loop. Platform-free: the
// GTK backend (shell/gtk) and the display-less test backend (shell/fake) implement it.
//
// Threads: the backend's main thread runs the set-up hook, every handler, every synchronous
// command and the run-event callback. Window, tray and dialog calls belong on the main thread;
// from another thread use `run_on_main`. `emit`, `run_on_main`, the state registry, `exit`,
// `restart` and resolvers are safe from any thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace qm::shell {

// Exit code of a restart request; such a request cannot be refused.
inline constexpr int kRestartExitCode = 2147483647;

// The app's own page scheme: pages are served as qm://localhost/<route>.
inline constexpr const char* kAppScheme = "qm";
inline constexpr const char* kAppOrigin = "qm://localhost";

class AppHandle;

// ---- geometry -----------------------------------------------------------------------------

struct PhysicalPosition {
  int32_t x = 0;
  int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};
struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};
struct PhysicalRect {
  PhysicalPosition position;
  PhysicalSize size;
  bool contains(double x, double y) const {
    return x >= position.x && y >= position.y && x < position.x + static_cast<double>(size.width) &&
           y < position.y + static_cast<double>(size.height);
  }
  friend bool operator==(const PhysicalRect&, const PhysicalRect&) = default;
};
struct Monitor {
  std::string name;
  PhysicalPosition position;  // full bounds, not the work area
  PhysicalSize size;
  double scale_factor = 1.0;
  // What panels leave of it (their struts taken off); none where the desktop does not say.
  std::optional<PhysicalRect> work_area;
};

// ---- windows ------------------------------------------------------------------------------

// A window definition; sizes and positions in logical pixels.
struct WindowConfig {
  std::string label;
  std::string url = "/";  // a route inside the app's own pages
  std::string title;
  double width = 800.0;
  double height = 600.0;
  std::optional<double> x, y;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool visible = true;
  bool focus = true;  // take focus when first shown
  bool decorations = true;
  bool transparent = false;
  bool resizable = true;
  bool skip_taskbar = false;
  bool always_on_top = false;
  bool shadow = true;
  bool center = false;
  bool zoom_hotkeys_enabled = false;
};

// A window. The public operations hold the rules every backend shares: an operation on a window
// that is gone fails, and a new size stays within the configured bounds, which are logical pixels.
// A backend writes only each operation's platform step (the protected `*_impl` functions) and
// says where a step may run.
class Window {
 public:
  virtual ~Window() = default;
  const std::string& label() const { return config_.label; }
  const WindowConfig& config() const { return config_; }

  Result<void> show();
  Result<void> hide();
  // With the token a tray host or launcher handed over for this window, when there is one, so
  // that the window manager lets the window take the focus.
  Result<void> set_focus(const std::string& activation_token = {});
  Result<void> close();
  Result<bool> is_visible();
  Result<void> set_always_on_top(bool on);

  Result<PhysicalPosition> outer_position();
  Result<void> set_position(PhysicalPosition position);
  Result<PhysicalSize> outer_size();
  Result<PhysicalSize> inner_size();
  Result<void> set_size(PhysicalSize size);  // inner size
  // Physical pixels per logical pixel. Logical pixels are the pages' CSS pixels: where the
  // desktop scales text up, the web view zooms its pages by as much, and so does this factor.
  Result<double> scale_factor();
  // Where the pointer is on the screen, as the display server has it.
  Result<PhysicalPosition> cursor_position();

  Result<std::optional<Monitor>> current_monitor();
  Result<std::vector<Monitor>> available_monitors();

  // Starts a window-manager move of the window (the page's drag region).
  Result<void> start_dragging();

  // Called on the main thread with true when the window gains focus, false when it loses it.
  // One handler per window; a later call replaces it.
  void on_focus_changed(std::function<void(bool focused)> handler) { focus_handler_ = std::move(handler); }

  // Called on the main thread when the system, not the app, took the window away: the window
  // manager's close (the window is then hidden) or its native window destroyed by another client
  // (the window is then gone). One handler per window; a later call replaces it.
  void on_system_close(std::function<void()> handler) { system_close_handler_ = std::move(handler); }

  // Called on the main thread when the window has taken a new size on the screen, with its new
  // outer size. One handler per window; a later call replaces it.
  void on_resized(std::function<void(PhysicalSize outer)> handler) { resize_handler_ = std::move(handler); }

 protected:
  explicit Window(WindowConfig config) : config_(std::move(config)) {}

  // True once the native window is gone, closed by the app or destroyed under it.
  virtual bool gone() const = 0;
  // Runs a change of the window; `change` checks that the window is still there, then takes the
  // platform step. By default it runs now. A backend whose windows belong to one thread may post
  // it there from another; the caller then learns nothing of how it went.
  virtual Result<void> run_change(const char* op, std::function<Result<void>()> change);
  // Refuses a query that cannot be answered from the calling thread; by default none is refused.
  virtual Result<void> may_query(const char* op) const;

  // The platform steps, taken only while the window is there.
  virtual void show_impl() = 0;
  virtual void hide_impl() = 0;
  virtual void set_focus_impl(const std::string& activation_token) = 0;
  virtual void close_impl() = 0;
  virtual void set_always_on_top_impl(bool on) = 0;
  virtual void set_position_impl(PhysicalPosition position) = 0;
  // The new inner size in logical pixels, already within the bounds.
  virtual void set_size_impl(double width, double height) = 0;
  virtual void start_dragging_impl() = 0;
  virtual bool is_visible_impl() = 0;
  virtual PhysicalPosition outer_position_impl() = 0;
  virtual PhysicalSize outer_size_impl() = 0;
  virtual PhysicalSize inner_size_impl() = 0;
  virtual double scale_factor_impl() = 0;
  virtual Result<PhysicalPosition> cursor_position_impl() = 0;
  virtual std::optional<Monitor> current_monitor_impl() = 0;
  virtual std::vector<Monitor> available_monitors_impl() = 0;

  // Tell the app's handlers, if set. A handler may replace itself, so each runs from a copy.
  void focus_changed(bool focused);
  void system_closed();
  void resized(PhysicalSize outer);

 private:
  Result<void> guard(const char* op) const;
  Result<void> change(const char* op, std::function<void()> step);
  template <class T, class Step>
  Result<T> query(const char* op, Step step);

  WindowConfig config_;
  std::function<void(bool)> focus_handler_;
  std::function<void()> system_close_handler_;
  std::function<void(PhysicalSize)> resize_handler_;
};

// ---- menus and the tray -------------------------------------------------------------------

struct MenuItem {
  std::string id;  // empty for a separator
  std::string text;
  bool separator = false;
  bool enabled = true;
};

class Menu {
 public:
  // Fails on an empty or duplicate id.
  Result<void> append_item(std::string id, std::string text);
  void append_separator();
  const std::vector<MenuItem>& items() const { return items_; }

 private:
  std::vector<MenuItem> items_;
};

enum class TrayEventKind { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

// The icon's rectangle, in physical pixels or in logical pixels.
struct IconRect {
  bool logical = false;
  double x = 0, y = 0, width = 0, height = 0;
};

struct TrayIconEvent {
  TrayEventKind kind = TrayEventKind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
  double x = 0, y = 0;  // cursor, physical pixels
  IconRect rect;        // where the host knows no rectangle: zero size at the cursor
  // The token the host handed over for the window this click brings up (xdg-activation, the
  // startup id on X11); empty when it gave none.
  std::string activation_token;
};

struct TrayConfig {
  std::string id;
  std::vector<uint8_t> icon_png;  // PNG bytes (RGBA)
  Menu menu;
  bool show_menu_on_left_click = false;
  // What hosts name the icon by (and read aloud), and the line under it in the tooltip.
  std::string title;
  std::string tooltip;
  std::function<void(AppHandle& app, const std::string& item_id)> on_menu_event;
  std::function<void(AppHandle& app, const TrayIconEvent& event)> on_icon_event;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual const std::string& id() const = 0;
  virtual Result<void> set_menu(Menu menu) = 0;
  // Replaces the tooltip's line and tells the hosts.
  virtual Result<void> set_tooltip(std::string text) = 0;
};

// ---- dialogs ------------------------------------------------------------------------------

enum class DialogKind { Info, Warning, Error };

struct MessageDialog {
  std::string title;
  std::string message;
  DialogKind kind = DialogKind::Info;
  std::string ok_label = "OK";
  std::string cancel_label;  // empty: an OK button only
};

// ---- invocations --------------------------------------------------------------------------

// Answers an invocation once; later answers are ignored. Copyable and thread-safe.
class Resolver {
 public:
  using Sink = std::function<void(bool ok, std::string json_text)>;
  Resolver() = default;
  explicit Resolver(Sink sink);

  void resolve(std::string json_text) const { answer(true, std::move(json_text)); }
  void reject(std::string json_text) const { answer(false, std::move(json_text)); }
  // Rejects with `text` written as a JSON string.
  void reject_text(const std::string& text) const;
  bool answered() const;

 private:
  struct State;
  void answer(bool ok, std::string json_text) const;
  std::shared_ptr<State> state_;
};

struct Invocation {
  std::string cmd;
  std::variant<nlohmann::json, std::vector<uint8_t>> payload;
  std::string window_label;  // known natively, never taken from the page
  bool local = false;        // the page is one of the app's own pages
  Resolver resolver;
};

// No command reads anything near this much: a larger message is refused, so a page cannot make the
// agent store, send or echo back megabytes it was handed.
inline constexpr std::size_t kMaxMessageBytes = 1024 * 1024;
// The refusal, the same whichever layer makes it; it names neither the command nor what it held.
std::string oversized_message_text();

// Returns false when the command is not its own: the shell rejects with "Command {cmd} not found".
using InvokeHandler = std::function<bool(AppHandle& app, Invocation& invocation)>;

// ---- permissions --------------------------------------------------------------------------

struct CommandGrant {
  bool local = true;  // false: remote pages matching `remote_url` (glob)
  std::string remote_url;
  std::vector<std::string> windows;   // glob patterns on the window label
  std::vector<std::string> webviews;  // glob patterns on the web-view label
};

// Which "plugin:<name>|<cmd>" commands a page may invoke, and from which windows.
struct PermissionTable {
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  bool check_own_commands = false;
};

struct CallerInfo {
  std::string window_label;
  std::string webview_label;  // the same as the window's on this platform
  bool local = false;
  std::string url;  // the page's URL, for remote grants
};

// Ok when the command may run; otherwise the text "Command {cmd} not allowed by ACL".
Result<void> check_permission(const PermissionTable& table, const std::string& cmd, const CallerInfo& caller);
// Glob match with '*' (any run) and '?' (one byte); everything else literal.
bool glob_match(std::string_view pattern, std::string_view text);

// ---- plugins, builder, run ----------------------------------------------------------------

struct Plugin {
  std::string name;
  std::string page_script;  // injected into every page before the page's own scripts
  // Handles "plugin:<name>|<command>"; false = not handled ("Command ... not found").
  std::function<bool(AppHandle& app, const std::string& command, Invocation& invocation)> on_command;
  std::function<Result<void>(AppHandle& app)> setup;  // runs once before the app's set-up hook
};

// Answers "restart" (and "exit" with {"code":N}) when the permission table lets a page. URLs,
// dialogs and notifications need no plugin: the native side calls AppHandle for them.
Plugin process_plugin();

class RunEvent {
 public:
  enum class Kind { Ready, ExitRequested, Exit };
  RunEvent(Kind kind, std::optional<int> code) : kind_(kind), code_(code) {}

  Kind kind() const { return kind_; }
  const std::optional<int>& code() const { return code_; }
  // Refuses an exit request (no effect on other events or on the restart code).
  void prevent_exit() { prevented_ = true; }
  bool exit_prevented() const {
    return prevented_ && kind_ == Kind::ExitRequested && code_ != kRestartExitCode;
  }

 private:
  Kind kind_;
  std::optional<int> code_;
  bool prevented_ = false;
};

// One embedded page file: its MIME type and its bytes, Brotli-compressed; neither owned.
struct Asset {
  std::string_view mime;
  std::span<const uint8_t> brotli;
};
// Embedded page files by path ("/index.html", "/assets/app.js").
using Assets = std::map<std::string, Asset, std::less<>>;

struct AppConfig {
  std::string identifier;  // names the data folder
  std::string product_name;
  std::string version;
  std::vector<WindowConfig> windows;  // created at start, before the set-up hook
  std::string csp;                    // content-security policy of every served page
  PermissionTable permissions;
  std::map<std::string, nlohmann::json> plugin_settings;
  std::span<const uint8_t> window_icon_png;  // default icon of every window; empty: none
};

struct AppContext {
  AppConfig config;
  Assets assets;
};

struct Builder {
  std::vector<Plugin> plugins;
  std::function<Result<void>(AppHandle& app)> setup;  // an error stops the program
  InvokeHandler invoke_handler;
  std::function<void(AppHandle& app, RunEvent& event)> on_run_event;
  // What a restart starts, with the same arguments: an open descriptor of the program, checked by
  // the caller and run as it is (its path is never looked up again); none or unset: this same
  // executable.
  std::function<std::optional<int>()> restart_executable;
};

// ---- the application handle ---------------------------------------------------------------

// The per-user data folder of the application named `identifier` ($XDG_DATA_HOME or
// ~/.local/share, joined with it).
Result<std::filesystem::path> user_data_dir(std::string_view identifier);

class AppHandle : public std::enable_shared_from_this<AppHandle> {
 public:
  virtual ~AppHandle() = default;

  virtual const AppConfig& config() const = 0;

  virtual std::shared_ptr<Window> get_window(const std::string& label) = 0;
  // Fails on an empty label or one that a window has already.
  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config);

  // Sends an event to every page; `json_text` is the payload, already serialized.
  virtual void emit(const std::string& event, const std::string& json_text) = 0;

  // Posts `fn` to the main thread; never waits.
  virtual void run_on_main(std::function<void()> fn) = 0;

  // Requests the end of the program with `code` (through the exit-request run event).
  virtual void exit(int code) = 0;
  // Requests a restart: exit code kRestartExitCode, not refusable; the program starts again.
  void restart() { exit(kRestartExitCode); }

  // user_data_dir of the configured identifier.
  virtual Result<std::filesystem::path> app_data_dir() const;

  // Fails on an empty id or one that a tray icon has already.
  Result<std::shared_ptr<TrayIcon>> create_tray(TrayConfig config);
  virtual std::shared_ptr<TrayIcon> tray_by_id(const std::string& id) = 0;

  // Shows a non-blocking dialog; `on_answer(true)` for the OK button, false for cancel or close.
  // The answer arrives on the main thread.
  virtual void message_dialog(MessageDialog dialog, std::function<void(bool ok)> on_answer) = 0;
  // Shows a desktop notification without waiting for the notification server, which may be slow or
  // never answer; `done`, when given, learns the outcome later on the main thread.
  using NotifyDone = std::function<void(Result<void> outcome)>;
  virtual void notify(const std::string& title, const std::string& body, NotifyDone done = {}) = 0;
  // Opens a URL with the system's default handler.
  virtual Result<void> open_url(const std::string& url) = 0;

  // State registry, one instance per type. `manage` keeps an existing instance and returns
  // the registered one.
  template <class T>
  std::shared_ptr<T> manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    auto [it, inserted] = state_.try_emplace(std::type_index(typeid(T)), std::move(value));
    return std::static_pointer_cast<T>(it->second);
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 protected:
  // Refuses to make a window or a tray icon from the calling thread; by default none is refused.
  virtual Result<void> may_create(const char* op) const;
  // The platform steps, taken once the label or id is known to be new.
  virtual Result<std::shared_ptr<Window>> create_window_impl(const WindowConfig& config) = 0;
  virtual Result<std::shared_ptr<TrayIcon>> create_tray_impl(TrayConfig config) = 0;

 private:
  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
};

}  // namespace qm::shell
