// One opaque WebKitGTK window that paints without GL, as the agent's widget does without a
// compositor, showing a page with a user script injected at document start (the fake shell that
// team_panel.mjs writes). Prints the pid of its web process once the page has loaded.
//   team_panel_host URL SCRIPT_FILE WIDTH HEIGHT
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

namespace {

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  // The web process is the one child of this process that WebKit named so; team_panel.mjs finds
  // it by this process's id.
  std::printf("loaded %d\n", static_cast<int>(getpid()));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s URL SCRIPT_FILE WIDTH HEIGHT\n", argv[0]);
    return 2;
  }
  gchar* script = nullptr;
  if (!g_file_get_contents(argv[2], &script, nullptr, nullptr)) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 2;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "team-panel");
  gtk_window_set_default_size(GTK_WINDOW(window), std::atoi(argv[3]), std::atoi(argv[4]));
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitUserScript* user_script =
      webkit_user_script_new(script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, user_script);
  webkit_user_script_unref(user_script);
  g_free(script);
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, "user-content-manager", ucm, nullptr));
  g_object_unref(settings);
  g_object_unref(ucm);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
