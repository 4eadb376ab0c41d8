#include <gtest/gtest.h>

#include "shell/shell.h"

namespace qm::shell {
namespace {

PermissionTable app_like_table() {
  const CommandGrant both{true, {}, {"tray", "widget-compact"}, {}};
  PermissionTable t;
  for (const char* key : {"plugin:window|set_size", "plugin:process|restart", "plugin:sentry|breadcrumb",
                          "plugin:sentry|envelope", "plugin:event|listen", "plugin:window|inner_size"}) {
    t.allowed[key] = {both};
  }
  return t;
}

struct Case {
  const char* cmd;
  const char* window;
  bool local;
  bool allowed;
};

TEST(Permission, GrantTableDecidesShellCommandsOwnCommandsPassForLocalPages) {
  const auto table = app_like_table();
  const Case cases[] = {
      {"plugin:window|set_size", "widget-compact", true, true},
      {"plugin:window|set_size", "tray", true, true},
      {"plugin:window|set_size", "other", true, false},
      {"plugin:window|set_size", "widget-compact", false, false},  // remote page: no local grant
      {"plugin:window|inner_size", "tray", true, true},            // held twice, same answer
      {"plugin:window|set_always_on_top", "tray", true, false},
      {"plugin:window|minimize", "widget-compact", true, false},
      {"plugin:process|exit", "tray", true, false},
      {"plugin:process|restart", "tray", true, true},
      {"plugin:sentry|breadcrumb", "tray", true, true},
      {"plugin:sentry|event", "tray", true, false},
      {"plugin:opener|open_url", "tray", true, false},
      {"plugin:Window|set_size", "tray", true, false},   // case matters
      {"plugin:window|set_size ", "tray", true, false},  // so does a trailing blank
      {"hide_window", "tray", true, true},
      {"recent_audit", "widget-compact", true, true},
      {"no_such_command", "anything", true, true},  // passes; the dispatcher answers "not found"
      {"hide_window", "tray", false, false},        // never from a foreign page
  };
  for (const auto& c : cases) {
    auto r = check_permission(table, c.cmd, {c.window, c.window, c.local, {}});
    EXPECT_EQ(r.has_value(), c.allowed)
        << c.cmd << " from " << c.window << (c.local ? " (local)" : " (remote)");
    if (!c.allowed && !r) {
      EXPECT_EQ(r.error().text(), std::string("Command ") + c.cmd + " not allowed by ACL");
    }
  }
}

TEST(Permission, DeniedWinsAndOwnCommandCheckCanBeSwitchedOn) {
  auto table = app_like_table();
  table.denied["plugin:window|set_size"] = {{true, {}, {"tray"}, {}}};
  EXPECT_FALSE(check_permission(table, "plugin:window|set_size", {"tray", "tray", true, {}}));
  EXPECT_TRUE(
      check_permission(table, "plugin:window|set_size", {"widget-compact", "widget-compact", true, {}}));
  table.check_own_commands = true;
  EXPECT_FALSE(check_permission(table, "hide_window", {"tray", "tray", true, {}}));
}

TEST(Permission, RemoteGrantsMatchThePageUrlAndWebviewPatterns) {
  PermissionTable t;
  t.allowed["plugin:app|version"] = {{false, "https://*.example.org/*", {}, {"main-*"}}};
  EXPECT_TRUE(check_permission(t, "plugin:app|version", {"w", "main-1", false, "https://a.example.org/x"}));
  EXPECT_FALSE(check_permission(t, "plugin:app|version", {"w", "main-1", false, "https://example.com/x"}));
  EXPECT_FALSE(check_permission(t, "plugin:app|version", {"w", "side", false, "https://a.example.org/x"}));
  EXPECT_FALSE(check_permission(t, "plugin:app|version", {"w", "main-1", true, "qm://localhost/"}));
}

TEST(Permission, GlobMatching) {
  const struct {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"tray", "tray", true},
      {"tray", "tray2", false},
      {"tray", "tra", false},
      {"*", "", true},
      {"*", "anything", true},
      {"widget-*", "widget-compact", true},
      {"widget-*", "widget", false},
      {"t?ay", "tray", true},
      {"t?ay", "tay", false},
      {"*a*b", "xxaxxb", true},
      {"*a*b", "xxaxxbc", false},
      {"", "", true},
      {"", "x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(Menu, RejectsEmptyAndDuplicateIds) {
  Menu menu;
  EXPECT_TRUE(menu.append_item("quit", "Quit"));
  menu.append_separator();
  EXPECT_FALSE(menu.append_item("quit", "Again"));
  EXPECT_FALSE(menu.append_item("", "No id"));
  ASSERT_EQ(menu.items().size(), 2u);
  EXPECT_TRUE(menu.items()[1].separator);
}

}  // namespace
}  // namespace qm::shell
