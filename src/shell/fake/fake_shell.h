#pragma once
// The shell without a display, for tests and the IPC driver: windows live in memory, and every
// window operation, event, dialog, notification, URL opened and exit becomes one JSON line:
//   {"window":LABEL,"op":OP}   OP: create, show, hide, focus, focus:TOKEN (with an activation
//                                  token), blur, close, always_on_top:true|false,
//                                  position:X,Y, size:W,H, start_dragging,
//                                  system_close
//   {"event":NAME,"payload":VALUE}
//   {"open":URL}
//   {"notify":{"title":T,"body":B}}
//   {"dialog":{"title":T,"message":M}}   answered later by answer_dialog()
//   {"exit":CODE}
// The "main thread" is the thread that calls run() or run_pending().
#include <condition_variable>
#include <deque>
#include <thread>

#include "shell/detail/router.h"
#include "shell/shell.h"

namespace qm::shell::fake {

class FakeApp;

class FakeWindow final : public Window {
 public:
  FakeWindow(std::weak_ptr<FakeApp> app, WindowConfig config);

  // Test controls and inspection.
  bool visible() const { return visible_; }
  bool focused() const { return focused_; }
  bool always_on_top() const { return always_on_top_; }
  bool closed() const { return closed_; }
  // The window manager takes focus away (e.g. a click elsewhere).
  void blur();
  // The window manager closes the window: the shell hides it and tells the app.
  void system_close();
  // Makes every later operation fail with `text` (empty: succeed again).
  void fail_operations(std::string text) { fail_text_ = std::move(text); }

 private:
  friend class FakeApp;
  bool gone() const override { return closed_; }
  Result<void> run_change(const char* op, std::function<Result<void>()> change) override;
  Result<void> may_query(const char* op) const override;
  void show_impl() override;
  void hide_impl() override;
  void set_focus_impl(const std::string& activation_token) override;
  void close_impl() override;
  void set_always_on_top_impl(bool on) override;
  void set_position_impl(PhysicalPosition position) override;
  void set_size_impl(double width, double height) override;
  void start_dragging_impl() override;
  bool is_visible_impl() override { return visible_; }
  PhysicalPosition outer_position_impl() override { return position_; }
  PhysicalSize outer_size_impl() override { return size_; }
  PhysicalSize inner_size_impl() override { return size_; }
  double scale_factor_impl() override;
  Result<PhysicalPosition> cursor_position_impl() override;
  std::optional<Monitor> current_monitor_impl() override;
  std::vector<Monitor> available_monitors_impl() override;

  void record(const std::string& op) const;
  void set_focused(bool focused);

  std::weak_ptr<FakeApp> app_;
  bool visible_ = false, focused_ = false, always_on_top_ = false, closed_ = false;
  PhysicalPosition position_;
  PhysicalSize size_;
  std::string fail_text_;
};

class FakeTray final : public TrayIcon {
 public:
  explicit FakeTray(TrayConfig config) : config_(std::move(config)) {}
  const std::string& id() const override { return config_.id; }
  Result<void> set_menu(Menu menu) override;
  Result<void> set_tooltip(std::string text) override;
  const TrayConfig& config() const { return config_; }

 private:
  TrayConfig config_;
};

class FakeApp final : public AppHandle {
 public:
  static std::shared_ptr<FakeApp> create(Builder builder = {}, AppContext context = {});

  // Every record line is kept and handed to the hook (called on the recording thread).
  void on_record(std::function<void(const std::string& json_line)> hook);
  std::vector<std::string> records() const;
  void clear_records();

  // Creates the configured windows, runs the plugins' set-up, the set-up hook, then the ready
  // event. A set-up error comes back as "Failed to setup app: " + its text.
  Result<void> start();

