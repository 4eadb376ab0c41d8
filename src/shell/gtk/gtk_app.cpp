#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include "common/log.h"
#include "platform/files.h"
#include "shell/detail/downloads.h"
#include "shell/detail/opener.h"
#include "shell/detail/pages.h"
#include "shell/gtk/gtk_internal.h"
#include "shell/gtk/gtk_shell.h"

namespace qm::shell::gtk {

namespace {

// The X server going away (the end of an X session) reaches us as Xlib's I/O error on the
// toolkit's connection, and its handler must not return. The toolkit's own handler ends the
// process at once; ours runs the loop's exit event first, so the final offline step goes out
// within its limit, and then ends the process as the toolkit would, with status 1. Any other
// connection's I/O error goes to the handler installed before ours.
GtkApp* g_display_app = nullptr;  // while its loop runs
Display* g_display = nullptr;
XIOErrorHandler g_previous_io_handler = nullptr;

int on_display_lost(Display* display) {
  static std::atomic<bool> handled{false};
  GtkApp* app = g_display_app;
  if (display != g_display || app == nullptr || !app->on_main_thread() || handled.exchange(true)) {
    if (g_previous_io_handler != nullptr) return g_previous_io_handler(display);
    std::_Exit(1);
  }
  app->end_loop(1);
  std::fflush(nullptr);
  std::_Exit(1);
}

void watch_display_loss(GtkApp* app) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  g_display = gdk_x11_display_get_xdisplay(display);
  g_display_app = app;
  static std::once_flag once;
  std::call_once(once, [] { g_previous_io_handler = XSetIOErrorHandler(on_display_lost); });
}

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}
void free_posted(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

std::string error_text(const GError* error, const char* fallback) {
  return error && error->message ? error->message : fallback;
}

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

void set_default_icon(std::span<const uint8_t> png) {
  g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(icon);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
}

// The new process starts from the member's environment, as the first one did, and tunes its own.
// `program` is the descriptor that was checked: run as it is, so a path swapped since runs nothing.
[[noreturn]] void restart_process(std::optional<int> program, std::vector<std::string> environment) {
  auto args = own_arguments();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  char** env = environment.empty() ? environ : envp.data();
  std::fflush(nullptr);
  if (program) {
    std::error_code ec;
    std::string path =
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(*program), ec).string();
    char* own = argv[0];
    if (own && !path.empty()) argv[0] = path.data();
    ::fexecve(*program, argv.data(), env);
    std::perror("restart");
    argv[0] = own;
    ::close(*program);
  }
  execve("/proc/self/exe", argv.data(), env);
  std::perror("restart");
  std::_Exit(1);
}

// The member's download folder: the XDG one, else ~/Downloads.
std::filesystem::path download_folder() {
  if (const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); xdg && *xdg) return xdg;
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

constexpr const char* kDownloadFailed = "qm-download-failed";
// The temporary file WebKit writes, and the name the file is to be kept under.
constexpr const char* kDownloadTemporary = "qm-download-temporary";
constexpr const char* kDownloadName = "qm-download-name";

void set_text(WebKitDownload* download, const char* key, const std::string& value) {
  g_object_set_data_full(G_OBJECT(download), key, g_strdup(value.c_str()), g_free);
}
const char* text_of(WebKitDownload* download, const char* key) {
  return static_cast<const char*>(g_object_get_data(G_OBJECT(download), key));
}

}  // namespace

GtkApp::GtkApp(Builder builder, AppContext context, RunOptions options)
    : builder_(std::move(builder)),
      context_(std::move(context)),
      options_(options),
      router_(builder_.plugins, builder_.invoke_handler, context_.config.permissions),
      csp_(detail::served_csp(context_.config.csp)),
      main_thread_(std::this_thread::get_id()) {}

GtkApp::~GtkApp() = default;

void GtkApp::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<GtkApp*>(self)->serve(request);
}

