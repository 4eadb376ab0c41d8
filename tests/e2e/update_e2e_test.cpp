// The installed agent updates itself: `cmake --install` into a temporary HOME (with an agent that
// trusts the test's key), a release host offering a newer signed build, the tray page's check at
// start, "Restart now" in its banner, and the agent running again as the new version from the
// switched `current` folder. Waits for conditions with generous limits; nothing measures time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "e2e_support.h"
#include "mock_service.h"
#include "sni_watcher.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::test::read_file;
using qm::test::run_command;
using qm::test::wait_until;

std::string sh(const fs::path& p) {
  return "'" + p.string() + "'";
}

std::string platform() {
#if defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-x86_64";
#endif
}

class UpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs the test desktop (scripts/with-desktop.sh)";
    root = tmp.path();
    prefix = root / "home" / ".local";
    fs::create_directories(prefix);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (prefix / "share").c_str(), 1);
    ::setenv("QUILLMARSH_API_URL", mock.base_url().c_str(), 1);
    ::setenv("QUILLMARSH_SUPABASE_URL", mock.base_url().c_str(), 1);
    ::setenv("QUILLMARSH_UPDATE_URL", (mock.base_url() + "/latest.json").c_str(), 1);
    ::setenv("QUILLMARSH_LOG", "info", 1);
    ::setenv("NO_COLOR", "1", 1);
  }

  void TearDown() override {
    if (pid > 0) {
      ::kill(-pid, SIGKILL);  // the agent's process group: its crash reporter too
      ::waitpid(pid, nullptr, 0);
    }
  }

  // The installation as a user makes it, with the test's 0.9.0 agent in place of the built one.
  void install() {
    ASSERT_EQ(std::system((std::string(QM_CMAKE) + " --install " + QM_BINARY_DIR + " --prefix " + sh(prefix) +
                           " --component agent >/dev/null")
                              .c_str()),
              0);
    const auto agent = versions() / "0.9.0/bin/quillmarsh-agent";
    ASSERT_TRUE(fs::exists(agent));
    ASSERT_TRUE(fs::exists(versions() / "0.9.0/bin/quillmarsh-crash-reporter"));
    ASSERT_EQ(std::system(("objcopy --strip-debug " + sh(QM_E2E_OLD_AGENT) + " " + sh(agent)).c_str()), 0);
  }

  // The 0.9.1 release: the installed tree's version folder, packed, signed and announced.
  void publish() {
    const auto stage = root / "release";
    const auto bin = stage / "share/quillmarsh/versions/0.9.1/bin";
    fs::create_directories(bin);
    ASSERT_EQ(
        std::system(
            ("objcopy --strip-debug " + sh(QM_E2E_NEW_AGENT) + " " + sh(bin / "quillmarsh-agent")).c_str()),
        0);
    fs::copy_file(versions() / "0.9.0/bin/quillmarsh-crash-reporter", bin / "quillmarsh-crash-reporter");
    const auto archive = root / "quillmarsh-agent-0.9.1.tar.gz";
    ASSERT_EQ(std::system(("tar czf " + sh(archive) + " -C " + sh(stage) + " share").c_str()), 0);
    ASSERT_EQ(
        std::system(("minisign -S -s " + sh(QM_E2E_KEY) + " -m " + sh(archive) + " -x " + sh(root / "sig") +
                     " -t 'quillmarsh-agent 0.9.1 " + platform() + "' >/dev/null </dev/null")
                        .c_str()),
        0);
    const std::string signature = run_command("base64 -w0 " + sh(root / "sig"));
    mock.on("GET", "/quillmarsh-agent-0.9.1.tar.gz",
            qm::mock::Reply{.status = 200, .body = read_file(archive)});
    mock.on("GET", "/latest.json",
            qm::mock::Reply::json(
                200, R"({"version":"0.9.1","notes":"e2e","pub_date":"2026-12-16T10:00:00Z",)"
                     R"("platforms":{")" +
                         platform() + R"(":{"url":")" + mock.base_url() +
                         R"(/quillmarsh-agent-0.9.1.tar.gz","signature":")" + signature + R"("}}})"));
  }

  void launch() {
    const std::string launcher = (prefix / "bin/quillmarsh-agent").string();
    const std::string log = (root / "agent.log").string();
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setpgid(0, 0);
      if (FILE* out = std::freopen(log.c_str(), "w", stdout)) (void)out;
      ::execl(launcher.c_str(), launcher.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid, pid);
  }

  fs::path versions() const { return prefix / "share/quillmarsh/versions"; }
  std::string running_binary() const {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  }
  std::string panel() const {
    const auto ids = run_command("xdotool search --all --onlyvisible --pid " + std::to_string(pid) +
                                 " --name '^Quillmarsh$' 2>/dev/null");
    return ids.substr(0, ids.find('\n'));
  }

  qm::mock::MockService mock;
  qm::test::TempDir tmp{"qm-update-e2e"};
  fs::path root, prefix;
  pid_t pid = -1;
};

