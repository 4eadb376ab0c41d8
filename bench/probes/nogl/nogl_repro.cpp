// Painting without GL on WebKitGTK 4.1 (2.50.x): which way of asking for it holds. One or two
// windows, the second view related to the first (one web process), an optional RGBA visual, and a
// page with an optional trigger. Prints "ended <reason>" when a web process ends, "alive" when all
// views lived through the run, and exits 1 or 0 to match.
//
//   nogl_repro [--policy none|ctor|after|mixed] [--views 1|2] [--rgba] [--trigger none|blink|transform]
//              [--seconds N]
// "ctor" sets the policy on the settings a view is made with, "after" on the view once made, "mixed"
// makes only the first view paint without GL. WEBKIT_DISABLE_COMPOSITING_MODE=1 in the environment
// is the process-wide way.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int ended = 0;

const char* trigger_css(const std::string& trigger) {
  if (trigger == "blink")
    return "@keyframes b{0%{opacity:1}50%{opacity:.35}}i{display:inline-block;width:8px;height:8px;"
           "border-radius:50%;background:#3c6;animation:b 2s steps(1,end) infinite}";
  if (trigger == "transform") return "i{display:inline-block;width:8px;height:8px;transform:rotate(180deg)}";
  return "";
}

WebKitWebView* make_view(const std::string& policy, WebKitWebView* related) {
  WebKitSettings* settings = webkit_settings_new();
  if (policy == "ctor" || (policy == "mixed" && related == nullptr))
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  auto* view = WEBKIT_WEB_VIEW(
      related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", settings, nullptr)
              : g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, nullptr));
  g_object_unref(settings);
  if (policy == "after")
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
                     std::printf("ended %d\n", static_cast<int>(reason));
                     ++ended;
                   }),
                   nullptr);
  return view;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  std::string policy = "none", trigger = "none";
  int views = 1, seconds = 5;
  bool rgba = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rgba") rgba = true;
    if (i + 1 >= argc) continue;
    if (a == "--policy")
      policy = argv[++i];
    else if (a == "--views")
      views = std::atoi(argv[++i]);
    else if (a == "--trigger")
      trigger = argv[++i];
    else if (a == "--seconds")
      seconds = std::atoi(argv[++i]);
  }
  const std::string page = std::string("<!doctype html><style>body{background:#14171f;color:#eee}") +
                           trigger_css(trigger) + "</style><body><i></i> 0:42</body>";
  WebKitWebView* first = nullptr;
  for (int n = 0; n < views; ++n) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 324, 200);
    if (rgba) {
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
        gtk_widget_set_visual(window, visual);
      gtk_widget_set_app_paintable(window, TRUE);
    }
    gtk_widget_realize(window);
    WebKitWebView* view = make_view(policy, first);
    if (!first) first = view;
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_html(view, page.c_str(), "about:blank");
    gtk_widget_show_all(window);
  }
  g_timeout_add_seconds(
      seconds,
      +[](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  if (!ended) std::puts("alive");
  return ended ? 1 : 0;
}