void GtkApp::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const std::string expected = std::string(kAppOrigin) + "/";
  if (!uri || !std::string_view(uri).starts_with(expected)) {
    g_autoptr(GError) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
    webkit_uri_scheme_request_finish_error(request, error);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto page = detail::resolve_page(context_.assets, path ? path : "/");
  const auto size = static_cast<gint64>(page.body.size());
  // The stream owns the decompressed bytes until WebKit has read them.
  auto* body = new std::vector<uint8_t>(std::move(page.body));
  g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), +[](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); }, body);
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(page.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, page.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Scripts take their type from the response's content type, style sheets from this header.
  soup_message_headers_append(headers, "Content-Type", page.mime.c_str());
  if (!csp_.empty()) soup_message_headers_append(headers, "Content-Security-Policy", csp_.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
}

void GtkApp::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  // The driver reports these as browserName and browserVersion.
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(app->config().version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->config().product_name.c_str());
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
}

// A session asks for a browsing context to start in: it gets an existing window, the first
// configured one while it lives. Windows are the app's to open, never the driver's.
WebKitWebView* GtkApp::on_create_web_view(WebKitAutomationSession*, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  std::vector<std::string> labels;
  for (const auto& w : app->config().windows) labels.push_back(w.label);
  for (const auto& [label, w] : app->windows_) labels.push_back(label);
  for (const auto& label : labels) {
    auto it = app->windows_.find(label);
    if (it != app->windows_.end() && !it->second->destroyed()) return it->second->web_view();
  }
  return nullptr;
}

void GtkApp::start_webkit() {
  if (web_context_) return;
  const std::string base = (data_dir_ / "webview").string();
  const std::string cache =
      (std::filesystem::path(g_get_user_cache_dir()) / config().identifier / "webview").string();
  // WebKit makes what it keeps inside by the umask; owner-only folders around it keep others out.
  (void)platform::create_private_dirs(base);
  (void)platform::create_private_dirs(cache);
  // WebKit measures each of its processes' footprint every 30 s by default, waking the hidden
  // windows' processes to read their own memory maps; pages this small are far from any limit, so
  // every five minutes is enough.
  g_autoptr(WebKitMemoryPressureSettings) pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(pressure, 300);
  webkit_website_data_manager_set_memory_pressure_settings(pressure);
  g_autoptr(WebKitWebsiteDataManager) data = webkit_website_data_manager_new(
      "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  web_context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                 "memory-pressure-settings", pressure, nullptr));
  // The web processes' module (web_process/trim.cpp), from lib/ beside the agent's bin/; before
  // the first view, which starts the first web process. WebKit loads every library in that folder
  // into the member's web processes: only a folder no one else can have put anything into, up to
  // the version (or build) folder, is used.
  std::error_code ec;
  const auto top = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().parent_path();
  const auto modules = top / "lib/quillmarsh/web-process";
  if (!ec && std::filesystem::is_directory(modules, ec)) {
    if (auto safe = platform::check_private_path(modules, top))
      webkit_web_context_set_web_extensions_directory(web_context_, modules.c_str());
    else
      log::warn(log::kRoot, "run: the web processes' module is not loaded", {{"e", safe.error().text()}});
  }
  webkit_web_context_register_uri_scheme(web_context_, kAppScheme, on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
  g_signal_connect(web_context_, "download-started", G_CALLBACK(on_download_started), this);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }
  for (const auto& weak : std::exchange(waiting_for_view_, {}))
    if (auto window = weak.lock()) attach_view(*window);
}

void GtkApp::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  WebKitWebView* view = webkit_download_get_web_view(download);
  bool from_own_page = false;
  for (const auto& [label, w] : app->windows_) {
    if (view && w->web_view() == view) {
      const char* page = webkit_web_view_get_uri(view);
      from_own_page = page && std::string_view(page).starts_with(std::string(kAppOrigin) + "/");
    }
  }
  // Only files that the app's own pages made: nothing a page could point at elsewhere.
  if (!uri || !from_own_page || !detail::is_own_download(uri)) {
    webkit_download_cancel(download);
    return;
  }
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), self);
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* d, GError* error, gpointer) {
                     set_text(d, kDownloadFailed, error && error->message ? error->message : "failed");
                   }),
                   nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), self);
}