TEST_F(UpdateE2E, InstalledAgentUpdatesAndRestartsAsTheNewVersion) {
  install();
  publish();
  qm::test::SniWatcher watcher;
  ASSERT_TRUE(watcher.start());
  launch();
  ASSERT_TRUE(wait_until([&] {
    return running_binary() == (versions() / "0.9.0/bin/quillmarsh-agent").string();
  })) << running_binary();

  // The tray page's check at start finds 0.9.1, downloads, verifies and installs it.
  ASSERT_TRUE(wait_until(
      [&] {
        std::error_code ec;
        return fs::read_symlink(prefix / "share/quillmarsh/current", ec) == "versions/0.9.1";
      },
      180s))
      << read_file(root / "agent.log");
  EXPECT_TRUE(fs::exists(versions() / "0.9.0/bin/quillmarsh-agent"));  // kept for a rollback
  EXPECT_EQ(mock.count("/quillmarsh-agent-0.9.1.tar.gz"), 1u);

  // "Check for updates…" shows the panel; the update stays ready and its banner offers the
  // restart at the top right of the panel.
  ASSERT_TRUE(wait_until([&] { return !watcher.item().empty(); })) << "no tray item registered";
  ASSERT_TRUE(wait_until([&] { return watcher.choose("Check for updates\u2026"); }));
  std::string window;
  ASSERT_TRUE(wait_until([&] { return !(window = panel()).empty(); })) << "the tray panel was never shown";
  int tries = 0;
  const std::string updated = (versions() / "0.9.1/bin/quillmarsh-agent").string();
  EXPECT_TRUE(wait_until(
      [&] {
        if (tries++ % 30 == 0 && !(window = panel()).empty())
          run_command("xdotool mousemove --window " + window + " 270 22 click 1 2>/dev/null");
        return running_binary() == updated;
      },
      120s))
      << running_binary() << "\n"
      << read_file(root / "agent.log");

  // The same process runs the new version, which comes up again.
  EXPECT_TRUE(wait_until([&] {
    const auto log = read_file(root / "agent.log");
    return log.find("0.9.1") != std::string::npos && log.find("run: starting") != log.rfind("run: starting");
  })) << read_file(root / "agent.log");
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);
  // Its crash reporter, the one installed beside it, runs too.
  const auto reporter = (versions() / "0.9.1/bin/quillmarsh-crash-reporter").string();
  EXPECT_TRUE(wait_until([&] {
    for (pid_t child : qm::test::child_processes(pid))
      if (qm::test::program_of(child) == reporter) return true;
    return false;
  })) << read_file(root / "agent.log");
  EXPECT_EQ(read_file(root / "agent.log").find("crash reporter not started"), std::string::npos)
      << read_file(root / "agent.log");
}

}  // namespace
