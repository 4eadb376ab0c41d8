#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <cmath>

#include "common/log.h"

#include "shell/detail/downloads.h"
#include "shell/detail/pages.h"
#include "shell/gtk/gtk_internal.h"

namespace qm::shell::gtk {

namespace {

bool is_app_uri(const char* uri) {
  // Only the app's own origin; "qm://localhost" exactly, then a path.
  static const std::string prefix = std::string(kAppOrigin) + "/";
  return uri && std::string_view(uri).starts_with(prefix);
}

Monitor monitor_info(GdkMonitor* m) {
  GdkRectangle r{}, work{};
  gdk_monitor_get_geometry(m, &r);
  // On X11 the work area comes from _NET_WORKAREA and the panels' struts.
  gdk_monitor_get_workarea(m, &work);
  const int s = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  auto physical = [s](const GdkRectangle& g) {
    return PhysicalRect{
        {g.x * s, g.y * s},
        {static_cast<uint32_t>(std::max(g.width, 0) * s), static_cast<uint32_t>(std::max(g.height, 0) * s)}};
  };
  const auto full = physical(r);
  std::optional<PhysicalRect> work_area;
  if (work.width > 0 && work.height > 0) work_area = physical(work);
  return Monitor{model ? model : "", full.position, full.size, static_cast<double>(s), work_area};
}

int logical(double v) {
  return static_cast<int>(std::lround(std::max(v, 0.0)));
}

// Leaves the window out of window switchers. GTK has no hint for it; KWin lists every normal
// window that is not marked so, even one kept out of the taskbar. The state is asked for with the
// window manager's message once the window is managed, and written beside GTK's own initial
// states so that a window manager reading them at the map sees it too.
void skip_switcher(GtkWidget* widget) {
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return;
  GdkDisplay* display = gdk_window_get_display(gdk);
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const Atom state = gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_STATE");
  const Atom skip = gdk_x11_get_xatom_by_name_for_display(display, "_KDE_NET_WM_STATE_SKIP_SWITCHER");
  const ::Window xid = GDK_WINDOW_XID(gdk);
  XChangeProperty(x, xid, state, XA_ATOM, 32, PropModeAppend, reinterpret_cast<const unsigned char*>(&skip),
                  1);
  XClientMessageEvent message{};
  message.type = ClientMessage;
  message.window = xid;
  message.message_type = state;
  message.format = 32;
  message.data.l[0] = 1;  // add
  message.data.l[1] = static_cast<long>(skip);
  message.data.l[3] = 1;  // from an application
  XSendEvent(x, GDK_WINDOW_XID(gdk_screen_get_root_window(gdk_window_get_screen(gdk))), False,
             SubstructureRedirectMask | SubstructureNotifyMask, reinterpret_cast<XEvent*>(&message));
}

}  // namespace

GtkShellWindow::GtkShellWindow(std::weak_ptr<GtkApp> app, WindowConfig config)
    : Window(std::move(config)), app_(std::move(app)) {
  g_weak_ref_init(&related_, nullptr);
}

GtkShellWindow::~GtkShellWindow() {
  g_weak_ref_clear(&related_);
  if (ucm_) {
    g_signal_handlers_disconnect_by_data(ucm_, this);
    g_clear_object(&ucm_);
  }
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(window_);
  }
}

