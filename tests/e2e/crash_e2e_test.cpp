// A stack overflow of the real agent after its pages have loaded, on the main thread and on a
// worker, is dumped: by then the JavaScript engine has put fault handlers of its own in front of
// the agent's, and the agent's must still run on their own stack. The agent here is a copy with a
// test-only trigger (crash_hooks.cpp, SIGUSR2), started with no reporting address, so the dump stays in the
// user's "Crashes" folder, where Breakpad's tools read it back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "auth/store/refresh_token_store.h"
#include "breakpad_tools.h"
#include "e2e_support.h"
#include "minidump_reader.h"
#include "mock_service.h"

namespace {

namespace fs = std::filesystem;
using qm::test::run_command;
using qm::test::wait_until;

class CrashE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs the test desktop (scripts/with-desktop.sh)";
    root = tmp.path();
    for (const char* d : {"home", "data", "cache", "runtime"}) fs::create_directories(root / d);
    fs::permissions(root / "runtime", fs::perms::owner_all);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    ::setenv("QUILLMARSH_API_URL", mock.base_url().c_str(), 1);
    ::setenv("QUILLMARSH_SUPABASE_URL", mock.base_url().c_str(), 1);
    ASSERT_TRUE(qm::auth::delete_refresh_token());  // signed out: the panel shows at start
  }

  void TearDown() override {
    ::unsetenv("QM_TEST_OVERFLOW");
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  static std::string binary() { return std::string(QM_BINARY_DIR) + "/src/app/quillmarsh-agent-crash-hooks"; }

  void launch() {
    const std::string binary = CrashE2E::binary();
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }

  // The agent's crash reporter, once it runs.
  pid_t reporter() const {
    for (pid_t child : qm::test::child_processes(pid))
      if (qm::test::program_of(child).ends_with("/quillmarsh-crash-reporter")) return child;
    return -1;
  }

  // Once the panel has drawn its page, the page has booted through the bridge.
  bool page_drawn() const {
    const auto ids = run_command("xdotool search --all --onlyvisible --pid " + std::to_string(pid) +
                                 " --name '^Quillmarsh$' 2>/dev/null");
    const auto panel = ids.substr(0, ids.find('\n'));
    if (panel.empty()) return false;
    const std::string shot = (root / "panel.png").string();
    run_command("timeout 10 import -window " + panel + " " + shot + " 2>/dev/null");
    const std::string colours = run_command("identify -format %k " + shot + " 2>/dev/null");
    return !colours.empty() && std::stoul(colours) > 1;
  }

  fs::path crashes() const { return root / "runtime" / "Crashes"; }

  // Overflows the agent's stack (where QM_TEST_OVERFLOW says) and waits for it and its crash
  // reporter `child` to end; the one dump it left, or empty.
  fs::path overflow_and_dump(pid_t child, pid_t& crashed) {
    EXPECT_EQ(::kill(pid, SIGUSR2), 0);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    crashed = std::exchange(pid, -1);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
    // The reporter ends once it has written the dump.
    EXPECT_TRUE(wait_until([&] { return qm::test::program_of(child).empty(); }))
        << "the reporter kept running";
    std::error_code ec;
    std::vector<fs::path> dumps;
    for (const auto& e : fs::directory_iterator(crashes(), ec))
      if (e.path().extension() == ".dmp") dumps.push_back(e.path());
    EXPECT_EQ(dumps.size(), 1u) << "the crash was not dumped";
    return dumps.size() == 1 ? dumps[0] : fs::path();
  }

  static qm::Result<qm::test::Minidump> read_dump(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return qm::test::Minidump::parse(bytes);
  }

  qm::mock::MockService mock;
  qm::test::TempDir tmp{"qm-crash-e2e"};
  fs::path root;
  pid_t pid = -1;
};

