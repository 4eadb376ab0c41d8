// The real agent under the test desktop: its tray panel on screen, the tray over D-Bus, the quit
// path and the final offline step on SIGTERM, against the loopback mock service. Waits for
// conditions with generous limits; nothing here measures time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "auth/refresh_token_store.h"
#include "e2e_support.h"
#include "mock_service.h"
#include "sni_watcher.h"
#include "state/persisted_config.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using qm::test::run_command;
using qm::test::wait_until;

class AgentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs the test desktop (scripts/with-desktop.sh)";
    root = fs::temp_directory_path() / ("qm-e2e-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "home");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("QUILLMARSH_API_URL", mock.base_url().c_str(), 1);
    ::setenv("QUILLMARSH_SUPABASE_URL", mock.base_url().c_str(), 1);
    data_dir = root / "data" / "app.quillmarsh.agent";
    ASSERT_TRUE(qm::auth::delete_refresh_token());
    mock.on("POST", "/api/auth/device/refresh",
            qm::mock::Reply::json(200, R"({"access_token":"access-1","expires_in":3600})"));
    mock.on("POST", "/api/agent/heartbeat", qm::mock::Reply::json(200, "{}"));
    mock.on("POST", "/api/tasks/clear", qm::mock::Reply::json(200, "{}"));
  }

  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (!root.empty()) {
      (void)qm::auth::delete_refresh_token();
      fs::remove_all(root);
    }
  }

  void launch() {
    const std::string binary = std::string(QM_BINARY_DIR) + "/src/app/quillmarsh-agent";
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }

  bool running() { return pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0; }

  // Waits for the agent to end; its wait status in `status`.
  bool wait_exit(std::chrono::seconds limit = 60s) {
    const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (ended) pid = -1;
    return ended;
  }

  std::string visible_panel() {
    const auto ids = run_command("xdotool search --all --onlyvisible --pid " + std::to_string(pid) +
                                 " --name '^Quillmarsh$' 2>/dev/null");
    return ids.substr(0, ids.find('\n'));
  }

  qm::mock::MockService mock;
  fs::path root, data_dir;
  pid_t pid = -1;
  int status = 0;
};

TEST_F(AgentE2E, SignedOutShowsTheTrayPanelKeepsRunningAndQuitsFromTheMenu) {
  qm::test::SniWatcher watcher;
  ASSERT_TRUE(watcher.start());
  launch();

  std::string panel;
  ASSERT_TRUE(wait_until([&] { return !(panel = visible_panel()).empty(); }))
      << "the tray panel was never mapped";
  const std::string info = run_command("xwininfo -id " + panel);
  EXPECT_NE(info.find("Width: 324\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 628\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Map State: IsViewable"), std::string::npos) << info;

  // The page draws something: a screenshot of the window has more than one colour.
  const std::string shot = (root / "panel.png").string();
  EXPECT_TRUE(wait_until([&] {
    run_command("import -window " + panel + " " + shot + " 2>/dev/null");
    const std::string colours = run_command("identify -format %k " + shot + " 2>/dev/null");
    return !colours.empty() && std::stoul(colours) > 1;
  })) << "the panel stayed blank";

  // The tray answers a left click (Activate): the visible panel hides, a second click shows it.
  ASSERT_TRUE(wait_until([&] { return !watcher.item().empty(); })) << "no tray item registered";
  ASSERT_TRUE(watcher.activate(1800, 1060));
  EXPECT_TRUE(wait_until([&] { return visible_panel().empty(); })) << "Activate did not hide the panel";
  ASSERT_TRUE(watcher.activate(1800, 1060));
  EXPECT_TRUE(wait_until([&] { return !(panel = visible_panel()).empty(); }))
      << "Activate did not show the panel";

  // Closing the window through the window manager leaves the agent running in the tray.
  // (The window manager's close key acts on the focused window; it is sent again until it lands.)
  int tries = 0;
  EXPECT_TRUE(wait_until([&] {
    if (tries++ % 20 == 0)
      run_command("xdotool windowactivate --sync " + panel + " key --clearmodifiers alt+F4 2>/dev/null");
    return run_command("xdotool search --all --pid " + std::to_string(pid) +
                       " --name '^Quillmarsh$' 2>/dev/null")
        .empty();
  })) << "the panel was not closed: "
      << run_command(
             "for w in $(xdotool search --pid " + std::to_string(pid) +
             "); do xwininfo -id $w | grep -E 'xwininfo|Map State'; done; xprop -root _NET_ACTIVE_WINDOW");
  EXPECT_TRUE(running());
  EXPECT_TRUE(watcher.activate(10, 10)) << "the tray stopped answering";
  EXPECT_TRUE(running());

  // Quit from the menu: exit status 0.
  const int quit = watcher.menu_item_id("Quit Quillmarsh");
  ASSERT_GE(quit, 0);
  ASSERT_TRUE(watcher.click_menu_item(quit));
  ASSERT_TRUE(wait_exit()) << "the agent did not quit";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(AgentE2E, SigtermSendsTheFinalOfflineStep) {
  // Signed in: a stored refresh token and a team in state.json.
  ASSERT_TRUE(qm::auth::write_refresh_token("refresh-1"));
  qm::state::PersistedConfig config;
  config.team_id = "team-1";
  fs::create_directories(data_dir);
  ASSERT_TRUE(qm::state::save_persisted(data_dir, config));
  launch();

  // The loops are running once the first heartbeat arrived.
  ASSERT_TRUE(wait_until([&] { return mock.count("/api/agent/heartbeat") > 0; })) << "no heartbeat";
  ASSERT_EQ(mock.count("/api/tasks/clear"), 0u);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(wait_exit()) << "the agent did not end on SIGTERM";

  const auto clears = mock.requests("/api/tasks/clear");
  ASSERT_EQ(clears.size(), 1u);
  EXPECT_NE(clears[0].body.find("\"idle_close\""), std::string::npos) << clears[0].body;
  EXPECT_EQ(clears[0].header("Authorization"), "Bearer access-1");
}

TEST_F(AgentE2E, CrashReporterArgumentOnlyServesCrashReports) {
  // Signed in, so a normal start would send a heartbeat at once.
  ASSERT_TRUE(qm::auth::write_refresh_token("refresh-1"));
  qm::state::PersistedConfig config;
  config.team_id = "team-1";
  fs::create_directories(data_dir);
  ASSERT_TRUE(qm::state::save_persisted(data_dir, config));
  qm::test::SniWatcher watcher;
  ASSERT_TRUE(watcher.start());

  // The child serves while its parent (the shell here) lives, and ends when the parent is gone.
  const std::string binary = std::string(QM_BINARY_DIR) + "/src/app/quillmarsh-agent";
  const std::string out =
      run_command("sh -c '" + binary + " --crash-reporter-server=qm-e2e-" + std::to_string(::getpid()) +
                  " >/dev/null 2>&1 & child=$!; sleep 3; echo windows=$(xdotool search --all --pid $child "
                  "--name . 2>/dev/null "
                  "| wc -l); kill -0 $child && echo serving'");
  EXPECT_NE(out.find("windows=0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("serving"), std::string::npos) << out;
  wait_until([] { return false; }, std::chrono::seconds(1));  // lets a registration arrive, if any
  EXPECT_TRUE(watcher.item().empty());
  EXPECT_EQ(mock.count("/api/agent/heartbeat"), 0u);
}

}  // namespace
