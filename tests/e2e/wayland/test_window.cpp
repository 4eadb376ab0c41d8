// A plain program's window for the session tests: GTK picks Wayland or X11 as GDK_BACKEND says.
// Its title is its first argument; the program's own name (argv[0]) is its app id. It prints
// "focused" when it has the keyboard and "key NAME" for each key press that reaches it, one line
// each, so a test knows when the compositor delivered its input.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), argc > 1 ? argv[1] : "test window");
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     std::printf("focused\n");
                     std::fflush(stdout);
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "key-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer) -> gboolean {
                     std::printf("key %s\n", gdk_keyval_name(event->keyval));
                     std::fflush(stdout);
                     return FALSE;
                   }),
                   nullptr);
  if (argc > 2) {
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule = std::string("window { background: ") + argv[2] + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_window_maximize(GTK_WINDOW(window));
  }
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
