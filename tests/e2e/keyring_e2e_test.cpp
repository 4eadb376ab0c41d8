// The real agent when the keyring that holds its refresh token is out of reach: the login
// collection locked at start and while the agent runs (the unlock prompt left open, or dismissed
// by the member), and a device-id file that cannot be read. The collection is locked the way a
// screen locker does it, over the Secret Service's own interface; the prompt is gnome-keyring's,
// shown by gcr's prompter and answered with the keyboard.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "auth/store/refresh_token_store.h"
#include "e2e_support.h"
#include "mock_service.h"
#include "signed_in.h"
#include "sni_watcher.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using qm::test::run_command;
using qm::test::wait_until;

bool is_offline_beat(const qm::mock::RecordedRequest& r) {
  return r.body.find(R"("manual_status":"offline")") != std::string::npos;
}

class KeyringE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs the test desktop (scripts/with-desktop.sh)";
    root = qm::test::use_fresh_home("qm-keyring-", mock.base_url());
    log = root / "agent.log";  // goes with the folder
    // 70 s of life with a renewal 60 s before the end: every heartbeat (20 s apart) reads the
    // stored refresh token, while a token just refreshed still serves for a minute.
    mock.on("POST", "/api/auth/device/refresh",
            qm::mock::Reply::json(200, R"({"access_token":"access-1","expires_in":70})"));
    mock.on("POST", "/api/agent/heartbeat", qm::mock::Reply::json(200, "{}"));
    mock.on("POST", "/api/tasks/clear", qm::mock::Reply::json(200, "{}"));
    ASSERT_TRUE(qm::test::store_signed_in_member(root / "data" / "app.quillmarsh.agent"));
    ASSERT_TRUE(tray.start());
  }

  // Each test has a session bus and keyring of its own (private_session.sh): the locked
  // collection and any prompt left open end with them.
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    // The agent's helpers (web processes, the crash reporter) may still be writing there for a
    // moment after the agent itself is gone.
    std::error_code ec;
    for (int i = 0; !root.empty() && i < 50; ++i) {
      fs::remove_all(root, ec);
      if (!ec) break;
      ::usleep(100'000);
    }
  }

  void launch() {
    const std::string binary = std::string(QM_BINARY_DIR) + "/src/app/quillmarsh-agent";
    const std::string log_path = log.string();
    pid = ::fork();
    if (pid == 0) {
      ::setenv("QUILLMARSH_LOG", "info", 1);
      ::setenv("NO_COLOR", "1", 1);
      if (!std::freopen(log_path.c_str(), "w", stdout)) ::_exit(126);
      ::dup2(STDOUT_FILENO, STDERR_FILENO);  // GLib's own warnings too
      ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
  }

  // Ends the agent with SIGTERM; true when it ended on its own (its wait status in `status`).
  bool terminate(std::chrono::seconds limit) {
    ::kill(pid, SIGTERM);
    const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (ended) pid = -1;
    return ended;
  }

  static void lock_login() {
    run_command(
        "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
        "--method org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/collection/login']\" "
        ">/dev/null 2>&1");
  }

  // The unlock prompts on screen, by window.
  static std::set<std::string> prompts() {
    std::istringstream ids(run_command("xdotool search --onlyvisible --class gcr-prompter 2>/dev/null"));
    std::set<std::string> out;
    for (std::string id; ids >> id;) out.insert(id);
    return out;
  }
  // Waits for a prompt and remembers every one seen.
  bool prompt_shows() {
    return wait_until([&] {
      const auto now = prompts();
      seen.insert(now.begin(), now.end());
      return !now.empty();
    });
  }
  // The prompt takes the keyboard when it shows; the keys go to it.
  static void answer_prompt(const std::string& window, const std::string& keys) {
    run_command("xdotool windowfocus --sync " + window + " >/dev/null 2>&1; xdotool " + keys +
                " >/dev/null 2>&1");
  }

  std::size_t log_count(const std::string& text) {
    std::ifstream in(log);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
    return n;
  }

  std::size_t beats_since(std::size_t from) { return mock.count("/api/agent/heartbeat") - from; }

  qm::mock::MockService mock;
  qm::test::SniWatcher tray;
  fs::path root;
  fs::path log;
  std::set<std::string> seen;  // every prompt window seen
  pid_t pid = -1;
  int status = 0;
};

