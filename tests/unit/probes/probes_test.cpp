#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool, ...) would break its templates.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "platform/probes/probes.h"
#include "test_support.h"

namespace qm::platform {
namespace {

TEST(CategorizeTest, NamesMatchTheTablesInOrder) {
  struct Case {
    const char* name;
    const char* category;
  };
  const Case cases[] = {
      {"", "unknown"},
      {"bash", "other"},
      {"Code.exe", "ide"},
      {"CODE", "ide"},
      {"idea64", "ide"},
      {"sublime_text", "ide"},
      {"android studio", "ide"},
      {"nvim", "ide"},
      {"gnome-terminal", "other"},
      {"firefox-esr", "browser"},
      {"research-tool", "browser"},  // "arc" inside a longer word
      {"SLACK", "communication"},
      {"ms-teams", "communication"},
      {"thunderbird", "communication"},
      {"zoom", "meeting"},
      {"google meet", "meeting"},
      {"vscode-slack", "ide"},  // the earliest table wins
      {"chrome-zoom", "browser"},
      {"SLAC\xE2\x84\xAA", "communication"},  // KELVIN SIGN lower-cases to "k"
      {"\xFF\xFE", "other"},                  // bytes that are not UTF-8 still name something
  };
  for (const auto& c : cases) EXPECT_EQ(categorize_app_name(c.name), c.category) << '"' << c.name << '"';
}

TEST(FixedProbesTest, AnswersWhatItWasGiven) {
  FixedProbes probes(std::chrono::milliseconds(4200), "Discord");
  EXPECT_EQ(probes.system_idle_duration().value(), std::chrono::milliseconds(4200));
  EXPECT_EQ(probes.categorize_foreground_app(), "communication");
  EXPECT_EQ(FixedProbes(std::chrono::milliseconds(0), "").categorize_foreground_app(), "unknown");
}

// ---- the X11 probes on a real display --------------------------------------------------

class X11ProbesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0')
      GTEST_SKIP() << "no X display (run under scripts/with-desktop.sh)";
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr);
    root_ = DefaultRootWindow(dpy_);
  }
  void TearDown() override {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }

  Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }

  // A mapped top-level window whose _NET_WM_PID names `pid` (none: no such property).
  Window make_window(std::optional<long> pid) {
    Window w = XCreateSimpleWindow(dpy_, root_, 10, 10, 200, 100, 0, 0, 0);
    if (pid) {
      unsigned long value = static_cast<unsigned long>(*pid);
      XChangeProperty(dpy_, w, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&value), 1);
    }
    XMapWindow(dpy_, w);
    XSync(dpy_, False);
    return w;
  }

  std::optional<Window> active_window() {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, rest = 0;
    unsigned char* data = nullptr;
    std::optional<Window> result;
    if (XGetWindowProperty(dpy_, root_, atom("_NET_ACTIVE_WINDOW"), 0, 1, False, XA_WINDOW, &type, &format,
                           &count, &rest, &data) == Success &&
        data != nullptr && count == 1) {
      result = *reinterpret_cast<Window*>(data);
    }
    if (data != nullptr) XFree(data);
    return result;
  }

  // Asks the window manager to activate `w` and waits until it reports it active.
  bool activate(Window w) {
    for (int attempt = 0; attempt < 200; ++attempt) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = w;
      event.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
      event.xclient.format = 32;
      event.xclient.data.l[0] = 2;  // from a pager: honoured without focus-stealing checks
      event.xclient.data.l[1] = CurrentTime;
      XSendEvent(dpy_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
      XSync(dpy_, False);
      if (active_window() == w) return true;
      ::usleep(20'000);
    }
    return false;
  }

  // A child process whose executable file is named `name`.
  pid_t spawn_named(const std::string& name) {
    const auto exe = executables_ / name;
    std::filesystem::copy_file("/bin/sleep", exe, std::filesystem::copy_options::overwrite_existing);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(exe.c_str(), name.c_str(), "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The child has exec'd once /proc shows the new image.
    for (int i = 0; i < 500; ++i) {
      std::error_code ec;
      if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == exe) break;
      ::usleep(2'000);
    }
    child_ = pid;
    return pid;
  }

  Display* dpy_ = nullptr;
  Window root_ = 0;
  pid_t child_ = -1;
  test::TempDir executables_{"qm-probe"};  // the children's named copies of sleep
};

TEST_F(X11ProbesTest, IdleTimeComesFromTheScreenSaverExtension) {
  auto probes = make_x11_probes();
  auto idle = probes->system_idle_duration();
  ASSERT_TRUE(idle) << idle.error().text();
  EXPECT_GE(idle->count(), 0);
}

TEST_F(X11ProbesTest, ActiveWindowIsCategorizedByItsProcessExecutable) {
  const pid_t editor = spawn_named("vim");
  const Window w = make_window(editor);
  ASSERT_TRUE(activate(w));
  EXPECT_EQ(make_x11_probes()->categorize_foreground_app(), "ide");
}

TEST_F(X11ProbesTest, OwnProcessIsOther) {
  // This test program's own name matches no table.
  const Window w = make_window(::getpid());
  ASSERT_TRUE(activate(w));
  EXPECT_EQ(make_x11_probes()->categorize_foreground_app(), "other");
}

TEST_F(X11ProbesTest, WindowWithoutPidIsUnknown) {
  const Window w = make_window(std::nullopt);
  ASSERT_TRUE(activate(w));
  EXPECT_EQ(make_x11_probes()->categorize_foreground_app(), "unknown");
}

TEST_F(X11ProbesTest, VanishedActiveWindowIsUnknownAndDoesNotEndTheProcess) {
  // The root names a window that does not exist: the property query fails with BadWindow.
  unsigned long bogus = 0x3ffffff;
  XChangeProperty(dpy_, root_, atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&bogus), 1);
  XSync(dpy_, False);
  EXPECT_EQ(make_x11_probes()->categorize_foreground_app(), "unknown");
  EXPECT_TRUE(make_x11_probes()->system_idle_duration());
}

