// The GTK backend's message dialog on a real display (scripts/with-desktop.sh), on a desktop that
// prefers dark styles: how the window manager sees it (no title of its own, a fixed size, the dark
// variant) and how the keyboard answers it (Escape cancels, Enter takes the default button).
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "shell/gtk/gtk_shell.h"
#include "shell_test_support.h"

namespace qm::shell {
namespace {

using qm::test::run_command;

struct Shown {
  std::string window;  // the X window id
  std::string props;   // its properties as xprop prints them
};

struct Observed {
  std::vector<Shown> dialogs;
  std::vector<bool> answers;
  int exit_code = -1;
  std::string failure;
};

// The visible window of this process other than `other`, once there is one.
std::string dialog_window(const std::string& other) {
  for (int i = 0; i < 300; ++i) {
    const std::string ids =
        run_command("xdotool search --onlyvisible --pid " + std::to_string(::getpid()) + " 2>/dev/null");
    for (std::size_t at = 0; at < ids.size();) {
      const std::size_t end = ids.find('\n', at);
      const std::string id = ids.substr(at, end - at);
      if (!id.empty() && id != other) return id;
      at = end == std::string::npos ? ids.size() : end + 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

MessageDialog quit_question() {
  return MessageDialog{.title = "Quit Quillmarsh",
                       .message = "Quitting will stop tracking the task. Quit anyway?",
                       .kind = DialogKind::Info,
                       .ok_label = "Quit anyway",
                       .cancel_label = "Cancel"};
}

// Two dialogs one after the other: the first answered with Escape, the second with Enter.
Observed run_dialogs() {
  ::setenv("NO_AT_BRIDGE", "1", 1);
  // The desktop's preference, in a settings store of this process alone.
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  {
    g_autoptr(GSettings) settings = g_settings_new("org.gnome.desktop.interface");
    g_settings_set_string(settings, "color-scheme", "prefer-dark");
  }

  Observed seen;
  std::thread driver;
  std::shared_ptr<AppHandle> handle;
  auto drive = [&] {
    std::string last;
    for (const char* key : {"Escape", "Return"}) {
      const std::string id = dialog_window(last);
      if (id.empty()) {
        seen.failure = "no dialog shown";
        return;
      }
      seen.dialogs.push_back({id, run_command("xprop -id " + id +
                                              " WM_NAME _NET_WM_NAME WM_NORMAL_HINTS "
                                              "_GTK_THEME_VARIANT 2>&1")});
      if (const char* dir = std::getenv("QM_SCREENSHOT_DIR"))
        run_command("import -window " + id + " " + dir + "/dialog-" + key + ".png");
      run_command("xdotool windowactivate --sync " + id + " key " + key);
      last = id;
    }
  };

  Builder b;
  b.setup = [&](AppHandle& app) -> Result<void> {
    handle = app.shared_from_this();
    app.message_dialog(quit_question(), [&](bool first) {
      seen.answers.push_back(first);
      handle->message_dialog(quit_question(), [&](bool second) {
        seen.answers.push_back(second);
        handle->exit(0);
      });
    });
    driver = std::thread(drive);
    qm::test::end_run_after(60, app, seen.failure);
    return {};
  };
  AppContext ctx;
  ctx.config.identifier = "app.quillmarsh.dialogtest";
  ctx.config.product_name = "Dialog test";
  ctx.config.version = "0.9.0";
  seen.exit_code = gtk::run(std::move(b), std::move(ctx));
  if (driver.joinable()) driver.join();
  return seen;
}

TEST(GtkMessageDialog, LooksAndAnswersLikeTheDesktopsOwn) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (scripts/with-desktop.sh)";
  const Observed seen = run_dialogs();
  ASSERT_EQ(seen.failure, "");
  ASSERT_EQ(seen.exit_code, 0);
  ASSERT_EQ(seen.dialogs.size(), 2u);
  const std::string& props = seen.dialogs[0].props;
  // The title shows once, inside the dialog.
  EXPECT_NE(props.find("_NET_WM_NAME(UTF8_STRING) = \n"), std::string::npos) << props;
  EXPECT_EQ(props.find("Quit Quillmarsh"), std::string::npos) << props;
  // A fixed size: the smallest and the largest size the window manager may give are the same.
  const auto hint = [&](const std::string& name) {
    const std::size_t at = props.find(name);
    return at == std::string::npos ? std::string()
                                   : props.substr(at + name.size(), props.find('\n', at) - at - name.size());
  };
  EXPECT_NE(hint("program specified minimum size: "), "") << props;
  EXPECT_EQ(hint("program specified minimum size: "), hint("program specified maximum size: ")) << props;
  // The desktop prefers dark styles.
  EXPECT_NE(props.find("_GTK_THEME_VARIANT(UTF8_STRING) = \"dark\""), std::string::npos) << props;
  // Escape cancels; Enter takes the default button.
  EXPECT_EQ(seen.answers, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace qm::shell