// Locked before the start: the start asks once and does not wait for the answer; the tray icon
// and the panel come, and SIGTERM ends the agent with the prompt still open.
TEST_F(KeyringE2E, LockedAtStartTheTrayComesAndSigtermEndsTheAgentWithThePromptOpen) {
  lock_login();
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(prompt_shows()) << "no unlock prompt";
  EXPECT_TRUE(wait_until([&] { return !tray.item().empty(); })) << "no tray item while the prompt is open";
  EXPECT_TRUE(wait_until([&] {
    return !run_command("xdotool search --onlyvisible --pid " + std::to_string(pid) +
                        " --name '^Quillmarsh$'")
                .empty();
  })) << "the panel did not show";
  ASSERT_TRUE(terminate(15s)) << "SIGTERM did not end the agent while the prompt was open";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(wait_until([] { return prompts().empty(); })) << "the agent's prompt outlived it";
  EXPECT_EQ(log_count("g_task_return_error"), 0u) << "the dismissed prompt left its task unfinished";
}

// Locked while running, the prompt left open: heartbeats go on with the token the agent holds,
// and SIGTERM still sends the offline heartbeat and ends the agent.
TEST_F(KeyringE2E, LockedWhileRunningHeartbeatsGoOnAndSigtermSaysOfflineWithThePromptOpen) {
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(mock.wait_for("/api/agent/heartbeat", 1, 60s)) << "no heartbeat";
  lock_login();
  ASSERT_TRUE(prompt_shows()) << "the next refresh did not ask to unlock";
  const std::size_t at_prompt = mock.count("/api/agent/heartbeat");
  EXPECT_TRUE(wait_until([&] { return beats_since(at_prompt) > 0; }))
      << "no heartbeat while the prompt was open";

  ASSERT_TRUE(terminate(15s)) << "SIGTERM did not end the agent while the prompt was open";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::size_t offline = 0;
  for (const auto& r : mock.requests("/api/agent/heartbeat")) offline += is_offline_beat(r);
  EXPECT_EQ(offline, 1u) << "no offline heartbeat at the end";
}

// A dismissed prompt is the member's answer: the heartbeats that follow fail as "locked" and ask
// nothing more; answered, the next prompt unlocks and the heartbeats come back.
TEST_F(KeyringE2E, ADismissedPromptIsNotShownAgainByTheAgentItself) {
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(mock.wait_for("/api/agent/heartbeat", 1, 60s)) << "no heartbeat";
  lock_login();
  ASSERT_TRUE(prompt_shows()) << "no unlock prompt";
  answer_prompt(*prompts().begin(), "key Escape");
  ASSERT_TRUE(wait_until([] { return prompts().empty(); })) << "the prompt did not go";

  // Two heartbeat rounds that could not read the token (once the token held had run out), each
  // of which once asked anew.
  const std::size_t failed = log_count("credential_store_locked");
  EXPECT_TRUE(wait_until(
      [&] {
        const auto now = prompts();
        seen.insert(now.begin(), now.end());
        return log_count("credential_store_locked") >= failed + 2;
      },
      180s))
      << "the heartbeat did not report the locked store";
  EXPECT_EQ(seen.size(), 1u) << "the agent asked again by itself";
  EXPECT_EQ(log_count("not signed in"), 0u);
  EXPECT_TRUE(::waitpid(pid, &status, WNOHANG) == 0) << "the agent ended";
}

// A device id that cannot be read (a folder in its place) is set aside and replaced: the member
// signed in keeps sending presence.
TEST_F(KeyringE2E, AnUnreadableDeviceIdIsReplacedAndPresenceGoesOn) {
  const fs::path id = root / "home" / ".local" / "share" / "quillmarsh" / "device-id";
  fs::create_directories(id);
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(mock.wait_for("/api/agent/heartbeat", 1, 60s)) << "no heartbeat with a folder as device id";
  EXPECT_TRUE(fs::is_regular_file(id));
}

}  // namespace