// The file is written under a temporary name of its own and given its name only once it is whole
// (finished): a download cut short or failed leaves nothing behind, and several of one name each
// keep a file.
gboolean GtkApp::on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  const auto folder = download_folder();
  const std::string name = detail::download_file_name(suggested ? suggested : "");
  set_text(download, kDownloadName, name);
  auto made = platform::create_private_dirs(folder);
  auto temporary = made ? detail::temporary_download(folder) : fail(std::move(made.error()));
  if (!temporary) {
    set_text(download, kDownloadFailed, temporary.error().text());
    app->notify("Download failed", name + " \u2014 " + text_of(download, kDownloadFailed));
    g_object_set_data(G_OBJECT(download), kDownloadName, nullptr);  // told already
    webkit_download_cancel(download);
    return TRUE;
  }
  set_text(download, kDownloadTemporary, temporary->string());
  // The temporary file is this process's own, made just now.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, temporary->c_str());
  return TRUE;
}

void GtkApp::on_download_finished(WebKitDownload* download, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  const char* temporary = text_of(download, kDownloadTemporary);
  const char* name = text_of(download, kDownloadName);
  if (!name) return;  // refused before it started, and told then
  Result<std::filesystem::path> kept = fail("not written");
  if (const char* failed = text_of(download, kDownloadFailed)) {
    if (temporary) detail::drop_download(temporary);
    kept = fail(failed);
  } else if (temporary) {
    // A response without a length counts what arrived; the file must hold all of it.
    WebKitURIResponse* response = webkit_download_get_response(download);
    const guint64 announced = response ? webkit_uri_response_get_content_length(response) : 0;
    const guint64 received = webkit_download_get_received_data_length(download);
    kept = detail::keep_download(temporary, name, announced > 0 ? announced : received);
  }
  if (!kept) {
    app->notify("Download failed", std::string(name) + " \u2014 " + kept.error().text());
    return;
  }
  app->notify("Download saved", kept->filename().string() + " \u2014 " + kept->parent_path().string());
}

void GtkApp::attach_view(GtkShellWindow& window) {
  // Every view after the first runs in the first one's web process.
  WebKitWebView* related = nullptr;
  for (const auto& [label, other] : windows_)
    if (other->web_view() != nullptr) related = other->web_view();
  window.attach_view(web_context_, related, builder_.plugins, options_.automation);
}

int GtkApp::run_loop() {
  auto data_dir = app_data_dir();
  if (!data_dir) {
    std::fprintf(stderr, "Failed to setup app: %s\n", data_dir.error().text().c_str());
    return 1;
  }
  data_dir_ = *data_dir;
  // Allowed before the loop runs, or a driver's session request never gets an answer.
  if (options_.automation) start_webkit();

  if (!config().window_icon_png.empty()) set_default_icon(config().window_icon_png);

  auto on_signal = +[](gpointer self) -> gboolean {
    static_cast<GtkApp*>(self)->end_loop(0);
    return G_SOURCE_CONTINUE;
  };
  // SIGHUP is the hang-up a session sends as it ends.
  const guint term = g_unix_signal_add(SIGTERM, on_signal, this);
  const guint intr = g_unix_signal_add(SIGINT, on_signal, this);
  const guint hup = g_unix_signal_add(SIGHUP, on_signal, this);
  watch_display_loss(this);

  run_on_main([this] {
    std::string failure;
    for (const auto& w : context_.config.windows) {
      if (auto r = create_window(w); !r) {
        failure = r.error().text();
        break;
      }
    }
    for (const auto& p : builder_.plugins) {
      if (!failure.empty() || !p.setup) continue;
      if (auto r = p.setup(*this); !r) failure = r.error().text();
    }
    if (failure.empty() && builder_.setup) {
      if (auto r = builder_.setup(*this); !r) failure = r.error().text();
    }
    if (!failure.empty()) {
      std::fprintf(stderr, "Failed to setup app: %s\n", failure.c_str());
      setup_failed_ = true;
      exit_code_ = 1;
      gtk_main_quit();
      return;
    }
    start_webkit();
    RunEvent ready(RunEvent::Kind::Ready, std::nullopt);
    if (builder_.on_run_event) builder_.on_run_event(*this, ready);
  });

  gtk_main();
  g_display_app = nullptr;
  g_source_remove(term);
  g_source_remove(intr);
  g_source_remove(hup);
  const int code = exit_code_.value_or(0);
  // GTK objects go on this thread; the handle itself may outlive the loop on a worker.
  windows_.clear();
  trays_.clear();
  g_clear_object(&web_context_);
  if (code == kRestartExitCode && !setup_failed_)
    restart_process(builder_.restart_executable ? builder_.restart_executable() : std::nullopt,
                    options_.launch_environment);
  return code;
}

