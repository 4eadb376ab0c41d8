// The floor this stack costs: one 324 x 628 window with one web view of a static page, nothing
// else. The agent's figures are read against it. With --script FILE, that script runs in the page
// first, as the agent's page scripts do, so its share of a web process can be read off. With
// --see-through, the window takes the screen's RGBA visual and the page is transparent around an
// opaque box, as the agent's see-through windows are (WebKit then paints it with GL).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 324, 628);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const bool scripted = argc == 3 && std::string(argv[1]) == "--script";
  const bool see_through = argc == 2 && std::string(argv[1]) == "--see-through";
  if (see_through) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
      gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
  }
  if (scripted) {
    std::stringstream text;
    text << std::ifstream(argv[2]).rdbuf();
    std::string script = text.str();
    // The reporting script's debug placeholder, filled as the agent fills it.
    if (auto at = script.find("__DEBUG__"); at != std::string::npos) script.replace(at, 9, "false");
    webkit_user_content_manager_add_script(
        content, webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  }
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  if (see_through) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
  }
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            see_through
                                ? "<!doctype html><html><body style='background:transparent;color:#eceef2'>"
                                  "<div style='background:#14171f;border-radius:12px;padding:8px'>"
                                  "<h1>Hello</h1></div></body></html>"
                                : "<!doctype html><html><body style='background:#14171f;color:#eceef2'>"
                                  "<h1>Hello</h1></body></html>",
                            scripted ? "http://127.0.0.1/" : "about:blank");
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