  // As if the page in `invocation.window_label` invoked a command (ACL, plugins, handler).
  void invoke(Invocation invocation);
  // Convenience: invokes from a local page; the answer goes to `sink` (ok, json_text).
  void invoke(const std::string& window_label, const std::string& cmd, nlohmann::json args,
              Resolver::Sink sink);

  // Tray input: a chosen menu item, an icon event. False when there is no such tray.
  bool click_menu(const std::string& tray_id, const std::string& item_id);
  bool tray_event(const std::string& tray_id, const TrayIconEvent& event);
  // Answers the oldest open dialog; false when none is open.
  bool answer_dialog(bool ok);
  size_t open_dialogs() const;

  // The loop ends without an exit request (e.g. a signal): the exit event, then {"exit":0}.
  void end_loop();
  // The last window closed: an exit request without a code.
  void request_exit();
  std::optional<int> exit_code() const;

  // Runs queued main-thread tasks on the calling thread; returns how many ran.
  size_t run_pending();
  // Runs queued tasks until the program exits; returns the exit code.
  int run();

  // Failure injection for the opener and notifications (empty: succeed).
  void fail_open_url(std::string text) { open_fail_ = std::move(text); }
  void fail_notify(std::string text) { notify_fail_ = std::move(text); }
  // One monitor, or none.
  void set_monitor(std::optional<Monitor> monitor);
  // Several: a window is on the one that holds its position, else on the first.
  void set_monitors(std::vector<Monitor> monitors) { monitors_ = std::move(monitors); }
  void set_scale_factor(double scale) { scale_ = scale; }
  // Where the pointer is; none (the default): reading it fails, as on a display that hides it.
  void set_pointer(std::optional<PhysicalPosition> at) { pointer_ = at; }
  const std::optional<PhysicalPosition>& pointer() const { return pointer_; }
  void set_data_dir(std::filesystem::path dir) { data_dir_ = std::move(dir); }
  std::shared_ptr<FakeWindow> fake_window(const std::string& label);

  // AppHandle
  const AppConfig& config() const override { return context_.config; }
  std::shared_ptr<Window> get_window(const std::string& label) override;
  void emit(const std::string& event, const std::string& json_text) override;
  void run_on_main(std::function<void()> fn) override;
  void exit(int code) override;
  Result<std::filesystem::path> app_data_dir() const override;
  std::shared_ptr<TrayIcon> tray_by_id(const std::string& id) override;
  void message_dialog(MessageDialog dialog, std::function<void(bool ok)> on_answer) override;
  void notify(const std::string& title, const std::string& body, NotifyDone done = {}) override;
  Result<void> open_url(const std::string& url) override;

  // Internal: one record line (also used by the fake windows).
  void record(std::string json_line);
  const std::vector<Monitor>& monitors() const { return monitors_; }
  double scale() const { return scale_; }
  void window_focused(FakeWindow* window);
  void window_closed(const std::string& label);

  FakeApp(Builder builder, AppContext context);

 private:
  Result<std::shared_ptr<Window>> create_window_impl(const WindowConfig& config) override;
  Result<std::shared_ptr<TrayIcon>> create_tray_impl(TrayConfig config) override;
  void handle_exit_request(std::optional<int> code);
  void finish(int code);

  Builder builder_;
  AppContext context_;
  detail::Router router_;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
  std::map<std::string, std::shared_ptr<FakeTray>> trays_;
  std::deque<std::pair<MessageDialog, std::function<void(bool)>>> dialogs_;

  mutable std::mutex mutex_;  // records, tasks, exit code
  std::condition_variable tasks_cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::string> records_;
  std::function<void(const std::string&)> hook_;
  std::optional<int> exit_code_;

  std::string open_fail_, notify_fail_;
  std::vector<Monitor> monitors_{Monitor{"fake-0", {0, 0}, {1920, 1080}, 1.0}};
  double scale_ = 1.0;
  std::optional<PhysicalPosition> pointer_;
  std::optional<std::filesystem::path> data_dir_;
};

}  // namespace qm::shell::fake
