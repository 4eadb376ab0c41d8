// One opaque WebKitGTK window that paints without GL, as the agent's widget does without a
// compositor, showing a page with a user script injected at document start (the fake shell that
// team_panel.mjs writes). Prints the pid of its web process once the page has loaded.
//   team_panel_host URL SCRIPT_FILE WIDTH HEIGHT [see-through]
// With see-through the window is the agent's widget under a compositor instead: an RGBA visual, a
// transparent page and GL. QM_WEB_EXTENSIONS names a folder of web-process modules to load (the
// agent's lib/quillmarsh/web-process); with web_growth_gc among them, a line "gc" on standard input
// collects the page's JavaScript garbage, answered with "gc" and what the page still holds once it has been.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  // The web process is the one child of this process that WebKit named so; team_panel.mjs finds
  // it by this process's id.
  std::printf("loaded %d\n", static_cast<int>(getpid()));
  std::fflush(stdout);
}

gboolean on_command(GIOChannel* channel, GIOCondition, gpointer view) {
  gchar* line = nullptr;
  if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL)
    return G_SOURCE_REMOVE;
  if (g_str_has_prefix(line, "gc")) {
    webkit_web_view_send_message_to_page(
        WEBKIT_WEB_VIEW(view), webkit_user_message_new("gc", nullptr), nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer) {
          g_autoptr(WebKitUserMessage) reply =
              webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          // The module's answer: what the page still holds after the collection, as JSON.
          GVariant* held = reply ? webkit_user_message_get_parameters(reply) : nullptr;
          if (held && g_variant_is_of_type(held, G_VARIANT_TYPE_STRING))
            std::printf("gc %s\n", g_variant_get_string(held, nullptr));
          else
            std::printf(reply ? "gc\n" : "gc failed\n");
          std::fflush(stdout);
        },
        nullptr);
  }
  g_free(line);
  return G_SOURCE_CONTINUE;
}

// With QM_PROBE_NATIVE each bridge message comes back to the page as a script the host runs in
// it, as the agent's answers do; the page's fake shell answers it there.
void on_bridge(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer view) {
  g_autofree gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  if (!text) return;
  g_autofree gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(text), std::strlen(text));
  g_autofree gchar* script = g_strdup_printf("window.__qmProbeAnswer(\"%s\")", encoded);
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script, -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const bool see_through = argc == 6 && g_str_equal(argv[5], "see-through");
  if (argc != 5 && !see_through) {
    std::fprintf(stderr, "usage: %s URL SCRIPT_FILE WIDTH HEIGHT [see-through]\n", argv[0]);
    return 2;
  }
  if (const char* modules = std::getenv("QM_WEB_EXTENSIONS"))
    webkit_web_context_set_web_extensions_directory(webkit_web_context_get_default(), modules);
  gchar* script = nullptr;
  if (!g_file_get_contents(argv[2], &script, nullptr, nullptr)) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 2;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "team-panel");
  gtk_window_set_default_size(GTK_WINDOW(window), std::atoi(argv[3]), std::atoi(argv[4]));
  if (see_through) {
    GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window));
    if (rgba == nullptr || !gdk_screen_is_composited(gtk_widget_get_screen(window))) {
      std::fprintf(stderr, "see-through needs a compositor\n");
      return 2;
    }
    gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
  }
  WebKitSettings* settings = webkit_settings_new();
  if (!see_through)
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
  if (see_through) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
  }
  if (std::getenv("QM_PROBE_NATIVE")) {
    g_signal_connect(ucm, "script-message-received::qm", G_CALLBACK(on_bridge), view);
    webkit_user_content_manager_register_script_message_handler(ucm, "qm");
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  GIOChannel* commands = g_io_channel_unix_new(0);
  g_io_add_watch(commands, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_command, view);
  g_io_channel_unref(commands);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
