// One see-through window (the screen's RGBA visual, a transparent page) whose opaque box jumps
// between six places every 300 ms: under a compositor, a screenshot shows one box when each frame
// replaces the last and several when frames blend over earlier ones. `nogl` makes the view paint
// without GL; `clear` clears the window before the view draws, as the agent's windows do.
//   see_through_probe [nogl] [clear]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string_view>

namespace {

gboolean clear_window(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  bool nogl = false, clear = false;
  for (int i = 1; i < argc; ++i) {
    nogl = nogl || std::string_view(argv[i]) == "nogl";
    clear = clear || std::string_view(argv[i]) == "clear";
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "see-through");
  gtk_window_set_default_size(GTK_WINDOW(window), 324, 300);
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
    gtk_widget_set_visual(window, rgba);
  gtk_widget_set_app_paintable(window, TRUE);
  if (clear) g_signal_connect(window, "draw", G_CALLBACK(clear_window), nullptr);
  WebKitSettings* settings = webkit_settings_new();
  if (nogl)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, nullptr));
  g_object_unref(settings);
  const GdkRGBA transparent{0, 0, 0, 0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &transparent);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(
      WEBKIT_WEB_VIEW(view),
      "<!doctype html><html><body style='background:transparent;margin:0'>"
      "<div id=box "
      "style='position:absolute;left:10px;top:10px;width:120px;height:60px;background:#c00'></div>"
      "<script>let "
      "n=0;setInterval(()=>{n++;box.style.left=10+(n%2)*150+'px';box.style.top=10+(n%3)*80+'px'},300)"
      "</script></body></html>",
      "about:blank");
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