std::shared_ptr<Window> GtkApp::get_window(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

Result<void> GtkApp::may_create(const char* op) const {
  if (!on_main_thread()) return fail(std::string(op) + ": not on the main thread");
  return {};
}

Result<std::shared_ptr<Window>> GtkApp::create_window_impl(const WindowConfig& config) {
  auto window =
      std::make_shared<GtkShellWindow>(std::static_pointer_cast<GtkApp>(shared_from_this()), config);
  window->build();
  windows_[config.label] = window;
  if (web_context_)
    attach_view(*window);
  else
    waiting_for_view_.push_back(window);
  return window;
}

void GtkApp::window_destroyed(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  auto keep = it->second;  // the caller is a member of this window
  windows_.erase(it);
  run_on_main([keep] {});  // released after the destroy handler returned
  if (windows_.empty() && !exit_code_) handle_exit_request(std::nullopt);
}

void GtkApp::emit(const std::string& event, const std::string& json_text) {
  run_on_main([self = std::static_pointer_cast<GtkApp>(shared_from_this()),
               script = detail::event_script(event, json_text)] {
    for (auto& [label, w] : self->windows_) w->evaluate(script);
  });
}

void GtkApp::run_on_main(std::function<void()> fn) {
  // An idle source is a post from every thread, the main thread included.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), free_posted);
}

void GtkApp::exit(int code) {
  run_on_main([self = std::static_pointer_cast<GtkApp>(shared_from_this()), code] {
    self->handle_exit_request(code);
  });
}

void GtkApp::handle_exit_request(std::optional<int> code) {
  if (exit_code_) return;
  RunEvent request(RunEvent::Kind::ExitRequested, code);
  if (builder_.on_run_event) builder_.on_run_event(*this, request);
  if (request.exit_prevented()) return;
  end_loop(code.value_or(0));
}

void GtkApp::end_loop(int code) {
  if (exit_code_) return;
  exit_code_ = code;
  RunEvent exit_event(RunEvent::Kind::Exit, code);
  if (builder_.on_run_event) builder_.on_run_event(*this, exit_event);
  gtk_main_quit();
}

Result<std::shared_ptr<TrayIcon>> GtkApp::create_tray_impl(TrayConfig config) {
  const std::string id = config.id;
  auto tray = make_sni_tray(std::static_pointer_cast<GtkApp>(shared_from_this()), std::move(config));
  if (!tray) return tray;
  trays_[id] = *tray;
  return tray;
}

std::shared_ptr<TrayIcon> GtkApp::tray_by_id(const std::string& id) {
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second;
}

namespace {

// What the desktop says about dark styles: the settings portal, which every current desktop
// answers, else GNOME's own key. GTK 3 follows the theme the desktop names by itself, but not this
// newer preference, so a dark desktop would get a light dialog.
bool desktop_prefers_dark() {
  if (g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    // No start on demand: a desktop without the portal answers at once rather than after a start.
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.Settings", "Read",
        g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, nullptr);
    if (reply) {
      g_autoptr(GVariant) outer = nullptr;
      g_variant_get(reply, "(v)", &outer);
      // The value comes wrapped once more by older portals.
      g_autoptr(GVariant) value = g_variant_is_of_type(outer, G_VARIANT_TYPE_VARIANT)
                                      ? g_variant_get_variant(outer)
                                      : g_variant_ref(outer);
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(value) == 1;
    }
  }
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  g_autoptr(GSettingsSchema) schema =
      source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE) : nullptr;
  if (!schema || !g_settings_schema_has_key(schema, "color-scheme")) return false;
  g_autoptr(GSettings) settings = g_settings_new_full(schema, nullptr, nullptr);
  g_autofree char* scheme = g_settings_get_string(settings, "color-scheme");
  return g_strcmp0(scheme, "prefer-dark") == 0;
}

}  // namespace

