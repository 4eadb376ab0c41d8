// The real agent in a Wayland session (tests/e2e/wayland_session.sh names it in QM_SESSION),
// against the loopback mock service: the heartbeats report idle after a minute without input and
// active again after a key in a Wayland program, and name the foreground program's category as far
// as the compositor tells it, for a Wayland and an X11 (Xwayland) program. Input goes through the
// compositor's own input path: the outer display's for a nested compositor, a virtual keyboard on
// sway. Every wait is for a heartbeat or a line of a program; nothing here measures time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../e2e_support.h"
#include "../signed_in.h"
#include "auth/store/refresh_token_store.h"
#include "mock_service.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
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
  Program& open_window(const std::string& program, const std::string& backend, const std::string& title) {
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
        std::vector<std::string>{copy.string(), title},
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
    EXPECT_TRUE(wait_until([&] { return w.said("focused"); }, 60s)) << title << " never had the keyboard";
    return w;
  }

  // A key pressed as a member does: on the outer display that a nested compositor reads, or on
  // sway's virtual keyboard.
  void press_key(Program& window, const std::string& key) {
    if (session.name == "sway") {
      ASSERT_EQ(run("wtype -k " + key), 0);
    } else {
      const char* auth = std::getenv("QM_INPUT_XAUTHORITY");
      const std::string outer =
          std::string("DISPLAY=") + std::getenv("QM_INPUT_DISPLAY") + " XAUTHORITY=" + (auth ? auth : "");
      ASSERT_EQ(run(outer + " xdotool mousemove 400 300 key " + key), 0);
    }
    ASSERT_TRUE(wait_until([&] { return window.said("key " + key); }, 30s))
        << "the key never reached the window";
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

}  // namespace
