// The driver's own protocol: ready, answers by id, shell records, dialogs and exit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "mock_service.h"
#include "test_support.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class Driver {
 public:
  explicit Driver(const fs::path& root) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::setenv("HOME", (root / "home").c_str(), 1);
      ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
      const std::string bin = std::string(QM_BINARY_DIR) + "/tests/tools/ipc_driver/quillmarsh-ipc-driver";
      ::execl(bin.c_str(), bin.c_str(), "--idle-ms", "0", "--foreground", "code",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Driver() {
    if (to_ >= 0) ::close(to_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(from_);
  }

  void send(const json& line) {
    const std::string text = line.dump() + "\n";
    ASSERT_EQ(::write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_input() {
    ::close(to_);
    to_ = -1;
  }

  // The next output line, or none at the end of output or after a generous wait.
  std::optional<json> next() {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return json::parse(line);
      }
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Skips lines until one satisfies `match`.
  std::optional<json> until(const std::function<bool(const json&)>& match) {
    while (auto line = next())
      if (match(*line)) return line;
    return std::nullopt;
  }
  std::optional<json> answer(int id) {
    return until([id](const json& j) { return j.contains("id") && j["id"] == id; });
  }

  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

class IpcDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a session bus with a Secret Service";
    tmp.emplace("qm-ipc");
    root = tmp->path();
    fs::create_directories(root / "home");
    ::setenv("QUILLMARSH_API_URL", mock.base_url().c_str(), 1);
  }
  qm::mock::MockService mock;
  std::optional<qm::test::TempDir> tmp;
  fs::path root;
};

TEST_F(IpcDriverTest, ReadyCommandsRecordsAndQuit) {
  Driver d(root);
  auto ready = d.until([](const json& j) { return j.contains("ready"); });
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, json({{"ready", true}}));

  d.send({{"id", 1}, {"cmd", "is_tray_detached"}});
  EXPECT_EQ(d.answer(1), json({{"id", 1}, {"ok", false}}));
  d.send({{"id", 2}, {"cmd", "open_url"}, {"args", {{"url", "https://issues.example.com/X-1"}}}});
  EXPECT_EQ(d.next(), json({{"open", "https://issues.example.com/X-1"}}));
  EXPECT_EQ(d.next(), json({{"id", 2}, {"ok", nullptr}}));
  d.send({{"id", 3}, {"cmd", "select_task"}, {"args", json::object()}, {"window", "widget-compact"}});
  EXPECT_EQ(d.answer(3),
            json({{"id", 3},
                  {"err",
                   "invalid args `externalTaskId` for command `select_task`: command select_task "
                   "missing required key externalTaskId"}}));
  d.send({{"id", 4}, {"cmd", "Sign_out"}});
  EXPECT_EQ(d.answer(4), json({{"id", 4}, {"err", "Command Sign_out not found"}}));
  d.send({{"id", 5}, {"menu", "toggle_tray"}});
  EXPECT_EQ(d.next(), json({{"window", "tray"}, {"op", "hide"}}));
  EXPECT_EQ(d.answer(5), json({{"id", 5}, {"ok", nullptr}}));

  d.send({{"id", 6}, {"exit", "quit"}});
  EXPECT_TRUE(d.until([](const json& j) { return j.contains("exit"); }) == json({{"exit", 0}}));
  EXPECT_EQ(d.wait(), 0);
}

TEST_F(IpcDriverTest, EndOfInputEndsTheLoop) {
  Driver d(root);
  ASSERT_TRUE(d.until([](const json& j) { return j.contains("ready"); }));
  d.close_input();
  EXPECT_TRUE(d.until([](const json& j) { return j.contains("exit"); }) == json({{"exit", 0}}));
  EXPECT_EQ(d.wait(), 0);
}

}  // namespace
