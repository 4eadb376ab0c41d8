// A crash of a program that links the crash reporter reaches the ingest as one event with a
// minidump attachment; the dump folder and the dumps are private; a sent dump is deleted.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "minidump_reader.h"
#include "mock_service.h"
#include "reporting/envelope.h"

extern char** environ;

namespace qm::reporting {
namespace {

namespace fs = std::filesystem;
constexpr const char* kIngest = "/api/1/envelope/";

struct Parsed {
  Envelope envelope;
  const EnvelopeItem* item(std::string_view type) const { return envelope.find(type); }
};

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = fs::temp_directory_path() / ("qm-crash-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
  }
  void TearDown() override { fs::remove_all(tmp_); }

  // Starts the trigger with TMPDIR at our folder and its standard output on `out_fd`.
  pid_t start_trigger(const char* mode, int* out_fd = nullptr) {
    std::string dsn =
        "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(mock_.port()) + "/1";
    std::vector<std::string> env_strings{"TMPDIR=" + tmp_.string()};
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).substr(0, 7) != "TMPDIR=") env_strings.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = QM_CRASH_TRIGGER;
    std::string m = mode;
    char* argv[] = {exe.data(), dsn.data(), m.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipe_fds[2] = {-1, -1};
    if (out_fd) {
      EXPECT_EQ(::pipe(pipe_fds), 0);
      posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
      posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    }
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    if (out_fd) {
      ::close(pipe_fds[1]);
      *out_fd = pipe_fds[0];
    }
    return pid;
  }

  // Runs the trigger to its end; returns its wait status.
  int run_trigger(const char* mode) {
    pid_t pid = start_trigger(mode);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return status;
  }

  // The n-th envelope posted to the ingest that holds an item of `type`.
  std::optional<Parsed> wait_for_item(std::string_view type) {
    for (std::size_t n = 1; n <= 20; ++n) {
      auto req = mock_.wait_for(kIngest, n, std::chrono::seconds(20));
      if (!req) return std::nullopt;
      auto env = Envelope::parse(req->body);
      if (env && env->find(type)) return Parsed{std::move(*env)};
    }
    return std::nullopt;
  }

  std::optional<Parsed> wait_for_session(std::string_view status) {
    for (std::size_t n = 1; n <= 20; ++n) {
      auto req = mock_.wait_for(kIngest, n, std::chrono::seconds(20));
      if (!req) return std::nullopt;
      auto env = Envelope::parse(req->body);
      if (!env) continue;
      if (auto s = env->find("session"); s && nlohmann::json::parse(s->payload).value("status", "") == status)
        return Parsed{std::move(*env)};
    }
    return std::nullopt;
  }

  std::vector<fs::path> dumps() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tmp_ / "Crashes", ec)) out.push_back(e.path());
    return out;
  }

  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }

  mock::MockService mock_;
  fs::path tmp_;
};

TEST_F(CrashTest, CrashReachesTheIngestAsEventWithAMinidump) {
  mock_.on("POST", kIngest, mock::Reply::json(200, R"({"id":"x"})"));
  int status = run_trigger("crash");
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);

  auto got = wait_for_item("attachment");
  ASSERT_TRUE(got) << "no minidump reached the ingest";
  auto event = nlohmann::json::parse(got->item("event")->payload);
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["release"], "quillmarsh-agent@0.1.0");
  // The crashed process's breadcrumb trail comes along.
  ASSERT_TRUE(event.contains("breadcrumbs"));
  EXPECT_EQ(event["breadcrumbs"]["values"].back()["message"], "before the crash");
  const EnvelopeItem* dump_item = got->item("attachment");
  auto att = Attachment::from_item(*dump_item);
  EXPECT_EQ(att.attachment_type, "event.minidump");
  EXPECT_TRUE(att.filename.ends_with(".dmp")) << att.filename;
  std::size_t attachments = 0;
  for (const auto& it : got->envelope.items) attachments += it.type() == "attachment";
  EXPECT_EQ(attachments, 1u);

  auto dump = test::Minidump::parse(att.payload);
  ASSERT_TRUE(dump) << dump.error().text();
  EXPECT_EQ(dump->architecture, 9);  // x86-64
  EXPECT_EQ(dump->exception_code, static_cast<std::uint32_t>(SIGSEGV));
  EXPECT_EQ(dump->exception_address, 16u);  // where the trigger wrote
  // The crashing thread comes first; the trigger's idle thread and its client's transport
  // thread follow, each with the stack around its stack pointer.
  ASSERT_GE(dump->threads.size(), 3u);
  const auto& thread = dump->threads[0];
  EXPECT_EQ(dump->exception_thread, thread.id);
  std::set<std::uint32_t> ids;
  for (const auto& t : dump->threads) {
    ids.insert(t.id);
    EXPECT_FALSE(t.stack.empty()) << t.id;
    EXPECT_LE(t.stack_start, t.rsp) << t.id;
    EXPECT_LT(t.rsp, t.stack_start + t.stack.size()) << t.id;
    EXPECT_NE(t.rip, 0u) << t.id;
  }
  EXPECT_EQ(ids.size(), dump->threads.size());
  // The faulting instruction lies in the trigger's own code, which the module list names.
  bool trigger_found = false, rip_in_trigger = false;
  for (const auto& m : dump->modules) {
    if (!m.name.ends_with("/reporting_crash_trigger")) continue;
    trigger_found = true;
    EXPECT_FALSE(m.build_id.empty());
    rip_in_trigger = thread.rip >= m.base && thread.rip < m.base + m.size;
  }
  EXPECT_TRUE(trigger_found);
  EXPECT_TRUE(rip_in_trigger);
  EXPECT_NE(dump->linux_maps.find("reporting_crash_trigger"), std::string::npos);

  // After the dump, the run's session is reported as crashed and the sent dump is gone.
  auto session = wait_for_session("crashed");
  ASSERT_TRUE(session);
  EXPECT_TRUE(dumps().empty());
  EXPECT_EQ(mode_of(tmp_ / "Crashes"), 0700u);
}