std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(X11ProbesTest, SamplesShareOneConnectionThatSurvivesAnError) {
  auto probes = make_x11_probes();
  const std::size_t before = open_fds();
  ASSERT_TRUE(probes->system_idle_duration());
  // The connection is kept, and it is the only one the samples use.
  const std::size_t after_first = open_fds();
  EXPECT_EQ(after_first, before + 1);
  unsigned long bogus = 0x3ffffff;
  XChangeProperty(dpy_, root_, atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&bogus), 1);
  XSync(dpy_, False);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(probes->categorize_foreground_app(), "unknown");
    EXPECT_TRUE(probes->system_idle_duration());
  }
  EXPECT_EQ(open_fds(), after_first);
  const Window w = make_window(::getpid());
  ASSERT_TRUE(activate(w));
  EXPECT_EQ(probes->categorize_foreground_app(), "other");
}

TEST_F(X11ProbesTest, NoDisplayGivesTheFailureResults) {
  const std::string saved = std::getenv("DISPLAY");
  ::setenv("DISPLAY", ":4093", 1);  // nothing listens there
  auto probes = make_x11_probes();
  auto idle = probes->system_idle_duration();
  const std::string category = probes->categorize_foreground_app();
  ::setenv("DISPLAY", saved.c_str(), 1);
  EXPECT_FALSE(idle);
  EXPECT_EQ(category, "unknown");
}

// ---- the desktop's probes without any source ---------------------------------------------

class WarningSink final : public log::Sink {
 public:
  bool enabled(log::Level level, std::string_view) const override { return level <= log::Level::Warn; }
  void write(const log::Record& record) override {
    std::string line(record.message);
    for (const auto& f : record.fields) line += " " + std::string(f.key) + "=" + f.value;
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// No Wayland display, no idle monitor on the bus, an X display that does not answer: idle time
// fails (callers count it as active), and the log says so once, with every source's reason.
TEST(DesktopProbesTest, WithoutAnyIdleSourceTheFailureIsLoggedOnceWithTheReasons) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const std::string saved_display = display ? display : "";
  const std::string saved_wayland = wayland ? wayland : "";
  ::setenv("DISPLAY", ":4093", 1);  // nothing listens there
  ::unsetenv("WAYLAND_DISPLAY");
  auto sink = std::make_shared<WarningSink>();
  log::set_sink(sink);
  std::vector<bool> failed;
  {
    auto probes = make_desktop_probes();
    // The probe thread settles in a moment; until then a failure is not yet final.
    for (int i = 0; i < 1000 && sink->lines().empty(); ++i) {
      failed.push_back(!probes->system_idle_duration());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int i = 0; i < 5; ++i) failed.push_back(!probes->system_idle_duration());
    EXPECT_EQ(probes->categorize_foreground_app(), "unknown");
  }
  log::set_sink(nullptr);
  ::setenv("DISPLAY", saved_display.c_str(), 1);
  if (!saved_wayland.empty()) ::setenv("WAYLAND_DISPLAY", saved_wayland.c_str(), 1);
  EXPECT_EQ(std::count(failed.begin(), failed.end(), false), 0);
  const auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 1u);
  for (const char* part : {"idle time unknown", "WAYLAND_DISPLAY unset", "X11:"})
    EXPECT_NE(lines[0].find(part), std::string::npos) << part << " in " << lines[0];
}

}  // namespace
}  // namespace qm::platform