void GtkShellWindow::build() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, config().title.c_str());
  gtk_window_set_decorated(win, config().decorations);
  // GTK sizes a window it may not resize to its content's natural size, and a web view's natural
  // size is the largest it has been given: such a window would grow and never shrink. So GTK
  // always resizes, and a fixed window is held at the asked size by the window-manager hints.
  gtk_window_set_resizable(win, TRUE);
  gtk_window_set_skip_taskbar_hint(win, config().skip_taskbar);
  gtk_window_set_skip_pager_hint(win, config().skip_taskbar);
  gtk_window_set_keep_above(win, config().always_on_top);
  gtk_window_set_focus_on_map(win, config().focus);
  const int width = toolkit_px(config().width), height = toolkit_px(config().height);
  gtk_window_set_default_size(win, std::max(width, 1), std::max(height, 1));
  apply_size_hints(width, height);
  if (config().x && config().y) {
    gtk_window_move(win, toolkit_px(*config().x), toolkit_px(*config().y));
  } else if (config().center) {
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  }
  // Without a compositor an RGBA visual shows black where the page is transparent.
  GdkScreen* screen = gtk_widget_get_screen(window_);
  see_through_ = config().transparent && gdk_screen_is_composited(screen);
  if (see_through_) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, rgba);
  }
  if (config().transparent) {
    // Nothing of the toolkit's own background shows before the page's first frame.
    gtk_widget_set_app_paintable(window_, TRUE);
    g_signal_connect(window_, "draw", G_CALLBACK(on_draw_background), this);
  }

  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect_after(window_, "map", G_CALLBACK(on_map), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  gtk_widget_realize(window_);
  if (config().transparent) {
    // The X server clears a newly mapped window with its background before any client draws.
    const GdkRGBA clear = background();
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_rgba(gtk_widget_get_window(window_), &clear);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  if (config().visible) gtk_widget_show(window_);
}

GdkRGBA GtkShellWindow::background() const {
  // Black where nothing composites the window over what is behind it.
  return GdkRGBA{0, 0, 0, see_through_ ? 0.0 : 1.0};
}

gboolean GtkShellWindow::on_draw_background(GtkWidget*, cairo_t* cr, gpointer self) {
  const GdkRGBA bg = static_cast<GtkShellWindow*>(self)->background();
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  gdk_cairo_set_source_rgba(cr, &bg);
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;  // the web view draws over it
}

void GtkShellWindow::apply_size_hints(int width, int height) {
  GdkGeometry g{};
  int mask = 0;
  if (!config().resizable) {
    // Only the app changes the size of this window: the hints fix it at the size it asked for.
    g.min_width = g.max_width = std::max(width, 1);
    g.min_height = g.max_height = std::max(height, 1);
    mask = GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
  } else {
    if (config().min_width || config().min_height) {
      g.min_width = toolkit_px(config().min_width.value_or(0));
      g.min_height = toolkit_px(config().min_height.value_or(0));
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (config().max_width || config().max_height) {
      g.max_width = config().max_width ? toolkit_px(*config().max_width) : G_MAXSHORT;
      g.max_height = config().max_height ? toolkit_px(*config().max_height) : G_MAXSHORT;
      mask |= GDK_HINT_MAX_SIZE;
    }
  }
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, mask ? &g : nullptr,
                                static_cast<GdkWindowHints>(mask));
}

void GtkShellWindow::attach_view(WebKitWebContext* context, WebKitWebView* related,
                                 const std::vector<Plugin>& plugins, bool automation) {
  if (!window_ || view_) return;
  context_ = context;
  g_weak_ref_set(&related_, related);
  if (&plugins != &plugins_) plugins_ = plugins;
  automation_ = automation;
  make_content_manager();
  make_view(context, related);
  load_page_when_idle();
}

void GtkShellWindow::make_content_manager() {
  ucm_ = webkit_user_content_manager_new();
  // The manager takes its own reference to each script.
  auto add_script = [this](const std::string& source) {
    g_autoptr(WebKitUserScript) script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm_, script);
  };
  add_script(detail::bridge_script());
  for (const auto& p : plugins_) {
    if (!p.page_script.empty()) add_script(p.page_script);
  }
  g_signal_connect(ucm_, "script-message-received::qm", G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(ucm_, "qm");
}

void GtkShellWindow::make_view(WebKitWebContext* context, WebKitWebView* related) {
  // A view related to another runs in that view's web process: the windows share one process and
  // its memory, while each keeps its own page, content manager and so its own messages.
  // Painting without GL costs a third less memory. The view must be made with that policy: set on a
  // view already made, it ends the shared web process once a second view joins (bench/probes/nogl).
  // A see-through window keeps GL, since without it WebKit blends each frame of a transparent page
  // over the last one and a closed panel stays on screen.
  g_autoptr(WebKitSettings) settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  if (!see_through_)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  view_ = related != nullptr
              ? WEBKIT_WEB_VIEW(g_object_new(
                    WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", ucm_, "settings",
                    settings, "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr))
              : WEBKIT_WEB_VIEW(g_object_new(
                    WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm_, "settings",
                    settings, "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
  if (config().transparent) {
    const GdkRGBA clear = background();
    webkit_web_view_set_background_color(view_, &clear);
  }
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
}

void GtkShellWindow::load_page_when_idle() {
  std::string url = config().url.starts_with('/') ? config().url : "/" + config().url;
  // The page loads once the main loop is idle, after the set-up step that runs in the same turn:
  // starting the web process must not hold up the first heartbeat.
  struct Load {
    WebKitWebView* view;
    std::string uri;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      +[](gpointer p) -> gboolean {
        auto* load = static_cast<Load*>(p);
        webkit_web_view_load_uri(load->view, load->uri.c_str());
        return G_SOURCE_REMOVE;
      },
      new Load{WEBKIT_WEB_VIEW(g_object_ref(view_)), std::string(kAppOrigin) + url},
      +[](gpointer p) {
        auto* load = static_cast<Load*>(p);
        g_object_unref(load->view);
        delete load;
      });
}

Result<void> GtkShellWindow::run_change(const char*, std::function<Result<void>()> change) {
  auto app = app_.lock();
  if (!app) return fail("the application has ended");
  if (app->on_main_thread()) return change();
  app->run_on_main([weak = weak_from_this(), change = std::move(change)] {
    if (auto self = weak.lock()) (void)change();
  });
  return {};
}

Result<void> GtkShellWindow::may_query(const char* op) const {
  auto app = app_.lock();
  if (!app || !app->on_main_thread()) return fail(std::string(op) + ": not on the main thread");
  return {};
}

int GtkShellWindow::scale() const {
  return window_ ? std::max(gtk_widget_get_scale_factor(window_), 1) : 1;
}

double GtkShellWindow::zoom() const {
  // GDK applies GDK_DPI_SCALE and the desktop's font DPI to the screen's resolution, and the web
  // view zooms its pages by the same ratio.
  const double dpi = window_ ? gdk_screen_get_resolution(gtk_widget_get_screen(window_)) : -1;
  return dpi > 0 ? dpi / 96.0 : 1.0;
}

int GtkShellWindow::toolkit_px(double page_px) const {
  return logical(page_px * zoom());
}

void GtkShellWindow::show_impl() {
  if (!gtk_widget_get_visible(window_) && shown_at_) {
    gtk_window_move(GTK_WINDOW(window_), shown_at_->first, shown_at_->second);
    hold_at_ = shown_at_;
  }
  gtk_widget_show(window_);
}

void GtkShellWindow::hide_impl() {
  hide_now();
}

void GtkShellWindow::hide_now() {
  if (!gtk_widget_get_visible(window_)) return;
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  shown_at_ = {x, y};
  configured_size_ = {0, 0};  // a size taken while hidden is news at the next show
  gtk_widget_hide(window_);
}

void GtkShellWindow::set_focus_impl(const std::string& activation_token) {
  GdkWindow* gdk = gtk_widget_get_window(window_);
  // The host's token: on Wayland the compositor's permission to activate, on X11 the startup id.
  if (!activation_token.empty()) gtk_window_set_startup_id(GTK_WINDOW(window_), activation_token.c_str());
  guint32 time = GDK_CURRENT_TIME;
  // A real server time keeps the window manager's focus-stealing guard from refusing us.
  if (gdk && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
  gtk_window_present_with_time(GTK_WINDOW(window_), time);
}

void GtkShellWindow::close_impl() {
  closing_ = true;
  gtk_widget_destroy(window_);
}

bool GtkShellWindow::is_visible_impl() {
  return gtk_widget_get_visible(window_);
}

void GtkShellWindow::set_always_on_top_impl(bool on) {
  gtk_window_set_keep_above(GTK_WINDOW(window_), on);
}

PhysicalPosition GtkShellWindow::outer_position_impl() {
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  return PhysicalPosition{x * scale(), y * scale()};
}

void GtkShellWindow::set_position_impl(PhysicalPosition p) {
  const int s = scale();
  gtk_window_move(GTK_WINDOW(window_), p.x / s, p.y / s);
  shown_at_ = {p.x / s, p.y / s};
  if (!gtk_widget_get_visible(window_)) hold_at_ = shown_at_;
}

PhysicalSize GtkShellWindow::outer_size_impl() {
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (gdk && gtk_widget_get_visible(window_)) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    return PhysicalSize{static_cast<uint32_t>(frame.width * scale()),
                        static_cast<uint32_t>(frame.height * scale())};
  }
  return inner_size_impl();
}

PhysicalSize GtkShellWindow::inner_size_impl() {
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  return PhysicalSize{static_cast<uint32_t>(std::max(w, 0) * scale()),
                      static_cast<uint32_t>(std::max(h, 0) * scale())};
}

void GtkShellWindow::set_size_impl(double width, double height) {
  const int w = toolkit_px(width), h = toolkit_px(height);
  if (!config().resizable) apply_size_hints(w, h);
  gtk_window_resize(GTK_WINDOW(window_), std::max(w, 1), std::max(h, 1));
}

double GtkShellWindow::scale_factor_impl() {
  return scale() * zoom();
}

Result<PhysicalPosition> GtkShellWindow::cursor_position_impl() {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return fail("cursor_position: no pointer");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return PhysicalPosition{x * scale(), y * scale()};
}

std::optional<Monitor> GtkShellWindow::current_monitor_impl() {
  GdkWindow* gdk = gtk_widget_get_window(window_);
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkMonitor* m = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
  if (!m) return std::nullopt;
  return monitor_info(m);
}

std::vector<Monitor> GtkShellWindow::available_monitors_impl() {
  GdkDisplay* display = gtk_widget_get_display(window_);
  std::vector<Monitor> out;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    out.push_back(monitor_info(gdk_display_get_monitor(display, i)));
  }
  return out;
}

void GtkShellWindow::start_dragging_impl() {
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
}

void GtkShellWindow::evaluate(const std::string& script) {
  if (!view_ || !window_) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

gboolean GtkShellWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkShellWindow*>(self)->focus_changed(true);
  return FALSE;
}

gboolean GtkShellWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkShellWindow*>(self)->focus_changed(false);
  return FALSE;
}

void GtkShellWindow::on_map(GtkWidget* widget, gpointer self) {
  if (static_cast<GtkShellWindow*>(self)->config().skip_taskbar) skip_switcher(widget);
}

gboolean GtkShellWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  if (!gtk_widget_get_mapped(w->window_)) return FALSE;
  GdkWindow* gdk = gtk_widget_get_window(w->window_);
  if (w->hold_at_) {
    // Mapped somewhere else than asked: asked again, once, now that the window is managed.
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(w->window_), &x, &y);
    const auto want = *w->hold_at_;
    w->hold_at_.reset();
    if (std::pair{x, y} != want) gtk_window_move(GTK_WINDOW(w->window_), want.first, want.second);
  }
  const std::pair size{event->width, event->height};
  if (size == w->configured_size_ || !gdk) return FALSE;
  w->configured_size_ = size;
  // GTK takes the new size after this handler; the frame adds what it added before.
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  const int extra_w = std::max(frame.width - gdk_window_get_width(gdk), 0);
  const int extra_h = std::max(frame.height - gdk_window_get_height(gdk), 0);
  const int s = w->scale();
  w->resized(PhysicalSize{static_cast<uint32_t>((event->width + extra_w) * s),
                          static_cast<uint32_t>((event->height + extra_h) * s)});
  return FALSE;
}

gboolean GtkShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  // A close request from the window manager only hides the window: the agent lives on in the
  // tray, and the window is shown again from there with its page as it was.
  auto* w = static_cast<GtkShellWindow*>(self);
  w->hide_now();
  w->system_closed();
  return TRUE;
}

void GtkShellWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  if (w->ucm_) g_signal_handlers_disconnect_by_data(w->ucm_, w);
  w->window_ = nullptr;
  w->view_ = nullptr;
  // Lost to another client (its native window destroyed under it): the app builds it again when
  // it next needs it.
  const bool by_system = !w->closing_;
  auto app = w->app_.lock();
  auto keep = w->weak_from_this().lock();
  if (app) app->window_destroyed(w->config().label);
  if (by_system) w->system_closed();
}

void GtkShellWindow::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                       gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  auto app = w->app_.lock();
  if (!app || !w->view_) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  g_autofree gchar* text = jsc_value_to_string(value);
  auto message = detail::parse_bridge_message(text ? text : "");
  if (!message) return;  // nothing to answer without an id

  // Who is calling comes from this side: the window this handler belongs to and the address its
  // view shows now, never from the message.
  const bool local = is_app_uri(webkit_web_view_get_uri(w->view_));
  const uint64_t id = message->id;
  const uint64_t generation = w->load_generation_;
  Resolver resolver(
      [weak_app = w->app_, weak = w->weak_from_this(), id, generation](bool ok, std::string json_text) {
        auto app = weak_app.lock();
        if (!app) return;
        app->run_on_main([weak, generation, script = detail::answer_script(id, ok, json_text)] {
          auto self = weak.lock();
          if (self && self->load_generation_ == generation) self->evaluate(script);
        });
      });
  Invocation inv{std::move(message->cmd), std::move(message->payload), w->config().label, local,
                 std::move(resolver)};
  app->router().dispatch(*app, inv);
}