// A raised signal takes the same road as a fault, and the process still ends by that signal.
TEST_F(CrashTest, AbortIsReportedToo) {
  mock_.on("POST", kIngest, mock::Reply::json(200, "{}"));
  int status = run_trigger("abort");
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  auto got = wait_for_item("attachment");
  ASSERT_TRUE(got);
  auto dump = test::Minidump::parse(Attachment::from_item(*got->item("attachment")).payload);
  ASSERT_TRUE(dump) << dump.error().text();
  EXPECT_EQ(dump->exception_code, static_cast<std::uint32_t>(SIGABRT));
  EXPECT_EQ(dump->exception_address, 0u);
}

TEST_F(CrashTest, UnsentDumpStaysOwnerOnly) {
  mock_.on("POST", kIngest, mock::Reply::json(503, "{}"));
  int status = run_trigger("crash");
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(wait_for_item("attachment"));
  ASSERT_TRUE(wait_for_session("crashed"));  // sent after the dump's upload was answered
  auto files = dumps();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension(), ".dmp");
  EXPECT_EQ(mode_of(files[0]), 0600u);
  EXPECT_EQ(mode_of(tmp_ / "Crashes"), 0700u);
  std::ifstream f(files[0], std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(test::Minidump::parse(bytes));
}

// Someone other than the parent reaching the child's socket is cut off at once and changes
// nothing; the parent's own crash is still served afterwards.
TEST_F(CrashTest, ChildServesOnlyItsParent) {
  mock_.on("POST", kIngest, mock::Reply::json(200, "{}"));
  int out = -1;
  pid_t trigger = start_trigger("hold", &out);
  std::string line;
  char c;
  while (::read(out, &c, 1) == 1 && c != '\n') line += c;
  ::close(out);
  ASSERT_TRUE(line.starts_with("child ")) << line;
  std::ifstream cmdline("/proc/" + line.substr(6) + "/cmdline", std::ios::binary);
  std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  auto at = args.find("--crash-reporter-server=");
  ASSERT_NE(at, std::string::npos);
  std::string name = args.substr(at + 24, args.find('\0', at) - at - 24);

  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr),
                      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  char junk[64] = {};
  ::send(fd, junk, sizeof junk, MSG_NOSIGNAL);
  pollfd pfd{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 20000), 1);
  EXPECT_LE(::read(fd, junk, sizeof junk), 0);  // closed (or reset) without an answer
  ::close(fd);
  EXPECT_TRUE(dumps().empty());

  ::kill(trigger, SIGSEGV);
  int status = 0;
  ASSERT_EQ(::waitpid(trigger, &status, 0), trigger);
  EXPECT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(wait_for_item("attachment"));
}

TEST_F(CrashTest, NormalExitWritesNoDump) {
  mock_.on("POST", kIngest, mock::Reply::json(200, "{}"));
  int status = run_trigger("exit");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(dumps().empty());
  for (const auto& r : mock_.requests(kIngest)) {
    auto env = Envelope::parse(r.body);
    ASSERT_TRUE(env);
    EXPECT_EQ(env->find("attachment"), nullptr);
  }
}

}  // namespace
}  // namespace qm::reporting
