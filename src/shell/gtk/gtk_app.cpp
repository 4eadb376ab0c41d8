#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "platform/files.h"
#include "shell/detail/downloads.h"
#include "shell/detail/pages.h"
#include "shell/gtk/gtk_internal.h"
#include "shell/gtk/gtk_shell.h"

namespace qm::shell::gtk {

namespace {

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}
void free_posted(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

std::string error_text(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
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
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(icon);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

[[noreturn]] void restart_process(const std::optional<std::filesystem::path>& program) {
  auto args = own_arguments();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  std::string path = program ? program->string() : "";
  if (program) {
    char* own = argv[0];
    if (own) argv[0] = path.data();
    execv(path.c_str(), argv.data());
    std::perror("restart");
    argv[0] = own;
  }
  execv("/proc/self/exe", argv.data());
  std::perror("restart");
  std::_Exit(1);
}

// The member's download folder: the XDG one, else ~/Downloads.
std::filesystem::path download_folder() {
  if (const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); xdg && *xdg) return xdg;
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

constexpr const char* kDownloadFailed = "qm-download-failed";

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
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto page = detail::resolve_page(context_.assets, path ? path : "/");
  const auto size = static_cast<gint64>(page.body.size());
  // The stream owns the decompressed bytes until WebKit has read them.
  auto* body = new std::vector<uint8_t>(std::move(page.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), +[](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(page.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, page.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Scripts take their type from the response's content type, style sheets from this header.
  soup_message_headers_append(headers, "Content-Type", page.mime.c_str());
  if (!csp_.empty()) soup_message_headers_append(headers, "Content-Security-Policy", csp_.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void GtkApp::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  // The driver reports these as browserName and browserVersion.
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(app->config().version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->config().product_name.c_str());
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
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
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(pressure, 300);
  webkit_website_data_manager_set_memory_pressure_settings(pressure);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  web_context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                 "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(data);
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
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* d, GError*, gpointer) {
                     g_object_set_data(G_OBJECT(d), kDownloadFailed, GINT_TO_POINTER(1));
                   }),
                   nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), self);
}

gboolean GtkApp::on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  const auto folder = download_folder();
  const auto made = platform::create_private_dirs(folder);
  const auto path =
      detail::free_download_path(folder, detail::download_file_name(suggested ? suggested : ""));
  if (!made || !path) {
    webkit_download_cancel(download);
    return TRUE;
  }
  // Never over a file: one made meanwhile under the same name fails the download instead.
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, path->c_str());
  return TRUE;
}

void GtkApp::on_download_finished(WebKitDownload* download, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  if (g_object_get_data(G_OBJECT(download), kDownloadFailed)) return;
  const char* destination = webkit_download_get_destination(download);
  if (!destination) return;
  // The destination reads back as a path or as a file address, depending on the WebKit version.
  gchar* path = g_str_has_prefix(destination, "file:") ? g_filename_from_uri(destination, nullptr, nullptr)
                                                       : g_strdup(destination);
  if (!path) return;
  // WebKit made the file by the umask: readable as the member's files are, never writable by others.
  if (struct stat st{}; ::stat(path, &st) == 0) ::chmod(path, st.st_mode & 0755);
  gchar* name = g_path_get_basename(path);
  gchar* folder = g_path_get_dirname(path);
  const std::string body = std::string(name) + " \u2014 " + folder;
  (void)app->notify("Download saved", body);
  g_free(folder);
  g_free(name);
  g_free(path);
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
  const guint term = g_unix_signal_add(SIGTERM, on_signal, this);
  const guint intr = g_unix_signal_add(SIGINT, on_signal, this);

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
  g_source_remove(term);
  g_source_remove(intr);
  const int code = exit_code_.value_or(0);
  // GTK objects go on this thread; the handle itself may outlive the loop on a worker.
  windows_.clear();
  trays_.clear();
  if (web_context_) g_object_unref(web_context_);
  web_context_ = nullptr;
  if (code == kRestartExitCode && !setup_failed_)
    restart_process(builder_.restart_executable ? builder_.restart_executable() : std::nullopt);
  return code;
}

std::shared_ptr<Window> GtkApp::get_window(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<Window>> GtkApp::create_window(const WindowConfig& config) {
  if (!on_main_thread()) return fail("create_window: not on the main thread");
  if (config.label.empty()) return fail("window label is empty");
  if (windows_.contains(config.label))
    return fail("a window with the label " + config.label + " already exists");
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

void GtkApp::restart() {
  exit(kRestartExitCode);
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

Result<std::shared_ptr<TrayIcon>> GtkApp::create_tray(TrayConfig config) {
  if (!on_main_thread()) return fail("create_tray: not on the main thread");
  if (config.id.empty()) return fail("tray id is empty");
  if (trays_.contains(config.id)) return fail("a tray icon with the id " + config.id + " already exists");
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

void GtkApp::message_dialog(MessageDialog dialog, std::function<void(bool)> on_answer) {
  if (!on_main_thread()) {
    run_on_main([self = std::static_pointer_cast<GtkApp>(shared_from_this()), dialog = std::move(dialog),
                 on_answer = std::move(on_answer)]() mutable {
      self->message_dialog(std::move(dialog), std::move(on_answer));
    });
    return;
  }
  const GtkMessageType type = dialog.kind == DialogKind::Warning ? GTK_MESSAGE_WARNING
                              : dialog.kind == DialogKind::Error ? GTK_MESSAGE_ERROR
                                                                 : GTK_MESSAGE_INFO;
  GtkWidget* widget = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_NONE,
                                             "%s", dialog.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(widget), "%s", dialog.message.c_str());
  gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(widget), TRUE);
  if (!dialog.cancel_label.empty()) {
    gtk_dialog_add_button(GTK_DIALOG(widget), dialog.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  }
  gtk_dialog_add_button(GTK_DIALOG(widget), dialog.ok_label.empty() ? "OK" : dialog.ok_label.c_str(),
                        GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_OK);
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

Result<void> GtkApp::notify(const std::string& title, const std::string& body) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return fail(error_text(error, "no session bus"));
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "Notify",
                                  g_variant_new("(susssasa{sv}i)", config().product_name.c_str(), 0u, "",
                                                title.c_str(), body.c_str(), nullptr, nullptr, -1),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) return fail(error_text(error, "notification failed"));
  g_variant_unref(reply);
  return {};
}

Result<void> GtkApp::open_url(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
    return fail(error_text(error, "cannot open the URL"));
  return {};
}

int run(Builder builder, AppContext context, RunOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) {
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
