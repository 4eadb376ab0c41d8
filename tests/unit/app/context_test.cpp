#include "app/context.h"

#include <gtest/gtest.h>

#include "update/minisign.h"

namespace qm::app {
namespace {

TEST(AppContext, Identity) {
  auto ctx = build_app_context({});
  EXPECT_EQ(ctx.config.identifier, "app.quillmarsh.agent");
  EXPECT_EQ(ctx.config.product_name, "Quillmarsh");
  EXPECT_EQ(ctx.config.version, "0.9.0");
  ASSERT_EQ(ctx.config.plugin_settings.size(), 1u);
  const auto& updater = ctx.config.plugin_settings.at("updater");
  EXPECT_EQ(updater.at("endpoints"), nlohmann::json::array({"https://releases.quillmarsh.com/latest.json"}));
  EXPECT_TRUE(update::parse_public_key_base64(updater.at("pubkey").get<std::string>()));
}

TEST(AppContext, ContentSecurityPolicy) {
  const std::string csp = build_app_context({}).config.csp;
  EXPECT_EQ(
      csp,
      "default-src 'self'; script-src 'self'; connect-src 'self' http://localhost:3000 "
      "https://quillmarsh.com "
      "https://*.quillmarsh.com https://*.supabase.co; img-src 'self' data:; style-src 'self' "
      "'unsafe-inline'; font-src 'self' data:; object-src 'none'; base-uri 'self'; frame-ancestors 'none'");
}

TEST(AppContext, WindowsAreTheTrayPanelOnly) {
  auto ctx = build_app_context({});
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const auto& w = ctx.config.windows[0];
  EXPECT_EQ(w.label, "tray");
  EXPECT_EQ(w.url, "/tray");
  EXPECT_EQ(w.title, "Quillmarsh");
  EXPECT_EQ(w.width, 324.0);
  EXPECT_EQ(w.height, 628.0);
  EXPECT_FALSE(w.x || w.y || w.min_width || w.max_width || w.min_height || w.max_height);
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.transparent);
  EXPECT_FALSE(w.resizable);
  EXPECT_TRUE(w.skip_taskbar);
  EXPECT_FALSE(w.always_on_top);
  EXPECT_FALSE(w.shadow);
  EXPECT_FALSE(w.center);
  EXPECT_FALSE(w.zoom_hotkeys_enabled);
}

TEST(AppContext, WidgetWindow) {
  const auto w = widget_window_config();
  EXPECT_EQ(w.label, "widget-compact");
  EXPECT_EQ(w.url, "/widget/compact");
  EXPECT_EQ(w.title, "Quillmarsh widget");
  EXPECT_EQ(w.width, 520.0);
  EXPECT_EQ(w.height, 42.0);
  EXPECT_EQ(w.min_width, 320.0);
  EXPECT_EQ(w.min_height, 42.0);
  EXPECT_EQ(w.max_width, 2400.0);
  EXPECT_EQ(w.max_height, 320.0);
  EXPECT_TRUE(w.visible && w.transparent && w.always_on_top && w.skip_taskbar);
  EXPECT_FALSE(w.decorations || w.resizable || w.shadow || w.center || w.x || w.y);
}

TEST(WindowGrants, EveryGrantIsLocalToBothWindows) {
  const auto table = window_grants();
  for (const auto& [key, grants] : table.allowed) {
    EXPECT_EQ(grants.size(), 1u) << key;
    for (const auto& g : grants) {
      EXPECT_TRUE(g.local) << key;
      EXPECT_EQ(g.windows, (std::vector<std::string>{"tray", "widget-compact"})) << key;
      EXPECT_TRUE(g.webviews.empty()) << key;
    }
  }
  EXPECT_TRUE(table.denied.empty());
  EXPECT_FALSE(table.check_own_commands);
}

TEST(WindowGrants, ThroughTheShellsCheck) {
  const auto table = window_grants();
  const auto from = [](std::string window) {
    return shell::CallerInfo{window, window, true, "qm://localhost/"};
  };
  struct Case {
    const char* cmd;
    const char* window;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:window|set_size", "widget-compact", true},
      {"plugin:window|set_size", "tray", true},
      {"plugin:window|set_size", "other", false},
      {"plugin:window|set_always_on_top", "tray", false},
      {"plugin:window|set_always_on_top", "widget-compact", false},
      {"plugin:window|minimize", "tray", false},
      {"plugin:process|exit", "tray", false},
      {"plugin:process|restart", "tray", true},
      {"plugin:process|restart", "widget-compact", true},
      {"plugin:sentry|breadcrumb", "tray", true},
      {"plugin:sentry|envelope", "widget-compact", true},
      {"plugin:sentry|event", "tray", false},
      {"plugin:opener|open_url", "tray", false},
      {"plugin:dialog|message", "tray", false},
      {"plugin:notification|notify", "tray", false},
      {"plugin:autostart|enable", "tray", false},
      {"plugin:updater|check", "tray", true},
      {"plugin:event|listen", "widget-compact", true},
      {"plugin:Window|set_size", "tray", false},
      {"plugin:window|set_size ", "tray", false},
  };
  for (const auto& c : cases) {
    auto r = shell::check_permission(table, c.cmd, from(c.window));
    EXPECT_EQ(r.has_value(), c.allowed) << c.cmd << " from " << c.window;
    if (!c.allowed && !r) {
      EXPECT_EQ(r.error().text(), std::string("Command ") + c.cmd + " not allowed by ACL");
    }
  }
  // A remote page gets nothing, even in a granted window.
  EXPECT_FALSE(
      shell::check_permission(table, "plugin:window|set_size",
                              shell::CallerInfo{"tray", "tray", false, "https://evil.example.com/"}));
}

}  // namespace
}  // namespace qm::app