void GtkApp::message_dialog(MessageDialog dialog, std::function<void(bool)> on_answer) {
  if (!on_main_thread()) {
    run_on_main([self = std::static_pointer_cast<GtkApp>(shared_from_this()), dialog = std::move(dialog),
                 on_answer = std::move(on_answer)]() mutable {
      self->message_dialog(std::move(dialog), std::move(on_answer));
    });
    return;
  }
  // Only the toolkit's own widgets read this; the pages keep their palette.
  if (desktop_prefers_dark())
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  const GtkMessageType type = dialog.kind == DialogKind::Warning ? GTK_MESSAGE_WARNING
                              : dialog.kind == DialogKind::Error ? GTK_MESSAGE_ERROR
                                                                 : GTK_MESSAGE_INFO;
  // As the desktop's own message dialogs: the title once, as the bold first line, and none in the
  // title bar; a fixed size; Escape answers as Cancel does.
  GtkWidget* widget = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_NONE,
                                             "%s", dialog.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(widget), "%s", dialog.message.c_str());
  gtk_window_set_title(GTK_WINDOW(widget), "");
  gtk_window_set_resizable(GTK_WINDOW(widget), FALSE);
  gtk_window_set_position(GTK_WINDOW(widget), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(widget), TRUE);
  if (!dialog.cancel_label.empty()) {
    gtk_dialog_add_button(GTK_DIALOG(widget), dialog.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  }
  GtkWidget* ok = gtk_dialog_add_button(
      GTK_DIALOG(widget), dialog.ok_label.empty() ? "OK" : dialog.ok_label.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_OK);
  // The default button looks it, and holds the focus, so Enter takes it rather than the first button.
  gtk_style_context_add_class(gtk_widget_get_style_context(ok), GTK_STYLE_CLASS_SUGGESTED_ACTION);
  gtk_window_set_focus(GTK_WINDOW(widget), ok);
  auto* answer = new std::function<void(bool)>(std::move(on_answer));
  g_signal_connect_data(
      widget, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* fn = static_cast<std::function<void(bool)>*>(data);
        auto call = std::move(*fn);
        *fn = nullptr;
        gtk_widget_destroy(GTK_WIDGET(d));
        if (call) call(response == GTK_RESPONSE_OK);
      }),
      answer, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
      GConnectFlags{});
  gtk_widget_show(widget);
}

namespace {

// One notification on its way: the bus, then the server's answer, each awaited on the main loop,
// which goes on meanwhile.
struct Notice {
  GVariant* args;  // floating until the call takes it
  GtkApp::NotifyDone done;
  void finish(Result<void> outcome) {
    if (done) done(std::move(outcome));
    delete this;
  }
};

void on_notify_reply(GObject* bus, GAsyncResult* result, gpointer data) {
  auto* notice = static_cast<Notice*>(data);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (!reply) return notice->finish(fail(error_text(error, "notification failed")));
  notice->finish({});
}

void on_notify_bus(GObject*, GAsyncResult* result, gpointer data) {
  auto* notice = static_cast<Notice*>(data);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_finish(result, &error);
  if (!bus) {
    g_variant_unref(g_variant_ref_sink(notice->args));
    return notice->finish(fail(error_text(error, "no session bus")));
  }
  // D-Bus's own time limit: a server that never answers costs one pending call, not the windows.
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify", notice->args, G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_notify_reply, notice);
}

// Starts the first of `commands` that starts, with `env`. The first of all, the desktop's opener,
// says by its exit status whether it found a program for the link; when it did not, the rest are
// tried then.
bool open_with(std::vector<std::vector<std::string>> commands, std::vector<std::string> env, bool first) {
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (size_t i = 0; i < commands.size(); ++i) {
    std::vector<char*> argv;
    for (auto& a : commands[i]) argv.push_back(a.data());
    argv.push_back(nullptr);
    GPid pid = 0;
    const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH_FROM_ENVP | G_SPAWN_DO_NOT_REAP_CHILD);
    if (!g_spawn_async(nullptr, argv.data(), envp.data(), flags, nullptr, nullptr, &pid, nullptr)) continue;
    struct Rest {
      std::vector<std::vector<std::string>> commands;
      std::vector<std::string> env;
      bool reports;
    };
    auto* rest = new Rest{
        {commands.begin() + static_cast<std::ptrdiff_t>(i) + 1, commands.end()}, env, first && i == 0};
    g_child_watch_add_full(
        G_PRIORITY_DEFAULT, pid,
        +[](GPid child, gint status, gpointer data) {
          g_spawn_close_pid(child);
          auto* r = static_cast<Rest*>(data);
          if (r->reports && !g_spawn_check_wait_status(status, nullptr))
            (void)open_with(std::move(r->commands), std::move(r->env), false);
        },
        rest, +[](gpointer data) { delete static_cast<Rest*>(data); });
    return true;
  }
  return false;
}

}  // namespace