// The dump holds the overflowed thread's stack above its guard: Breakpad's stack walker, with the
// agent's symbols, finds the recursion frame by frame and the function that started it.
TEST_F(CrashE2E, StackOverflowAfterThePagesLoadedIsDumped) {
  struct Case {
    const char* where;  // QM_TEST_OVERFLOW
    bool on_main_thread;
  };
  const Case cases[] = {{"main", true}, {"worker", false}};
  const fs::path symbols = root / "symbols";
  ASSERT_TRUE(qm::test::add_symbols(binary(), symbols)) << "dump_syms gave no symbols";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    ::setenv("QM_TEST_OVERFLOW", c.where, 1);
    fs::remove_all(crashes());
    ASSERT_NO_FATAL_FAILURE(launch());
    pid_t child = -1;
    ASSERT_TRUE(wait_until([&] { return (child = reporter()) > 0; })) << "no crash reporter runs";
    ASSERT_TRUE(wait_until([&] { return page_drawn(); })) << "the panel never drew its page";

    pid_t crashed = -1;
    const fs::path path = overflow_and_dump(child, crashed);
    ASSERT_FALSE(path.empty());
    auto dump = read_dump(path);
    ASSERT_TRUE(dump) << dump.error().text();
    EXPECT_EQ(dump->exception_code, static_cast<std::uint32_t>(SIGSEGV));
    ASSERT_TRUE(dump->exception_thread);
    ASSERT_FALSE(dump->threads.empty());
    EXPECT_EQ(dump->threads[0].id, *dump->exception_thread);
    EXPECT_EQ(*dump->exception_thread == static_cast<std::uint32_t>(crashed), c.on_main_thread);

    const auto walk = run_command("'" + qm::test::breakpad_tool("minidump_stackwalk") + "' '" +
                                  path.string() + "' '" + symbols.string() + "' 2>/dev/null");
    const auto frames = qm::test::crashed_thread_frames(walk);
    ASSERT_FALSE(frames.empty()) << walk.substr(0, 4000);
    EXPECT_NE(frames[0].text.find("overflow_stack"), std::string::npos) << frames[0].text;
    std::size_t recursion = 0;
    std::size_t starter = 0;
    for (std::size_t i = 1; i < frames.size() && !starter; ++i) {
      // overflow_here(), or overflow() where it is inlined
      const auto& f = frames[i].text;
      if (f.find("overflow_here") != std::string::npos || f.find("::overflow(") != std::string::npos)
        starter = i;
      recursion += frames[i].text.find("overflow_stack") != std::string::npos &&
                   frames[i].found_by == "call frame info";
    }
    // A thread's stack is 8 MiB; each frame of the recursion takes a little over 1 KiB.
    EXPECT_GT(recursion, 1000u) << "caller frames of the recursion found by its unwind tables";
    std::string after;
    for (std::size_t i = recursion + 1; i < std::min(frames.size(), recursion + 4); ++i)
      after += frames[i].text + " (" + frames[i].found_by + ")\n";
    EXPECT_EQ(recursion + 1, starter) << "the function that started the recursion is not its caller:\n"
                                      << after;
  }
}

// A crash reporter that dies while the agent runs is started again, so that a later crash is still
// dumped.
TEST_F(CrashE2E, ACrashReporterThatDiedIsStartedAgain) {
  ::setenv("QM_TEST_OVERFLOW", "main", 1);
  ASSERT_NO_FATAL_FAILURE(launch());
  pid_t first = -1, second = -1;
  ASSERT_TRUE(wait_until([&] { return (first = reporter()) > 0; })) << "no crash reporter runs";
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return (second = reporter()) > 0 && second != first; }))
      << "no crash reporter runs after the first was killed";
  pid_t crashed = -1;
  const fs::path dump = overflow_and_dump(second, crashed);
  ASSERT_FALSE(dump.empty());
  auto parsed = read_dump(dump);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->exception_thread, static_cast<std::uint32_t>(crashed));
}

}  // namespace
