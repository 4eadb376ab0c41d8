#pragma once
// Types shared by the GTK backend's files.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <thread>

#include "shell/detail/router.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/shell.h"

namespace qm::shell::gtk {

class GtkApp;

class GtkShellWindow final : public Window, public std::enable_shared_from_this<GtkShellWindow> {
 public:
  GtkShellWindow(std::weak_ptr<GtkApp> app, WindowConfig config);
  ~GtkShellWindow() override;
  // Builds the GTK window; its page comes with attach_view.
  void build();
  // Adds the web view (in the web process of `related` when given) and loads the page once the
  // loop is idle.
  void attach_view(WebKitWebContext* context, WebKitWebView* related, const std::vector<Plugin>& plugins,
                   bool automation);

  void evaluate(const std::string& script);
  bool destroyed() const { return window_ == nullptr; }
  WebKitWebView* web_view() const { return view_; }

 private:
  bool gone() const override { return destroyed(); }
  // Changes run on the main thread: now when called there, posted from any other thread.
  Result<void> run_change(const char* op, std::function<Result<void>()> change) override;
  // Queries are answered on the main thread only.
  Result<void> may_query(const char* op) const override;
  void show_impl() override;
  void hide_impl() override;
  void set_focus_impl(const std::string& activation_token) override;
  void close_impl() override;
  void set_always_on_top_impl(bool on) override;
  void set_position_impl(PhysicalPosition position) override;
  void set_size_impl(double width, double height) override;
  void start_dragging_impl() override;
  bool is_visible_impl() override;
  PhysicalPosition outer_position_impl() override;
  PhysicalSize outer_size_impl() override;
  PhysicalSize inner_size_impl() override;
  double scale_factor_impl() override;
  Result<PhysicalPosition> cursor_position_impl() override;
  std::optional<Monitor> current_monitor_impl() override;
  std::vector<Monitor> available_monitors_impl() override;

  int scale() const;
  // The web view's zoom of its pages: the desktop's text scale (its font resolution over 96 DPI).
  double zoom() const;
  // A length of the pages (a logical pixel) in the toolkit's pixels.
  int toolkit_px(double page_px) const;
  // The window-manager size hints: fixed at width x height when the user may not resize it.
  void apply_size_hints(int width, int height);
  GdkRGBA background() const;
  // The steps of attach_view: the content manager with the bridge and the plugins' page scripts,
  // the view that shows the page, and the page's load.
  void make_content_manager();
  void make_view(WebKitWebContext* context, WebKitWebView* related);
  void load_page_when_idle();
  // Hides the window, keeping where it was for the next show.
  void hide_now();

  static gboolean on_draw_background(GtkWidget*, cairo_t* cr, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static void on_map(GtkWidget*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer self);
  // Loads the page again in a new web process after `delay_ms`.
  void reload_later(guint delay_ms);
  // A view made to share another's web process gets that process again: once the other view has
  // loaded its page anew, this one is replaced by a view made beside it as the first was.
  void rejoin_related();
  void rebuild_view();

  std::weak_ptr<GtkApp> app_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  bool see_through_ = false;                   // transparent, with a compositor to show what is behind
  std::pair<int, int> configured_size_{0, 0};  // the last size the window manager gave, toolkit pixels
  // Where the app asked the hidden window to appear, until the window manager has mapped it
  // there: some ignore the position a window is mapped with and place it themselves.
  std::optional<std::pair<int, int>> hold_at_;
  // Where the window was when last hidden, in logical pixels: a window that the member dragged
  // comes back there, not where the window manager would place a new one.
  std::optional<std::pair<int, int>> shown_at_;
  bool closing_ = false;  // destroyed by the app itself, not by the system
  // Counts committed page loads, so an answer meant for a page that has gone is dropped.
  uint64_t load_generation_ = 0;
  // When this view's web process ended lately (monotonic microseconds), to bound the reloads.
  std::vector<gint64> process_ended_;
  // How the view was made, to make it again.
  WebKitWebContext* context_ = nullptr;
  GWeakRef related_;  // the view whose web process this one shares; empty once it has gone
  std::vector<Plugin> plugins_;
  bool automation_ = false;
};

class GtkApp final : public AppHandle {
 public:
  GtkApp(Builder builder, AppContext context, RunOptions options);
  ~GtkApp() override;

  // Creates the configured windows, runs the set-ups, starts WebKit and runs the loop.
  int run_loop();

  const AppConfig& config() const override { return context_.config; }
  std::shared_ptr<Window> get_window(const std::string& label) override;
  void emit(const std::string& event, const std::string& json_text) override;
  void run_on_main(std::function<void()> fn) override;
  void exit(int code) override;
  std::shared_ptr<TrayIcon> tray_by_id(const std::string& id) override;
  void message_dialog(MessageDialog dialog, std::function<void(bool ok)> on_answer) override;
  void notify(const std::string& title, const std::string& body, NotifyDone done = {}) override;
  Result<void> open_url(const std::string& url) override;

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  const detail::Router& router() const { return router_; }
  const AppContext& context() const { return context_; }
  void window_destroyed(const std::string& label);
  // The loop ends without an exit request (signals): the exit event, then the loop stops.
  void end_loop(int code);

 private:
  // Windows and tray icons are made on the main thread only.
  Result<void> may_create(const char* op) const override;
  Result<std::shared_ptr<Window>> create_window_impl(const WindowConfig& config) override;
  Result<std::shared_ptr<TrayIcon>> create_tray_impl(TrayConfig config) override;
  void handle_exit_request(std::optional<int> code);
  void serve(WebKitURISchemeRequest* request);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self);
  // Downloads: only what the app's own pages made, saved into the download folder.
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self);
  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer self);
  static void on_download_finished(WebKitDownload* download, gpointer self);
  // WebKit's start (GL display, JavaScript engine) takes a tenth of a second or more on the main
  // thread; it comes after the set-up step, so the first heartbeat does not wait for it.
  void start_webkit();
  void attach_view(GtkShellWindow& window);

  Builder builder_;
  AppContext context_;
  RunOptions options_;
  detail::Router router_;
  std::string csp_;
  std::thread::id main_thread_;
  std::filesystem::path data_dir_;
  WebKitWebContext* web_context_ = nullptr;
  std::map<std::string, std::shared_ptr<GtkShellWindow>> windows_;
  std::vector<std::weak_ptr<GtkShellWindow>> waiting_for_view_;  // created before WebKit started
  std::map<std::string, std::shared_ptr<TrayIcon>> trays_;
  std::optional<int> exit_code_;
  bool setup_failed_ = false;
};

// The StatusNotifierItem tray (sni_tray.cpp).
Result<std::shared_ptr<TrayIcon>> make_sni_tray(std::weak_ptr<GtkApp> app, TrayConfig config);

}  // namespace qm::shell::gtk
