// The real agent in a Wayland session (tests/e2e/wayland_session.sh names it in QM_SESSION),
// against the loopback mock service: the heartbeats report idle after a minute without input and
// active again after a key in a Wayland program, and name the foreground program's category as far
// as the compositor tells it, for a Wayland and an X11 (Xwayland) program. Input goes through the
// compositor's own input path: the outer display's for a nested compositor, a virtual keyboard on
// sway. Every wait is for a heartbeat or a line of a program; nothing here measures time.
// The agent's windows (X11 windows on the session's Xwayland) open at the tray icon when the host
// clicks it, the widget stays above a maximized Wayland program, neither is offered to a task
// list, and without a tray host each desktop action reaches the running agent. Screenshots of
// both windows over a light and a dark backdrop go to QM_SCREENSHOT_DIR, where it is set.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../e2e_support.h"
#include "../signed_in.h"
#include "../x11_close.h"
#include "auth/store/refresh_token_store.h"
#include "mock_service.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::test::run_command;
using qm::test::wait_until;

// What each session is expected to tell: the idle source the agent settles on, and the category
// of a Wayland and an X11 program in front. GNOME tells a plain client nothing of its Wayland
// windows; _NET_ACTIVE_WINDOW still names an X11 one.
struct Session {
  std::string name;
  std::string idle_source;
  std::string wayland_category;
  std::string x11_category;
};
const Session kSessions[] = {
    {"gnome", "org.gnome.Mutter.IdleMonitor", "unknown", "meeting"},
    {"mutter", "org.gnome.Mutter.IdleMonitor", "unknown", "meeting"},
    {"kwin", "ext_idle_notifier_v1", "communication", "meeting"},
    {"sway", "org_kde_kwin_idle", "communication", "meeting"},
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A program with extra environment whose standard output is kept line by line.
class Program {
 public:
  Program(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      for (const auto& [key, value] : env) ::setenv(key.c_str(), value.c_str(), 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    reader_ = std::thread([this, fd = out[0]] {
      std::string pending;
      char buf[512];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        pending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
          std::lock_guard lock(mutex_);
          lines_.push_back(pending.substr(0, nl));
        }
      }
      ::close(fd);
    });
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  bool said(const std::string& line) {
    std::lock_guard lock(mutex_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

int run(const std::string& command) {
  return std::system(command.c_str());
}

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

std::ostream& operator<<(std::ostream& os, const Rect& r) {
  return os << r.width << "x" << r.height << "+" << r.x << "+" << r.y;
}

// How far a point lies outside a rectangle (0 inside it).
int distance(const Rect& r, int x, int y) {
  const int dx = std::max({r.x - x, 0, x - (r.x + r.width)});
  const int dy = std::max({r.y - y, 0, y - (r.y + r.height)});
  return std::max(dx, dy);
}

// An X window's place on the session's Xwayland, as xdotool tells it.
std::optional<Rect> geometry_of(const std::string& id) {
  const std::string out = run_command("xdotool getwindowgeometry --shell " + id + " 2>/dev/null");
  Rect r;
  if (std::sscanf(out.c_str(), "WINDOW=%*d X=%d Y=%d WIDTH=%d HEIGHT=%d", &r.x, &r.y, &r.width, &r.height) !=
      4)
    return std::nullopt;
  return r;
}

// The share of a screenshot's pixels within `r` that are `colour` (a window there shows through).
double share_of_colour(const fs::path& shot, const Rect& r, const std::string& colour) {
  std::ostringstream crop;
  crop << r.width << "x" << r.height << "+" << r.x << "+" << r.y;
  const std::string out = run_command(
      "convert '" + shot.string() + "' -crop " + crop.str() + " +repage -fuzz 4% -fill '#ff00ff' -opaque '" +
      colour + "' -fill black +opaque '#ff00ff' -fill white -opaque '#ff00ff' -format '%[fx:mean]' info:");
  return out.empty() ? -1 : std::stod(out);
}

struct Beat {
  long long idle_seconds = -1;
  long long interval_active = -1;
  long long interval_idle = -1;
  std::string category;
};

class WaylandSession : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* name = std::getenv("QM_SESSION");
    if (name == nullptr) GTEST_SKIP() << "run by tests/e2e/wayland_session.sh";
    for (const auto& s : kSessions)
      if (s.name == name) session = s;
    ASSERT_FALSE(session.name.empty()) << "no expectations for session " << name;
    root = qm::test::use_fresh_home("qm-wayland-", mock.base_url());
    mock.on("POST", "/api/auth/device/refresh",
            qm::mock::Reply::json(200, R"({"access_token":"access-1","expires_in":3600})"));
    mock.on("POST", "/api/agent/heartbeat", qm::mock::Reply::json(200, "{}"));
    // The panel's page shows a team of two, as a member sees it.
    mock.on("GET", "/api/agent/bootstrap", qm::mock::Reply::json(200, R"({
      "user": {"id": "u1", "display_name": "Mia Example", "email": "mia@example.test", "locale": "en"},
      "role": "member", "team": {"id": "team-1", "name": "Team One", "slug": "team-one"},
      "tasks": [], "current": null, "activity_today": {"active_seconds": 0, "idle_seconds": 0},
      "team_snapshot": [
        {"user_id": "u1", "display_name": "Mia Example", "email": "mia@example.test", "role": "member",
         "status": "online", "manual_status": null, "away_reason": null, "last_seen_at": null, "current": null},
        {"user_id": "u2", "display_name": "Ugo Mate", "email": "ugo@example.test", "role": "member",
         "status": "online", "manual_status": null, "away_reason": null, "last_seen_at": null, "current": null}]})"));
    ASSERT_TRUE(qm::test::store_signed_in_member(root / "data" / "app.quillmarsh.agent"));
  }

  void TearDown() override {
    windows.clear();
    if (agent > 0) {
      ::kill(agent, SIGKILL);
      ::waitpid(agent, nullptr, 0);
    }
    if (!root.empty()) {
      (void)qm::auth::delete_refresh_token();
      fs::remove_all(root);
    }
  }

  void start_agent() {
    log_file = root / "agent.log";
    const std::string binary = std::string(QM_BINARY_DIR) + "/src/app/quillmarsh-agent";
    agent = ::fork();
    if (agent == 0) {
      ::setenv("QUILLMARSH_LOG", "info", 1);
      ::setenv("NO_COLOR", "1", 1);
      if (!std::freopen(log_file.c_str(), "w", stdout)) ::_exit(126);
      ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }

  // The loop's heartbeats (each counts 20 seconds) from the `from`-th request on.
  std::vector<Beat> loop_beats(std::size_t from) {
    std::vector<Beat> out;
    const auto all = mock.requests("/api/agent/heartbeat");
    for (std::size_t i = from; i < all.size(); ++i) {
      const auto j = nlohmann::json::parse(all[i].body, nullptr, false);
      if (!j.is_object()) continue;
      Beat b{j.value("idle_seconds", -1LL), j.value("interval_active_seconds", -1LL),
             j.value("interval_idle_seconds", -1LL), j.value("window_category", "")};
      if (b.interval_active + b.interval_idle == 20) out.push_back(b);
    }
    return out;
  }

  // The first loop heartbeat from the `from`-th request on that `want` accepts.
  template <class Want>
  std::optional<Beat> wait_for_beat(std::size_t from, Want want, std::chrono::seconds limit) {
    std::optional<Beat> found;
    wait_until(
        [&] {
          for (const auto& b : loop_beats(from))
            if (want(b)) return (found = b).has_value();
          return false;
        },
        limit);
    return found;
  }

  // A program's window on the session, `backend` "wayland" or "x11", under the program name
  // `program` (its app id and executable), titled `title`; returns once it has the keyboard.
  // With a colour, the window is filled with it and maximized.
  Program& open_window(const std::string& program, const std::string& backend, const std::string& title,
                       const std::string& colour = "") {
    // GNOME Shell starts in its overview, as after a login, and windows then open behind it,
    // without the keyboard; a member leaves it first.
    if (session.name == "gnome") {
      const std::string property =
          "gdbus call --session --dest org.gnome.Shell --object-path /org/gnome/Shell "
          "--method org.freedesktop.DBus.Properties.";
      EXPECT_TRUE(wait_until(
          [&] {
            return run(property + "Set org.gnome.Shell OverviewActive '<false>' >/dev/null && " + property +
                       "Get org.gnome.Shell OverviewActive | grep -q false") == 0;
          },
          30s))
          << "GNOME Shell stayed in its overview";
    }
    const fs::path copy = root / program;
    fs::copy_file(QM_TEST_WINDOW, copy, fs::copy_options::overwrite_existing);
    windows.push_back(std::make_unique<Program>(
        colour.empty() ? std::vector<std::string>{copy.string(), title}
                       : std::vector<std::string>{copy.string(), title, colour},
        std::vector<std::pair<std::string, std::string>>{{"GDK_BACKEND", backend}}));
    Program& w = *windows.back();
    // sway focuses a new window only when the one in front allows it; asked, it does.
    if (session.name == "sway") {
      EXPECT_TRUE(wait_until(
          [&] {
            return run("swaymsg -q '[title=\"^" + title + "$\"] focus' 2>/dev/null") == 0 ||
                   w.said("focused");
          },
          60s));
    }
    if (session.name != "sway" && !colour.empty()) {
      // A window that opens while another one has the keyboard does not get it on GNOME: a
      // member clicks it, once it shows (it fills the screen; away from the agent's windows).
      const auto [x, y] = away_from_agent();
      const fs::path shot = root / "backdrop.png";
      EXPECT_TRUE(wait_until(
          [&] {
            return screenshot(shot) && share_of_colour(shot, {x, y, 1, 1}, colour) == 1;
          },
          60s))
          << title << " never showed";
      click(x, y);
    }
    EXPECT_TRUE(wait_until([&] { return w.said("focused"); }, 60s)) << title << " never had the keyboard";
    return w;
  }

  // A key pressed as a member does: on the outer display that a nested compositor reads, or on
  // sway's virtual keyboard.
  void press_key(Program& window, const std::string& key) {
    if (session.name == "sway") {
      ASSERT_EQ(run("wtype -k " + key), 0);
    } else {
      ASSERT_EQ(run(on_outer("xdotool mousemove 400 300 key " + key)), 0);
    }
    ASSERT_TRUE(wait_until([&] { return window.said("key " + key); }, 30s))
        << "the key never reached the window";
  }

  // The agent's visible window named `name` on the session's Xwayland ("" while none shows).
  std::string agent_window(const std::string& name) {
    const auto ids = run_command("xdotool search --all --onlyvisible --pid " + std::to_string(agent) +
                                 " --name '^" + name + "$' 2>/dev/null");
    return ids.substr(0, ids.find('\n'));
  }

  // The session's screen size, in the X server's pixels.
  std::pair<int, int> screen_size() {
    int w = 0, h = 0;
    EXPECT_EQ(std::sscanf(run_command("xdotool getdisplaygeometry").c_str(), "%d %d", &w, &h), 2);
    return {w, h};
  }

  // A point of the screen away from the agent's visible windows.
  std::pair<int, int> away_from_agent() {
    const auto [w, h] = screen_size();
    std::vector<Rect> shown;
    for (const char* name : {"Quillmarsh", "Quillmarsh widget"})
      if (const auto id = agent_window(name); !id.empty())
        if (const auto r = geometry_of(id)) shown.push_back(*r);
    const std::pair<int, int> candidates[] = {
        {w / 4, h / 2}, {w * 3 / 4, h / 2}, {w / 2, h * 3 / 4}, {w / 4, h * 3 / 4}};
    for (const auto& p : candidates)
      if (std::all_of(shown.begin(), shown.end(),
                      [&](const Rect& r) { return distance(r, p.first, p.second) > 16; }))
        return p;
    return candidates[0];
  }

  // The whole session's picture, as the compositor shows it.
  bool screenshot(const fs::path& file) {
    if (session.name == "sway") return run("grim '" + file.string() + "'") == 0;
    return run(on_outer("import -window root '" + file.string() + "'")) == 0;
  }
  fs::path shots_dir() {
    const char* dir = std::getenv("QM_SCREENSHOT_DIR");
    fs::path out = dir ? fs::path(dir) : root / "shots";
    fs::create_directories(out);
    return out;
  }

  // The screen as it is now, kept under `dir` for whoever reads a failure.
  std::string keep_screen(const fs::path& dir, const std::string& name) {
    const fs::path file = dir / (session.name + "-" + name + ".png");
    return screenshot(file) ? file.string() : "none taken";
  }

  // The agent's icon in the host's panel: the centre of the largest patch of its teal on the
  // screen, while neither of the agent's windows shows (they have the same teal).
  std::optional<std::pair<int, int>> tray_icon() {
    const fs::path shot = root / "icon.png";
    if (!screenshot(shot)) return std::nullopt;
    std::istringstream patches(
        run_command("convert '" + shot.string() +
                    "' -fuzz 12% -fill black +opaque '#019DB9' -fill white -opaque '#019DB9' "
                    "-define connected-components:verbose=true -connected-components 8 null: 2>/dev/null"));
    std::optional<std::pair<int, int>> best;
    int best_area = 40;
    for (std::string line; std::getline(patches, line);) {
      int w, h, x, y, area;
      char colour[64];
      if (std::sscanf(line.c_str(), " %*d: %dx%d+%d+%d %*s %d %63s", &w, &h, &x, &y, &area, colour) != 6)
        continue;
      if (std::string(colour) != "srgb(255,255,255)" || area <= best_area) continue;
      best_area = area;
      best = std::pair{x + w / 2, y + h / 2};
    }
    return best;
  }

  // A click as a member makes one, through the compositor's own input path; GNOME's extension
  // opens the item's menu on a single click and activates it on a double click.
  void click(int x, int y, bool twice = false) {
    if (session.name == "sway") {
      const std::string seat = "swaymsg -q seat seat0 cursor ";
      ASSERT_EQ(run(seat + "set " + std::to_string(x) + " " + std::to_string(y)), 0);
      for (int i = 0; i < (twice ? 2 : 1); ++i)
        ASSERT_EQ(run(seat + "press button1 && " + seat + "release button1"), 0);
    } else {
      ASSERT_EQ(run(on_outer("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click " +
                             (twice ? "--repeat 2 --delay 100 " : "") + "1")),
                0);
    }
  }

  // A later start of the agent with a desktop action, which hands it to the running one.
  void action(const std::string& name) {
    const std::string binary = std::string(QM_BINARY_DIR) + "/src/app/quillmarsh-agent";
    const pid_t second = ::fork();
    if (second == 0) {
      ::execl(binary.c_str(), binary.c_str(), "--action", name.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ASSERT_TRUE(wait_until([&] { return ::waitpid(second, &status, WNOHANG) == second; }, 30s))
        << name << ": the later start kept running";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name;
  }

  // A command on the outer display that a nested compositor takes its input from.
  static std::string on_outer(const std::string& command) {
    const char* auth = std::getenv("QM_INPUT_XAUTHORITY");
    return std::string("DISPLAY=") + std::getenv("QM_INPUT_DISPLAY") + " XAUTHORITY=" + (auth ? auth : "") +
           " " + command;
  }

  Session session;
  qm::mock::MockService mock;
  fs::path root, log_file;
  pid_t agent = -1;
  std::vector<std::unique_ptr<Program>> windows;
};

TEST_F(WaylandSession, HeartbeatsCarryTheCompositorsIdleTimeAndForeground) {
  start_agent();
  ASSERT_TRUE(wait_until([&] { return !loop_beats(0).empty(); }, 90s)) << "no heartbeat\n"
                                                                       << read_file(log_file);
  // The probe thread names its source once the compositor answered, which may be after that beat.
  EXPECT_TRUE(wait_until(
      [&] { return read_file(log_file).find("source=" + session.idle_source) != std::string::npos; }, 60s))
      << read_file(log_file);

  // Nobody touches anything: within three beats of the minute the loop counts the time as idle.
  const auto idle = wait_for_beat(
      0, [](const Beat& b) { return b.interval_idle == 20; }, 150s);
  ASSERT_TRUE(idle) << "no idle heartbeat\n" << read_file(log_file);
  EXPECT_GE(idle->idle_seconds, 60);
  std::cout << "[" << session.name << "] first idle heartbeat: idle_seconds=" << idle->idle_seconds << "\n";

  // A key in a Wayland program: active again, and the program's category where it is told.
  Program& wayland = open_window("slack", "wayland", "qm-wayland-window");
  press_key(wayland, "a");
  std::size_t mark = mock.count("/api/agent/heartbeat");
  const auto active = wait_for_beat(
      mark, [](const Beat& b) { return b.interval_active == 20; }, 60s);
  ASSERT_TRUE(active) << "no active heartbeat after the key\n" << read_file(log_file);
  EXPECT_LT(active->idle_seconds, 60);
  EXPECT_EQ(active->category, session.wayland_category);
  std::cout << "[" << session.name << "] after the key: idle_seconds=" << active->idle_seconds
            << " window_category=" << active->category << "\n";

  // An X11 program in front, through Xwayland.
  Program& x11 = open_window("zoom", "x11", "qm-x11-window");
  press_key(x11, "b");
  mark = mock.count("/api/agent/heartbeat");
  const auto x11_beat = wait_for_beat(
      mark, [](const Beat& b) { return b.interval_active == 20; }, 60s);
  ASSERT_TRUE(x11_beat) << read_file(log_file);
  EXPECT_EQ(x11_beat->category, session.x11_category);
  std::cout << "[" << session.name << "] X11 program in front: window_category=" << x11_beat->category
            << "\n";

  EXPECT_EQ(read_file(log_file).find("idle time unknown"), std::string::npos) << read_file(log_file);
}

TEST_F(WaylandSession, TheWindowsOpenAtTheTrayAndStayAboveAMaximizedWindow) {
  const bool has_host = session.name != "mutter";
  // sway places its floating windows itself, and keeps them above the tiled ones.
  const bool placed_by_agent = session.name != "sway";
  start_agent();
  const fs::path shots = shots_dir();
  const auto [screen_w, screen_h] = screen_size();
  if (!has_host) {
    ASSERT_TRUE(
        wait_until([&] { return read_file(log_file).find("no tray host") != std::string::npos; }, 60s))
        << read_file(log_file);
  }

  int round = 0;
  for (const std::string colour : {"white", "black"}) {
    SCOPED_TRACE(colour + " backdrop");
    // The panel of the round before goes first: a window that opens while another program has
    // the keyboard does not get it on GNOME.
    if (const auto shown = agent_window("Quillmarsh"); !shown.empty()) {
      ASSERT_TRUE(qm::test::send_close_request(shown));
      ASSERT_TRUE(wait_until([&] { return agent_window("Quillmarsh").empty(); }, 30s));
    }
    windows.clear();
    Program& backdrop = open_window("qm-backdrop", "wayland", "qm-backdrop-" + colour, colour);

    // The panel: a click on the icon where a host shows it; else a desktop action, at the pointer.
    std::pair<int, int> at{screen_w / 2, screen_h / 2};
    if (has_host) {
      std::optional<std::pair<int, int>> icon;
      ASSERT_TRUE(wait_until([&] { return (icon = tray_icon()).has_value(); }, 60s))
          << "the icon never showed (the last screen: " << keep_screen(shots, "no-icon-" + colour)
          << "); the watcher's items: "
          << run_command(
                 "gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path "
                 "/StatusNotifierWatcher --method org.freedesktop.DBus.Properties.Get "
                 "org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems 2>&1")
          << "\nthe session's log:\n"
          << read_file(std::getenv("QM_SESSION_LOG") ? std::getenv("QM_SESSION_LOG") : "")
          << "\nthe agent's log:\n"
          << read_file(log_file);
      at = *icon;
      ASSERT_NO_FATAL_FAILURE(click(at.first, at.second, session.name == "gnome"));
    } else {
      ASSERT_EQ(
          run(on_outer("xdotool mousemove " + std::to_string(at.first) + " " + std::to_string(at.second))),
          0);
      ASSERT_NO_FATAL_FAILURE(action(round == 0 ? "show-panel" : "check-updates"));
    }
    std::string panel;
    ASSERT_TRUE(wait_until([&] { return !(panel = agent_window("Quillmarsh")).empty(); }, 30s))
        << "the panel did not show\n"
        << read_file(log_file);
    std::optional<Rect> panel_at;
    const bool near = wait_until(
        [&] {
          panel_at = geometry_of(panel);
          return panel_at && distance(*panel_at, at.first, at.second) <= 48;
        },
        10s);
    ASSERT_TRUE(panel_at);
    std::cout << "[" << session.name << "] panel " << *panel_at << " for a click at " << at.first << ","
              << at.second << "\n";
    if (placed_by_agent) {
      EXPECT_TRUE(near) << "the panel at " << *panel_at << " is far from " << at.first << "," << at.second;
      EXPECT_GE(panel_at->x, 0);
      EXPECT_GE(panel_at->y, 0);
      EXPECT_LE(panel_at->x + panel_at->width, screen_w);
      EXPECT_LE(panel_at->y + panel_at->height, screen_h);
      EXPECT_NE(run_command("xprop -id " + panel + " _NET_WM_STATE").find("_NET_WM_STATE_SKIP_TASKBAR"),
                std::string::npos);
    }

    if (agent_window("Quillmarsh widget").empty()) {
      ASSERT_NO_FATAL_FAILURE(action("toggle-widget"));
    }
    std::string widget;
    ASSERT_TRUE(wait_until([&] { return !(widget = agent_window("Quillmarsh widget")).empty(); }, 30s))
        << "the widget did not show";
    // Mapped, it paints its page a moment later: over the backdrop, as soon as it shows.
    std::optional<Rect> widget_at;
    const fs::path both = shots / (session.name + "-" + colour + "-both.png");
    EXPECT_TRUE(wait_until(
        [&] {
          widget_at = geometry_of(widget);
          return widget_at && screenshot(both) && share_of_colour(both, *widget_at, colour) < 0.3;
        },
        30s))
        << "the widget never showed over the backdrop: " << both;

    // The maximized program takes the keyboard (a click on it, away from both windows): the
    // widget stays in front of it.
    const auto away = away_from_agent();
    if (session.name == "sway")
      ASSERT_EQ(run("swaymsg -q '[title=\"^qm-backdrop-" + colour + "$\"] focus'"), 0);
    else
      ASSERT_NO_FATAL_FAILURE(click(away.first, away.second));
    ASSERT_NO_FATAL_FAILURE(press_key(backdrop, round == 0 ? "c" : "d"));
    const fs::path shot = shots / (session.name + "-" + colour + "-widget-over-maximized.png");
    ASSERT_TRUE(screenshot(shot));
    const auto widget_now = geometry_of(widget);
    ASSERT_TRUE(widget_now);
    std::cout << "[" << session.name << "] widget " << *widget_now << "\n";
    EXPECT_LT(share_of_colour(shot, *widget_now, colour), 0.3)
        << "the maximized window covers the widget at " << *widget_now << ": " << shot;
    if (placed_by_agent) {
      const std::string state = run_command("xprop -id " + widget + " _NET_WM_STATE");
      EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
      EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
    }
    ++round;
  }

  if (has_host) return;
  // Without a host the other desktop actions reach the agent too.
  ASSERT_NO_FATAL_FAILURE(action("toggle-widget"));
  EXPECT_TRUE(wait_until([&] { return agent_window("Quillmarsh widget").empty(); }, 30s))
      << "toggle-widget did not hide the widget";
  ASSERT_NO_FATAL_FAILURE(action("toggle-widget"));
  EXPECT_TRUE(wait_until([&] { return !agent_window("Quillmarsh widget").empty(); }, 30s))
      << "toggle-widget did not show the widget";
  ASSERT_NO_FATAL_FAILURE(action("sign-out"));
  EXPECT_TRUE(wait_until(
      [&] {
        auto token = qm::auth::read_refresh_token();
        return token && !*token;
      },
      30s))
      << "sign-out did not remove the stored session";
  ASSERT_NO_FATAL_FAILURE(action("quit"));
  int status = 0;
  ASSERT_TRUE(wait_until([&] { return ::waitpid(agent, &status, WNOHANG) == agent; }, 30s))
      << "quit did not end it";
  agent = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string text = read_file(log_file);
  EXPECT_EQ(text.find("no tray host"), text.rfind("no tray host")) << "said more than once:\n" << text;
}

}  // namespace