gboolean GtkShellWindow::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (is_app_uri(uri)) return FALSE;
    // A file that one of the app's own pages made (the audit export) is saved, never shown.
    if (uri && detail::is_own_download(uri) && is_app_uri(webkit_web_view_get_uri(view))) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void GtkShellWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event == WEBKIT_LOAD_COMMITTED) ++static_cast<GtkShellWindow*>(self)->load_generation_;
}

namespace {
// A page whose web process ended is loaded again in a new one: at once the first times, after a
// pause when it keeps ending, and no more once it ended this often within the window below (a
// page that brings its process down every time would otherwise spin).
constexpr gint64 kEndedWindowUs = 10 * 60 * G_USEC_PER_SEC;
constexpr std::size_t kQuickReloads = 2;
constexpr std::size_t kMaxReloads = 6;
constexpr guint kReloadPauseMs = 30'000;
}  // namespace

void GtkShellWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                               gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  // Ended on purpose (by the app, at its end), or the window is going: nothing to bring back.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || w->closing_ || !w->view_) return;
  const gint64 now = g_get_monotonic_time();
  std::erase_if(w->process_ended_, [&](gint64 t) { return now - t > kEndedWindowUs; });
  w->process_ended_.push_back(now);
  const std::size_t times = w->process_ended_.size();
  const std::string why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crashed";
  const std::string label = w->config().label;
  if (times > kMaxReloads) {
    log::error(log::kRoot, "web process keeps ending; the page is not loaded again",
               {{"window", label}, {"reason", why}, {"times", std::to_string(times)}});
    return;
  }
  const guint delay = times > kQuickReloads ? kReloadPauseMs : 0;
  log::warn(log::kRoot, "web process ended; loading the page again",
            {{"window", label}, {"reason", why}, {"delay_ms", std::to_string(delay)}});
  w->reload_later(delay);
}