void GtkApp::notify(const std::string& title, const std::string& body, NotifyDone done) {
  if (!on_main_thread()) {
    run_on_main([self = std::static_pointer_cast<GtkApp>(shared_from_this()), title, body,
                 done = std::move(done)]() mutable { self->notify(title, body, std::move(done)); });
    return;
  }
  auto* notice = new Notice{g_variant_new("(susssasa{sv}i)", config().product_name.c_str(), 0u, "",
                                          title.c_str(), body.c_str(), nullptr, nullptr, -1),
                            std::move(done)};
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_notify_bus, notice);
}

Result<void> GtkApp::open_url(const std::string& url) {
  GdkDisplay* display = gdk_display_get_default();
  g_autoptr(GAppLaunchContext) launch =
      display ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display))
              : g_app_launch_context_new();
  // The handler (the member's browser) gets the member's environment, not the agent's WebKit
  // tuning, nor the inspector address a driver gave the agent.
  if (!options_.launch_environment.empty()) {
    g_auto(GStrv) now = g_get_environ();
    for (gchar** e = now; *e; ++e) {
      const std::string_view entry = *e;
      const std::string name(entry.substr(0, entry.find('=')));
      const bool kept = std::any_of(options_.launch_environment.begin(), options_.launch_environment.end(),
                                    [&](const std::string& s) { return s.starts_with(name + "="); });
      if (!kept) g_app_launch_context_unsetenv(launch, name.c_str());
    }
    for (const auto& entry : options_.launch_environment) {
      const auto eq = entry.find('=');
      if (eq == std::string::npos || eq == 0) continue;
      g_app_launch_context_setenv(launch, entry.substr(0, eq).c_str(), entry.c_str() + eq + 1);
    }
  }
  if (options_.automation) g_app_launch_context_unsetenv(launch, "WEBKIT_INSPECTOR_SERVER");
  g_autoptr(GError) error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), launch, &error)) return {};
  // No default handler registered (a browser installed without one): the desktop's opener, then
  // the member's browser, each as it is started by hand.
  g_auto(GStrv) environment = g_app_launch_context_get_environment(launch);
  std::vector<std::string> env;
  for (gchar** e = environment; e && *e; ++e) env.emplace_back(*e);
  const char* browser = g_environ_getenv(environment, "BROWSER");
  auto commands = detail::link_openers(url, browser ? std::optional<std::string>(browser) : std::nullopt);
  if (open_with(std::move(commands), std::move(env), true)) return {};
  return fail(error_text(error, "cannot open the URL"));
}

bool init_toolkit() {
  gdk_set_allowed_backends("x11,wayland");
  return gtk_init_check(nullptr, nullptr);
}

int run(Builder builder, AppContext context, RunOptions options) {
  if (!init_toolkit()) {
    std::fprintf(stderr, "cannot open a display\n");
    return 1;
  }
  // A window that another client destroyed is gone on the server before this side hears of it:
  // the window operations, the toolkit and the web views go on sending requests for it meanwhile,
  // and an X error that no trap covers ends the process. One trap held for the whole run covers
  // them all; the toolkit's own traps nest inside it and still see their errors.
  if (GdkDisplay* display = gdk_display_get_default(); display && GDK_IS_X11_DISPLAY(display))
    gdk_x11_display_error_trap_push(display);
  auto app = std::make_shared<GtkApp>(std::move(builder), std::move(context), options);
  return app->run_loop();
}

}  // namespace qm::shell::gtk
