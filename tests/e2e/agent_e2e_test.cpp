// The real agent under the test desktop: its tray panel on screen, the tray over D-Bus, the quit
// path and the final offline step on SIGTERM, a second start, a close request from the window
// manager, and the tray answering while Quit or Sign out waits for the service, against the
// loopback mock service. Waits for conditions with generous limits; nothing here measures time.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../unit/audit/audit_test_support.h"
#include "auth/store/refresh_token_store.h"
#include "e2e_support.h"
#include "mock_service.h"
#include "signed_in.h"
#include "sni_watcher.h"
#include "state/persisted_config.h"
#include "x11_close.h"

// Last: Xlib's macros (None, Status, ...) would clash with the headers above.
#include <X11/Xlib.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using qm::test::read_file;
using qm::test::run_command;
using qm::test::send_close_request;
using qm::test::wait_until;

// Holds the mock's answers to chosen requests until the test lets them go.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return open_; });
  }
  void release() {
    {
      std::lock_guard lock(m_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Changes to the agent's environment: a name and its value, or none to remove it.
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

class AgentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs the test desktop (scripts/with-desktop.sh)";
    root = qm::test::use_fresh_home("qm-e2e-", mock.base_url());
    data_dir = root / "data" / "app.quillmarsh.agent";
    ASSERT_TRUE(qm::auth::delete_refresh_token());
    mock.on("POST", "/api/auth/device/refresh",
            qm::mock::Reply::json(200, R"({"access_token":"access-1","expires_in":3600})"));
    mock.on("POST", "/api/agent/heartbeat", qm::mock::Reply::json(200, "{}"));
    mock.on("POST", "/api/tasks/clear", qm::mock::Reply::json(200, "{}"));
  }

  void TearDown() override {
    held.release();  // before the mock stops: its connections wait on it
    for (pid_t p : {pid, second}) {
      if (p <= 0) continue;
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    if (!root.empty()) {
      (void)qm::auth::delete_refresh_token();
      fs::remove_all(root);
    }
  }

  // With a `log` file, the agent's INFO records and above go there.
  static pid_t start_agent(const fs::path& log = {}, std::vector<std::string> args = {},
                           const Env& env = {}) {
    const std::string binary = std::string(QM_BINARY_DIR) + "/src/app/quillmarsh-agent";
    args.insert(args.begin(), binary);
    const pid_t child = ::fork();
    if (child == 0) {
      for (const auto& [name, value] : env)
        value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
      if (!log.empty()) {
        ::setenv("QUILLMARSH_LOG", "info", 1);
        ::setenv("NO_COLOR", "1", 1);
        if (!std::freopen(log.c_str(), "w", stdout)) ::_exit(126);
      }
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(binary.c_str(), argv.data());
      ::_exit(127);
    }
    return child;
  }
  void launch(const fs::path& log = {}, const Env& env = {}) {
    pid = start_agent(log, {}, env);
    ASSERT_GE(pid, 0);
  }

  bool running() { return pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0; }

  // Waits for the agent (or the process in `who`) to end; its wait status in `status`.
  bool wait_exit(std::chrono::seconds limit = 60s) { return wait_exit(pid, limit); }
  bool wait_exit(pid_t& who, std::chrono::seconds limit = 60s) {
    const bool ended = wait_until([&] { return ::waitpid(who, &status, WNOHANG) == who; }, limit);
    if (ended) who = -1;
    return ended;
  }

  std::string panel_window(bool visible_only) {
    const auto ids =
        run_command(std::string("xdotool search --all ") + (visible_only ? "--onlyvisible " : "") + "--pid " +
                    std::to_string(pid) + " --name '^Quillmarsh$' 2>/dev/null");
    return ids.substr(0, ids.find('\n'));
  }
  std::string visible_panel() { return panel_window(true); }

  // Starts the agent with a tray host present; returns once its tray item registered.
  void launch_in_tray(const fs::path& log = {}, const Env& env = {}) {
    ASSERT_TRUE(tray.start());
    launch(log, env);
    ASSERT_TRUE(wait_until([&] { return !tray.item().empty(); })) << "no tray item registered";
  }
  // Chooses the tray menu's entry labelled `label`; the menu is exported a moment after the item
  // registers.
  static void choose(qm::test::SniWatcher& host, const std::string& label) {
    ASSERT_TRUE(wait_until([&] { return host.choose(label); })) << "no menu entry " << label;
  }
  void choose(const std::string& label) { choose(tray, label); }

  // Quits the running agent as the desktop entry's Quit does; it ends with 0.
  void quit_by_action() {
    second = start_agent({}, {"--action", "quit"});
    ASSERT_GE(second, 0);
    ASSERT_TRUE(wait_exit(second)) << "the later start kept running";
    ASSERT_TRUE(wait_exit()) << "the agent did not quit";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  // Signed in: a stored refresh token and a team in state.json.
  void sign_in() { ASSERT_TRUE(qm::test::store_signed_in_member(data_dir)); }

  Gate held;  // outlives the mock, whose connections may wait on it
  qm::mock::MockService mock;
  fs::path root, data_dir;
  qm::test::SniWatcher tray;  // the tray host, for the tests that start it
  pid_t pid = -1, second = -1;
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
  // Its height follows its page's content from the first layout on.
  EXPECT_NE(info.find("Map State: IsViewable"), std::string::npos) << info;

  // The page draws something: a screenshot of the window has more than one colour.
  const std::string shot = (root / "panel.png").string();
  EXPECT_TRUE(wait_until([&] {
    run_command("timeout 10 import -window " + panel + " " + shot + " 2>/dev/null");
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

  // A close request from the window manager hides the panel; the agent stays in the tray, and the
  // tray shows the same panel again.
  ASSERT_TRUE(send_close_request(panel));
  EXPECT_TRUE(wait_until([&] { return visible_panel().empty(); }))
      << "the close request did not hide the panel";
  EXPECT_EQ(panel_window(false), panel) << "the panel was destroyed";
  EXPECT_TRUE(running());
  EXPECT_TRUE(watcher.activate(10, 10)) << "the tray stopped answering";
  EXPECT_TRUE(wait_until([&] { return visible_panel() == panel; }))
      << "the tray did not show the panel again";
  EXPECT_TRUE(running());

  // Quit from the menu: exit status 0.
  choose(watcher, "Quit Quillmarsh");
  ASSERT_TRUE(wait_exit()) << "the agent did not quit";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Each web process loads the module that hands its freed memory back, from beside the agent.
TEST_F(AgentE2E, TheWebProcessLoadsTheAgentsModule) {
  launch();
  ASSERT_TRUE(wait_until([&] { return !visible_panel().empty(); })) << "the tray panel was never mapped";
  auto maps_module = [&] {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string pid_field, comm, state;
      pid_t parent = 0;
      if (!(stat >> pid_field >> comm >> state >> parent) || parent != pid || comm != "(WebKitWebProces)")
        continue;
      std::ifstream maps(entry.path() / "maps");
      const std::string text{std::istreambuf_iterator<char>(maps), {}};
      if (text.find("/lib/quillmarsh/web-process/libqm_web_process.so") != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(wait_until(maps_module)) << "no web process of the agent maps its module";
}

// From its first frame the panel shows nothing but its page: no light toolkit background while
// the page is still loading (without a compositor the page's transparent parts are black).
TEST_F(AgentE2E, ThePanelShowsNoToolkitBackgroundBeforeItsPage) {
  launch();
  std::string panel;
  ASSERT_TRUE(wait_until([&] { return !(panel = visible_panel()).empty(); }))
      << "the tray panel was never mapped";
  const std::string shot = (root / "first.png").string();
  std::vector<double> means;
  // Until the page has painted: its frame is dark but not black.
  ASSERT_TRUE(wait_until(
      [&] {
        run_command("timeout 10 import -window " + panel + " " + shot + " 2>/dev/null");
        const std::string mean = run_command("identify -format '%[fx:mean]' " + shot + " 2>/dev/null");
        if (mean.empty()) return false;
        means.push_back(std::stod(mean));
        return means.back() > 0.02;
      },
      60s))
      << "the page never painted";
  for (const double m : means)
    EXPECT_LT(m, 0.5) << "a light frame before the page: " << ::testing::PrintToString(means);
}

TEST_F(AgentE2E, SigtermSendsTheFinalOfflineStep) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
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
  ASSERT_NO_FATAL_FAILURE(sign_in());
  qm::test::SniWatcher watcher;
  ASSERT_TRUE(watcher.start());

  // The child serves its end of a socket pair while the other end (ours here) is open, and ends
  // when it closes.
  const std::string binary = std::string(QM_BINARY_DIR) + "/src/app/quillmarsh-agent";
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::string arg = "--crash-reporter-server=3";
  char* argv[] = {const_cast<char*>(binary.c_str()), arg.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, binary.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pair[1]);
  const std::string out = run_command("sleep 3; echo windows=$(xdotool search --all --pid " +
                                      std::to_string(child) + " --name . 2>/dev/null | wc -l)");
  EXPECT_NE(out.find("windows=0\n"), std::string::npos) << out;
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the child stopped serving";
  ::close(pair[0]);
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  wait_until([] { return false; }, std::chrono::seconds(1));  // lets a registration arrive, if any
  EXPECT_TRUE(watcher.item().empty());
  EXPECT_EQ(mock.count("/api/agent/heartbeat"), 0u);
}

TEST_F(AgentE2E, SecondStartShowsTheFirstOnesPanelAndEndsWithZero) {
  ASSERT_NO_FATAL_FAILURE(sign_in());  // the panel starts hidden
  ASSERT_NO_FATAL_FAILURE(launch_in_tray());
  const std::string first_item = tray.item();
  ASSERT_TRUE(wait_until([&] { return !panel_window(false).empty(); })) << "the panel was never built";
  EXPECT_TRUE(visible_panel().empty());

  second = start_agent();
  ASSERT_GE(second, 0);
  ASSERT_TRUE(wait_exit(second)) << "the second copy kept running";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(wait_until([&] { return !visible_panel().empty(); }))
      << "the first copy did not show its panel";
  EXPECT_TRUE(running());
  EXPECT_EQ(tray.item(), first_item);
  auto config = qm::state::load_persisted_config(data_dir);
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->team_id, "team-1");
}

// One property of the agent's StatusNotifierItem, as a host reads it; null when it cannot.
GVariant* item_property(qm::test::SniWatcher& host, const char* name) {
  GVariant* reply = host.call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}
std::string item_text(qm::test::SniWatcher& host, const char* name) {
  g_autoptr(GVariant) v = item_property(host, name);
  return v && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : "?";
}
// The tooltip's title and its line.
std::pair<std::string, std::string> item_tooltip(qm::test::SniWatcher& host) {
  g_autoptr(GVariant) v = item_property(host, "ToolTip");
  if (!v || !g_variant_is_of_type(v, G_VARIANT_TYPE("(sa(iiay)ss)"))) return {"?", "?"};
  const gchar *title = nullptr, *text = nullptr;
  g_variant_get(v, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, &text);
  return {title, text};
}

// Hosts name the icon by its title, keep their settings for it by its id and show its tooltip;
// the tooltip follows the member's state. The token a host hands over before a click goes with
// the panel that click shows.
TEST_F(AgentE2E, TheTrayItemNamesItselfAndTheMembersState) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(launch_in_tray());
  EXPECT_EQ(item_text(tray, "Title"), "Quillmarsh");
  EXPECT_EQ(item_text(tray, "Id"), "app.quillmarsh.agent");
  EXPECT_EQ(item_tooltip(tray), (std::pair<std::string, std::string>{"Quillmarsh", "Online"}));

  g_autoptr(GVariant) given =
      tray.call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "ProvideXdgActivationToken",
                g_variant_new("(s)", "qm-e2e-token-1"), "()");
  ASSERT_TRUE(given);
  ASSERT_TRUE(tray.activate(1800, 1060));
  std::string panel;
  ASSERT_TRUE(wait_until([&] { return !(panel = visible_panel()).empty(); }))
      << "Activate did not show the panel";
  EXPECT_TRUE(wait_until([&] {
    return run_command("xprop -id " + panel + " _NET_STARTUP_ID").find("\"qm-e2e-token-1\"") !=
           std::string::npos;
  })) << run_command("xprop -id " + panel + " _NET_STARTUP_ID");

  choose("Sign out");
  EXPECT_TRUE(wait_until([&] { return item_tooltip(tray).second == "Signed out"; }))
      << "the tooltip says " << item_tooltip(tray).second;
}

// A host may give up on an item that is still there and then shows no icon. The item registers by
// its object path: with a well-known name of its own, GNOME's AppIndicator extension watches that
// name too and now and then drops the item as the watch reports in. When the host names the
// item as dropped, by its bus name alone or joined to its path with "/" (KDE) or "@" (GNOME),
// the agent registers again, and not for another item. A host that keeps dropping it is asked 5
// times, and a host that starts again gets the item and those 5 times anew.
TEST_F(AgentE2E, TheTrayItemRegistersAgainWhenTheHostDropsIt) {
  const fs::path log = root / "agent.log";
  auto host = std::make_unique<qm::test::SniWatcher>();
  ASSERT_TRUE(host->start());
  launch(log);
  ASSERT_TRUE(wait_until([&] { return !host->item().empty(); })) << "no tray item registered";
  EXPECT_EQ(host->registered_as(), "/StatusNotifierItem");
  const std::string item = host->item();
  // The registrations the agent sent for every drop so far: a call to the item returns after it
  // handled the drops before it, and its registrations reach the host before that reply.
  auto settled = [&] {
    EXPECT_EQ(item_text(*host, "Id"), "app.quillmarsh.agent");
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return host->registrations();
  };
  const struct {
    std::string dropped;
    int registrations;
  } cases[] = {
      {":1.9999", 1},
      {":1.9999/StatusNotifierItem", 1},
      {item + "@/StatusNotifierItem", 2},
      {item + "/StatusNotifierItem", 3},
      {item, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dropped);
    ASSERT_TRUE(host->drop(c.dropped));
    EXPECT_EQ(settled(), c.registrations);
  }
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(host->drop(item));
  EXPECT_EQ(settled(), 6);
  const std::string text = read_file(log);
  EXPECT_NE(text.find("registering it again"), std::string::npos) << text;
  const auto gave_up = text.find("keeps dropping the icon");
  EXPECT_NE(gave_up, std::string::npos) << text;
  EXPECT_EQ(gave_up, text.rfind("keeps dropping the icon")) << "said more than once:\n" << text;

  host.reset();
  host = std::make_unique<qm::test::SniWatcher>();
  ASSERT_TRUE(host->start());
  ASSERT_TRUE(wait_until([&] { return host->registrations() == 1; })) << "the restarted host got no item";
  ASSERT_TRUE(host->drop(item));
  EXPECT_EQ(settled(), 2);
}

// With no tray host the agent says so once and stays reachable: each of the desktop entry's
// actions, started as the desktop starts it, reaches the running agent, and an action for an
// agent that is not running starts none (Quit) or starts it.
TEST_F(AgentE2E, WithoutATrayHostTheDesktopActionsReachTheAgent) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  const fs::path log = root / "agent.log";
  launch(log);
  ASSERT_TRUE(wait_until([&] { return !panel_window(false).empty(); })) << "the panel was never built";
  ASSERT_TRUE(wait_until([&] { return read_file(log).find("no tray host") != std::string::npos; }))
      << read_file(log);

  auto action = [&](const std::string& name) {
    second = start_agent({}, {"--action", name});
    ASSERT_GE(second, 0);
    ASSERT_TRUE(wait_exit(second)) << name << ": the later start kept running";
    ASSERT_TRUE(WIFEXITED(status)) << name;
    EXPECT_EQ(WEXITSTATUS(status), 0) << name;
  };
  auto widget = [&] {
    const auto ids = run_command("xdotool search --all --onlyvisible --pid " + std::to_string(pid) +
                                 " --name '^Quillmarsh widget$' 2>/dev/null");
    return ids.substr(0, ids.find('\n'));
  };
  ASSERT_TRUE(visible_panel().empty());
  action("show-panel");
  EXPECT_TRUE(wait_until([&] { return !visible_panel().empty(); })) << "show-panel";
  ASSERT_TRUE(send_close_request(visible_panel()));
  ASSERT_TRUE(wait_until([&] { return visible_panel().empty(); }));
  action("check-updates");
  EXPECT_TRUE(wait_until([&] { return !visible_panel().empty(); })) << "check-updates";

  action("toggle-widget");
  EXPECT_TRUE(wait_until([&] { return !widget().empty(); })) << "toggle-widget did not show the widget";
  action("toggle-widget");
  EXPECT_TRUE(wait_until([&] { return widget().empty(); })) << "toggle-widget did not hide the widget";

  action("sign-out");
  EXPECT_TRUE(wait_until([&] {
    auto token = qm::auth::read_refresh_token();
    return token && !*token;
  })) << "sign-out did not remove the stored session";
  EXPECT_TRUE(running());

  ASSERT_NO_FATAL_FAILURE(quit_by_action());
  const std::string text = read_file(log);
  EXPECT_EQ(text.find("no tray host"), text.rfind("no tray host")) << "said more than once:\n" << text;

  // Nothing runs: Quit starts nothing (an agent would not end) and ends with 0.
  action("quit");
}

// A Wayland compositor without a screen (weston's headless back end) on a socket in `runtime`.
class HeadlessWayland {
 public:
  bool start(const fs::path& runtime) {
    runtime_ = runtime;
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
      ::execlp("weston", "weston", "--backend=headless-backend.so", "--socket=qm-wayland", "--idle-time=0",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid_ > 0 && wait_until([&] { return fs::exists(runtime / "qm-wayland"); });
  }
  ~HeadlessWayland() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // What a client of it needs in its environment.
  Env env() const { return {{"XDG_RUNTIME_DIR", runtime_.string()}, {"WAYLAND_DISPLAY", "qm-wayland"}}; }

 private:
  fs::path runtime_;
  pid_t pid_ = -1;
};

// On a Wayland session with Xwayland the windows go through the X server, where the agent places
// them and keeps the widget above and out of the taskbar; without an X server it still starts,
// runs and answers a later start.
TEST_F(AgentE2E, OnAWaylandSessionTheWindowsPreferTheXServer) {
  HeadlessWayland wayland;
  ASSERT_TRUE(wayland.start(root / "wayland-runtime")) << "weston did not come up";
  auto env = wayland.env();
  env.emplace_back("GDK_BACKEND", std::nullopt);
  launch({}, env);
  EXPECT_TRUE(wait_until([&] { return !visible_panel().empty(); })) << "the panel is not an X11 window";
  ASSERT_NO_FATAL_FAILURE(quit_by_action());

  env.emplace_back("DISPLAY", std::nullopt);
  ASSERT_NO_FATAL_FAILURE(launch_in_tray({}, env));
  EXPECT_TRUE(running());
  ASSERT_NO_FATAL_FAILURE(quit_by_action());
}

// A start that gets no agent says so in a dialog: the window of `pid` (any, when none is given)
// that shows, once there is one. The signed-in agent's panel starts hidden, so a visible window
// named like the product is that dialog.
std::string visible_dialog(pid_t pid = -1) {
  const auto ids = run_command(std::string("xdotool search --all --onlyvisible ") +
                               (pid > 0 ? "--pid " + std::to_string(pid) + " " : "") +
                               "--name '^Quillmarsh$' 2>/dev/null");
  return ids.substr(0, ids.find('\n'));
}

// An instance lock that cannot be taken would let two agents run on the same files: no start,
// and a word to the member.
TEST_F(AgentE2E, InstanceLockThatCannotBeTakenStopsTheStartWithADialog) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  fs::create_directories(data_dir / "instance.lock");  // a folder: it cannot be opened as the lock
  launch();
  std::string dialog;
  ASSERT_TRUE(wait_until([&] { return !(dialog = visible_dialog(pid)).empty() || !running(); }));
  ASSERT_FALSE(dialog.empty()) << "ended without a word";
  ASSERT_TRUE(send_close_request(dialog));
  ASSERT_TRUE(wait_exit()) << "the start went on";
  EXPECT_EQ(mock.count("/api/agent/heartbeat"), 0u);
}

// A second desktop session of the same member (its own session bus) cannot reach the agent of
// the first: it is told at once, in a dialog, and ends.
TEST_F(AgentE2E, StartInAnotherSessionIsToldTheAgentRunsThere) {
  ASSERT_NO_FATAL_FAILURE(sign_in());  // the first one's panel starts hidden
  ASSERT_NO_FATAL_FAILURE(launch_in_tray());
  ASSERT_TRUE(wait_until([&] { return !panel_window(false).empty(); })) << "the panel was never built";
  const std::string binary = std::string(QM_BINARY_DIR) + "/src/app/quillmarsh-agent";
  second = ::fork();
  if (second == 0) {
    ::setpgid(0, 0);  // with its session's bus daemon, ended as one below
    ::execlp("dbus-run-session", "dbus-run-session", "--", binary.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GE(second, 0);
  struct EndSession {
    pid_t group;
    ~EndSession() { ::kill(-group, SIGKILL); }
  } end_session{second};
  std::string dialog;
  EXPECT_TRUE(wait_until([&] {
    int ended = 0;
    return !(dialog = visible_dialog()).empty() || ::waitpid(second, &ended, WNOHANG) == second;
  })) << "the second start neither ended nor spoke";
  ASSERT_FALSE(dialog.empty()) << "the second start ended without a word";
  ASSERT_TRUE(send_close_request(dialog));
  ASSERT_TRUE(wait_exit(second)) << "the second start kept running";
  EXPECT_TRUE(running());
  EXPECT_TRUE(visible_panel().empty());  // nothing was asked of the first one
}

// Under umask 000 everything the agent makes at a start is the member's alone.
TEST_F(AgentE2E, UnderUmaskZeroWhatTheAgentMakesIsOwnerOnly) {
  const fs::path cache = root / "cache";
  const char* desktop_cache = std::getenv("XDG_CACHE_HOME");
  const std::string kept = desktop_cache ? desktop_cache : "";
  ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  const mode_t mask = ::umask(0);
  launch();
  ::umask(mask);
  if (kept.empty())
    ::unsetenv("XDG_CACHE_HOME");
  else
    ::setenv("XDG_CACHE_HOME", kept.c_str(), 1);
  ASSERT_TRUE(wait_until([&] { return !panel_window(false).empty(); })) << "the panel was never built";
  ASSERT_TRUE(wait_until([&] { return fs::exists(data_dir / "webview"); }));
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777u;
  };
  for (const auto& folder : {root / "data", data_dir, data_dir / "webview", cache,
                             cache / "app.quillmarsh.agent", cache / "app.quillmarsh.agent/webview"})
    EXPECT_EQ(mode(folder), 0700u) << folder;
  for (const auto& file : {data_dir / "audit.sqlite", data_dir / "instance.lock"})
    EXPECT_EQ(mode(file), 0600u) << file;
  EXPECT_TRUE(running());
}

// Quit without a tracked task while the service holds the offline heartbeat: the tray still
// answers and shows the panel; the agent ends once the step is through.
TEST_F(AgentE2E, QuitWaitingForTheServiceLeavesTheTrayAnswering) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  mock.on("POST", "/api/agent/heartbeat", [this](const qm::mock::RecordedRequest& r) {
    if (r.body.find(R"("manual_status":"offline")") != std::string::npos) held.wait();
    return qm::mock::Reply::json(200, "{}");
  });
  ASSERT_NO_FATAL_FAILURE(launch_in_tray());
  ASSERT_TRUE(wait_until([&] { return mock.count("/api/agent/heartbeat") > 0; })) << "no heartbeat";

  ASSERT_NO_FATAL_FAILURE(choose("Quit Quillmarsh"));
  auto offline_sent = [&] {
    for (const auto& r : mock.requests("/api/agent/heartbeat"))
      if (r.body.find(R"("manual_status":"offline")") != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(wait_until(offline_sent)) << "no offline heartbeat";

  EXPECT_TRUE(tray.activate(10, 10)) << "the tray did not answer";
  EXPECT_TRUE(wait_until([&] { return !visible_panel().empty(); })) << "the panel was not shown";
  EXPECT_TRUE(running());
  EXPECT_EQ(mock.count("/api/tasks/clear"), 0u) << "the step went on before the held heartbeat was answered";

  held.release();
  ASSERT_TRUE(wait_exit()) << "the agent did not quit";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(mock.count("/api/tasks/clear"), 1u);
}

// SIGTERM while Quit waits for a token before its offline step: the end waits for the step, which
// still sends the offline heartbeat and the task clear, and the agent ends with zero.
TEST_F(AgentE2E, SigtermDuringQuitLetsTheOfflineStepFinish) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  std::atomic<bool> hold_refresh{false};
  // Every token lives under a minute, so every use of one refreshes first.
  mock.on("POST", "/api/auth/device/refresh", [&](const qm::mock::RecordedRequest&) {
    if (hold_refresh) held.wait();
    return qm::mock::Reply::json(200, R"({"access_token":"access-1","expires_in":30})");
  });
  const fs::path log = root / "agent.log";
  ASSERT_NO_FATAL_FAILURE(launch_in_tray(log));
  ASSERT_TRUE(wait_until([&] { return mock.count("/api/agent/heartbeat") > 0; })) << "no heartbeat";

  hold_refresh = true;
  const std::size_t refreshes = mock.count("/api/auth/device/refresh");
  ASSERT_NO_FATAL_FAILURE(choose("Quit Quillmarsh"));
  ASSERT_TRUE(wait_until([&] { return mock.count("/api/auth/device/refresh") > refreshes; }))
      << "the quit asked for no token";
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(wait_until([&] {
    return !running() ||
           read_file(log).find("exit: waiting for the quit's offline step") != std::string::npos;
  })) << read_file(log);
  ASSERT_TRUE(running()) << "SIGTERM cut the quit short";

  held.release();
  ASSERT_TRUE(wait_exit()) << "the agent did not end";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::size_t offline = 0;
  for (const auto& r : mock.requests("/api/agent/heartbeat"))
    offline += r.body.find(R"("manual_status":"offline")") != std::string::npos;
  EXPECT_EQ(offline, 1u) << "the offline heartbeat did not reach the service";
  EXPECT_EQ(mock.count("/api/tasks/clear"), 1u);
}

// Sign out while a token refresh is held by the service: the tray still answers and shows the
// panel; the sign-out completes after the refresh.
TEST_F(AgentE2E, SignOutBehindAHeldRefreshLeavesTheTrayAnswering) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  mock.on("POST", "/api/auth/device/refresh", [this](const qm::mock::RecordedRequest&) {
    held.wait();
    return qm::mock::Reply::json(200, R"({"access_token":"access-1","expires_in":3600})");
  });
  ASSERT_NO_FATAL_FAILURE(launch_in_tray());
  ASSERT_TRUE(wait_until([&] { return mock.count("/api/auth/device/refresh") > 0; })) << "no refresh";

  ASSERT_NO_FATAL_FAILURE(choose("Sign out"));
  EXPECT_TRUE(tray.activate(10, 10)) << "the tray did not answer";
  EXPECT_TRUE(wait_until([&] { return !visible_panel().empty(); })) << "the panel was not shown";
  auto token = qm::auth::read_refresh_token();
  ASSERT_TRUE(token);
  EXPECT_EQ(token->value_or(""), "refresh-1") << "the sign-out did not wait for the refresh";

  held.release();
  EXPECT_TRUE(wait_until([&] {
    auto t = qm::auth::read_refresh_token();
    return t && !*t && !fs::exists(data_dir / "state.json");
  })) << "the sign-out did not complete";
  EXPECT_TRUE(running());
}

// ---- the agent when its surroundings fail ------------------------------------------------------

// The event types in an audit database, oldest first; empty when it cannot be read.
std::vector<std::string> audit_events(const fs::path& db_path) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT event_type FROM events ORDER BY id", -1, &st, nullptr) == SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW)
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}
bool has_event_starting(const fs::path& db_path, const std::string& prefix) {
  for (const auto& e : audit_events(db_path))
    if (e.starts_with(prefix)) return true;
  return false;
}

class SurroundingsE2E : public AgentE2E {
 protected:
  fs::path audit_db() const { return data_dir / "audit.sqlite"; }
  bool offline_beat_sent(const std::string& bearer = "Bearer access-1") {
    for (const auto& r : mock.requests("/api/agent/heartbeat"))
      if (r.body.find(R"("manual_status":"offline")") != std::string::npos &&
          r.header("Authorization") == bearer)
        return true;
    return false;
  }
  void expect_final_offline_step(const std::string& bearer = "Bearer access-1") {
    EXPECT_TRUE(offline_beat_sent(bearer)) << "no offline heartbeat";
    const auto clears = mock.requests("/api/tasks/clear");
    ASSERT_EQ(clears.size(), 1u);
    EXPECT_NE(clears[0].body.find(R"("idle_close")"), std::string::npos) << clears[0].body;
    EXPECT_EQ(clears[0].header("Authorization"), bearer);
  }
  bool first_heartbeat() {
    return wait_until([&] { return mock.count("/api/agent/heartbeat") > 0 || !running(); }) && running();
  }
};

// A garbage or half-cut audit database: the agent sets it aside, bytes kept, starts a new one,
// says so in it, and runs as usual.
TEST_F(SurroundingsE2E, ADamagedAuditLogIsSetAsideAndTheAgentRuns) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  {  // a log a long-running agent would have, as the agent writes it
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(audit_db().c_str(), &db), SQLITE_OK);
    sqlite3_exec(db,
                 "CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, event_type TEXT NOT NULL, "
                 "created_at TEXT NOT NULL DEFAULT (datetime('now')));"
                 "CREATE INDEX events_at_idx ON events(created_at);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
                 "INSERT INTO events(event_type) SELECT 'heartbeat_sent' FROM n;",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  const std::string whole = read_file(audit_db());
  ASSERT_GT(whole.size(), 64u * 1024);
  const fs::path log = root / "agent.log";
  for (const std::string& damaged : {std::string(8192, 'Z'), whole.substr(0, whole.size() / 2)}) {
    SCOPED_TRACE(damaged.size());
    for (const auto& entry : fs::directory_iterator(data_dir))
      if (entry.path().filename().string().starts_with("audit")) fs::remove(entry.path());
    std::ofstream(audit_db(), std::ios::binary) << damaged;
    mock.clear_requests();

    ASSERT_NO_FATAL_FAILURE(launch(log));
    ASSERT_TRUE(first_heartbeat()) << "the agent did not come up: " << read_file(log);
    ASSERT_TRUE(wait_until([&] { return has_event_starting(audit_db(), "heartbeat_sent"); }))
        << read_file(log);
    fs::path set_aside;
    for (const auto& entry : fs::directory_iterator(data_dir))
      if (entry.path().filename().string().starts_with("audit.damaged-")) set_aside = entry.path();
    ASSERT_FALSE(set_aside.empty()) << "nothing set aside";
    EXPECT_EQ(read_file(set_aside), damaged) << "the damaged bytes were not kept";
    const auto events = audit_events(audit_db());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "audit_set_aside:" + set_aside.filename().string());
    EXPECT_NE(read_file(log).find("audit: damaged database set aside"), std::string::npos) << read_file(log);

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_TRUE(wait_exit());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// Another program holds the audit log as the agent starts: the agent goes on without it, sends
// its heartbeats, and opens it once it is free, noting how long it was out.
TEST_F(SurroundingsE2E, AnAuditLogLockedAtStartIsOpenedOnceItIsFree) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  const fs::path log = root / "agent.log";
  qm::test::ExclusiveLock other(audit_db());
  ASSERT_NO_FATAL_FAILURE(launch(log));
  ASSERT_TRUE(first_heartbeat()) << "the agent did not come up: " << read_file(log);
  EXPECT_NE(read_file(log).find("audit: database not available, going on without the audit log"),
            std::string::npos)
      << read_file(log);
  // Past the lock's time-out as it was before: still running.
  ASSERT_TRUE(wait_until([&] { return mock.count("/api/agent/heartbeat") > 1 || !running(); }));
  ASSERT_TRUE(running()) << read_file(log);

  other.release();
  EXPECT_TRUE(wait_until([&] { return has_event_starting(audit_db(), "audit_opened_late:"); }, 90s))
      << read_file(log);
  EXPECT_TRUE(wait_until([&] { return has_event_starting(audit_db(), "heartbeat_sent"); }, 60s));
  EXPECT_TRUE(running());
}

// The exit's 3-second limit holds while another program holds the audit log: the step's last
// write is left waiting, and the agent ends without its warning.
TEST_F(SurroundingsE2E, TheExitLimitHoldsWithTheAuditLogLocked) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  const fs::path log = root / "agent.log";
  ASSERT_NO_FATAL_FAILURE(launch(log));
  ASSERT_TRUE(first_heartbeat()) << read_file(log);
  ASSERT_TRUE(wait_until([&] { return has_event_starting(audit_db(), "heartbeat_sent"); }));
  qm::test::ExclusiveLock other(audit_db());
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(wait_exit());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string out = read_file(log);
  EXPECT_NE(out.find("exit flush timed out"), std::string::npos) << out;
  EXPECT_EQ(out.find("leave_session: task clear audit failed"), std::string::npos) << out;
  expect_final_offline_step();
}

// The service refuses the access token while the agent counts an hour left on it (a suspend, a
// revocation): the heartbeat refreshes once and goes out again with the new token, which the
// final offline step uses too.
TEST_F(SurroundingsE2E, ARefusedTokenIsRefreshedAndTheHeartbeatSentAgain) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  mock.once("POST", "/api/auth/device/refresh",
            qm::mock::Reply::json(200, R"({"access_token":"access-1","expires_in":3600})"));
  mock.on("POST", "/api/auth/device/refresh",
          qm::mock::Reply::json(200, R"({"access_token":"access-2","expires_in":3600})"));
  auto refuse_first = [](const qm::mock::RecordedRequest& r) {
    return qm::mock::Reply::json(r.header("Authorization") == "Bearer access-1" ? 401 : 200, "{}");
  };
  mock.on("POST", "/api/agent/heartbeat", refuse_first);
  mock.on("POST", "/api/tasks/clear", refuse_first);
  const fs::path log = root / "agent.log";
  ASSERT_NO_FATAL_FAILURE(launch(log));

  auto accepted = [&] {
    for (const auto& r : mock.requests("/api/agent/heartbeat"))
      if (r.header("Authorization") == "Bearer access-2") return true;
    return false;
  };
  ASSERT_TRUE(wait_until([&] { return accepted() || !running(); }, 45s)) << read_file(log);
  EXPECT_EQ(mock.count("/api/auth/device/refresh"), 2u);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(wait_exit());
  EXPECT_TRUE(offline_beat_sent("Bearer access-2")) << "the offline step used the refused token";
}

// The hang-up a session sends as it ends: the final offline step, then exit status 0.
TEST_F(SurroundingsE2E, SighupSendsTheFinalOfflineStep) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(first_heartbeat());
  ASSERT_EQ(::kill(pid, SIGHUP), 0);
  ASSERT_TRUE(wait_exit()) << "the agent did not end on SIGHUP";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  expect_final_offline_step();
}

// The X server going away under the agent (an X session's logout): the final offline step still
// goes out before the agent ends.
TEST_F(SurroundingsE2E, LosingTheDisplaySendsTheFinalOfflineStep) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  // A display of its own, to take away.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t xvfb = ::fork();
  ASSERT_GE(xvfb, 0);
  if (xvfb == 0) {
    ::close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "1280x800x24",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  ASSERT_FALSE(number.empty()) << "Xvfb did not start";
  const std::string shared_display = std::getenv("DISPLAY");
  ::setenv("DISPLAY", (":" + number).c_str(), 1);
  const fs::path log = root / "agent.log";
  launch(log);
  ::setenv("DISPLAY", shared_display.c_str(), 1);

  const bool up = first_heartbeat();
  ::kill(xvfb, SIGKILL);
  ::waitpid(xvfb, nullptr, 0);
  ASSERT_TRUE(up) << read_file(log);
  ASSERT_TRUE(wait_exit()) << "the agent did not end without its display";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  expect_final_offline_step();
}

}  // namespace