void GtkShellWindow::reload_later(guint delay_ms) {
  using Weak = std::weak_ptr<GtkShellWindow>;
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, delay_ms,
      +[](gpointer p) -> gboolean {
        auto self = static_cast<Weak*>(p)->lock();
        if (!self || !self->view_ || self->closing_) return G_SOURCE_REMOVE;
        // A reload would give a view that shared another's process a process of its own.
        g_autoptr(GObject) related = G_OBJECT(g_weak_ref_get(&self->related_));
        if (related)
          self->rejoin_related();
        else
          webkit_web_view_reload(self->view_);
        return G_SOURCE_REMOVE;
      },
      new Weak(weak_from_this()), +[](gpointer p) { delete static_cast<Weak*>(p); });
}

namespace {
// The other view's page may never load again (its process ended for good, or it was fine all
// along): the view is then made again after this long anyway.
constexpr guint kRejoinLimitMs = 15'000;

// One wait for the related view's load, ended by whichever comes first: the load or the limit.
struct Rejoin {
  Rejoin(std::weak_ptr<GtkShellWindow> w, GObject* other) : window(std::move(w)) {
    g_weak_ref_init(&related, other);
  }
  ~Rejoin() { g_weak_ref_clear(&related); }
  Rejoin(const Rejoin&) = delete;
  Rejoin& operator=(const Rejoin&) = delete;

  std::weak_ptr<GtkShellWindow> window;
  GWeakRef related;
  gulong handler = 0;
  guint timer = 0;
  bool done = false;
};
}  // namespace

void GtkShellWindow::rejoin_related() {
  g_autoptr(GObject) related = G_OBJECT(g_weak_ref_get(&related_));
  auto wait = std::make_shared<Rejoin>(weak_from_this(), related);
  using Held = std::shared_ptr<Rejoin>;
  // Runs once, from the load or the limit, and ends the other.
  static constexpr auto finish = +[](Rejoin& r) {
    if (r.done) return;
    r.done = true;
    if (g_autoptr(GObject) other = G_OBJECT(g_weak_ref_get(&r.related)); other && r.handler)
      g_signal_handler_disconnect(other, r.handler);
    if (r.timer) g_source_remove(r.timer);
    if (auto self = r.window.lock(); self && self->view_ && !self->closing_) self->rebuild_view();
  };
  wait->handler = g_signal_connect_data(
      related, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer p) {
        if (event == WEBKIT_LOAD_FINISHED) finish(**static_cast<Held*>(p));
      }),
      new Held(wait),
      +[](gpointer p, GClosure*) {
        auto* held = static_cast<Held*>(p);
        (*held)->handler = 0;
        delete held;
      },
      G_CONNECT_DEFAULT);
  wait->timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kRejoinLimitMs,
      +[](gpointer p) -> gboolean {
        auto& r = **static_cast<Held*>(p);
        r.timer = 0;  // ends with this return
        finish(r);
        return G_SOURCE_REMOVE;
      },
      new Held(wait),
      +[](gpointer p) {
        auto* held = static_cast<Held*>(p);
        (*held)->timer = 0;
        delete held;
      });
}

void GtkShellWindow::rebuild_view() {
  g_signal_handlers_disconnect_by_data(view_, this);
  gtk_widget_destroy(GTK_WIDGET(view_));
  view_ = nullptr;
  g_signal_handlers_disconnect_by_data(ucm_, this);
  webkit_user_content_manager_unregister_script_message_handler(ucm_, "qm");
  g_clear_object(&ucm_);
  g_autoptr(GObject) related = G_OBJECT(g_weak_ref_get(&related_));
  attach_view(context_, WEBKIT_WEB_VIEW(related), plugins_, automation_);
}

GtkWidget* GtkShellWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

}  // namespace qm::shell::gtk
