// A crash of a program that links the crash reporter reaches the ingest as one event with a
// minidump attachment that Breakpad's tools read; the dump folder is the user's own and private,
// and so are the dumps; a sent dump is deleted, unsent ones are kept only a while and sent at the
// next start.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "breakpad_tools.h"
#include "minidump_reader.h"
#include "mock_service.h"
#include "reporting/client.h"
#include "reporting/crash_reporter.h"
#include "reporting/crash_server/minidump_writer.h"
#include "reporting/envelope.h"
#include "test_support.h"

extern char** environ;

namespace qm::reporting {
namespace {

namespace fs = std::filesystem;
constexpr const char* kIngest = "/api/1/envelope/";

struct Parsed {
  Envelope envelope;
  const EnvelopeItem* item(std::string_view type) const { return envelope.find(type); }
};

constexpr uid_t kNobody = 65534;

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// A holding trigger never ends by itself: whatever fails, it must not outlive the test.
struct Reaper {
  pid_t& pid;
  ~Reaper() {
    if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
  }
};

// A file of /proc/<pid>/ of a child just spawned. Spawning returns once the child's exec has
// replaced its memory, a moment before the kernel records where its arguments and environment
// lie; until then both read empty.
std::string started_process_file(const std::string& pid, const char* file) {
  std::string text;
  for (int i = 0; i < 500 && text.empty(); ++i) {
    if (i > 0) ::usleep(10'000);
    std::ifstream in("/proc/" + pid + "/" + file, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return text;
}

// Waits for a process that is not ours to end (the crash reporter outlives the trigger).
bool wait_for_end(pid_t pid) {
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pfd < 0) return errno == ESRCH;
  pollfd p{pfd, POLLIN, 0};
  bool ended = ::poll(&p, 1, 20000) == 1;
  ::close(pfd);
  return ended;
}

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = fs::temp_directory_path() / ("qm-crash-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(tmp_);
    for (const char* d : {"runtime", "cache", "home", "tmp"}) fs::create_directories(tmp_ / d);
    fs::permissions(tmp_ / "runtime", fs::perms::owner_all);
    env_ = {{"XDG_RUNTIME_DIR", (tmp_ / "runtime").string()},
            {"XDG_CACHE_HOME", (tmp_ / "cache").string()},
            {"HOME", (tmp_ / "home").string()},
            {"TMPDIR", (tmp_ / "tmp").string()}};
  }
  void TearDown() override {
    // A crash reporter may still be deleting the dump it has sent: removing races with it.
    std::error_code ec;
    for (int i = 0; i < 100 && (fs::remove_all(tmp_, ec), ec); ++i) std::this_thread::yield();
  }

  std::string dsn() const {
    return "http://0123456789abcdef0123456789abcdef@127.0.0.1:" +
           std::to_string(ingest_port_.value_or(mock_.port())) + "/1";
  }

  // Starts the trigger with the folders of env_ (an empty value: unset) and its standard output
  // on `out_fd`; `send` false gives it no reporting address.
  pid_t start_trigger(const char* mode, int* out_fd = nullptr, bool send = true, int* in_fd = nullptr) {
    std::string address = send ? dsn() : "";
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env_)
      if (!v.empty()) env_strings.push_back(k + "=" + v);
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      auto key = entry.substr(0, entry.find('='));
      if (!env_.contains(std::string(key))) env_strings.emplace_back(entry);
    }
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = QM_CRASH_TRIGGER;
    std::string m = mode;
    char* argv[] = {exe.data(), address.data(), m.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipe_fds[2] = {-1, -1};
    if (out_fd) {
      EXPECT_EQ(::pipe(pipe_fds), 0);
      posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
      posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    }
    int in_fds[2] = {-1, -1};
    if (in_fd) {
      EXPECT_EQ(::pipe2(in_fds, O_CLOEXEC), 0);
      posix_spawn_file_actions_adddup2(&actions, in_fds[0], 0);
    }
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    if (out_fd) {
      ::close(pipe_fds[1]);
      *out_fd = pipe_fds[0];
    }
    if (in_fd) {
      ::close(in_fds[0]);
      *in_fd = in_fds[1];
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

  // Runs the trigger (without a reporting address unless `send`) until it and its crash reporter
  // have ended.
  void run_unsent(const char* mode, bool send = false) {
    int out = -1;
    pid_t pid = start_trigger(mode, &out, send);
    std::string line = read_line(out);
    ::close(out);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(line.starts_with("child ")) << line;
    ASSERT_TRUE(wait_for_end(std::stoi(line.substr(6))));
  }

  // Runs the trigger in `mode`, which must end it by `signo`; the minidump that reached the ingest
  // (its bytes in `bytes_out`).
  std::optional<test::Minidump> dump_of(const char* mode, int signo, pid_t* pid_out = nullptr,
                                        std::string* bytes_out = nullptr) {
    mock_.on("POST", kIngest, mock::Reply::json(200, "{}"));
    pid_t pid = start_trigger(mode);
    if (pid_out) *pid_out = pid;
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signo) << status;
    auto got = wait_for_item("attachment");
    if (!got) {
      ADD_FAILURE() << "no minidump reached the ingest";
      return std::nullopt;
    }
    const auto payload = Attachment::from_item(*got->item("attachment")).payload;
    if (bytes_out) *bytes_out = payload;
    auto dump = test::Minidump::parse(payload);
    if (!dump) {
      ADD_FAILURE() << dump.error().text();
      return std::nullopt;
    }
    return std::move(*dump);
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

  fs::path crashes() const { return tmp_ / "runtime" / "Crashes"; }

  static std::set<std::string> dumps_in(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
  }
  std::set<std::string> dumps() const { return dumps_in(crashes()); }

  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }

  mock::MockService mock_;
  std::optional<std::uint16_t> ingest_port_;  // in place of the mock's
  fs::path tmp_;
  std::map<std::string, std::string> env_;
};

// The first bytes of a dump as the writer of `revision` begins it.
std::string dump_head(std::uint16_t revision) {
  const std::uint32_t words[] = {0x504d444d, 0xa793u | (std::uint32_t{revision} << 16)};
  return std::string(reinterpret_cast<const char*>(words), sizeof words);
}

// The first value of `key` in /proc/cpuinfo.
std::string cpuinfo(const std::string& key) {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto name = line.substr(0, colon);
    name.erase(name.find_last_not_of(" \t") + 1);
    if (name == key) return line.substr(colon + 2);
  }
  return {};
}

TEST_F(CrashTest, CrashReachesTheIngestAsEventWithAMinidump) {
  mock_.on("POST", kIngest, mock::Reply::json(200, R"({"id":"x"})"));
  int status = run_trigger("crash");
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);

  auto got = wait_for_item("attachment");
  ASSERT_TRUE(got) << "no minidump reached the ingest";
  auto event = nlohmann::json::parse(got->item("event")->payload);
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["release"], release_name());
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
  EXPECT_EQ(mode_of(crashes()), 0700u);
}

// A raised signal takes the same road as a fault, and the process still ends by that signal.
TEST_F(CrashTest, AbortIsReportedToo) {
  auto dump = dump_of("abort", SIGABRT);
  ASSERT_TRUE(dump);
  EXPECT_EQ(dump->exception_code, static_cast<std::uint32_t>(SIGABRT));
  EXPECT_EQ(dump->exception_address, 0u);
}

TEST_F(CrashTest, UnsentDumpStaysOwnerOnly) {
  mock_.on("POST", kIngest, mock::Reply::json(503, "{}"));
  int status = run_trigger("crash");
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(wait_for_item("attachment"));
  ASSERT_TRUE(wait_for_session("crashed"));  // sent after the dump's upload was answered
  // The dump, and beside it the event that goes with it when it is sent later.
  auto files = dumps();
  ASSERT_EQ(files.size(), 2u);
  fs::path file = crashes() / *files.begin();
  EXPECT_EQ(file.extension(), ".dmp");
  EXPECT_EQ(mode_of(file), 0600u);
  const fs::path event = fs::path(file).replace_extension(".json");
  ASSERT_TRUE(files.contains(event.filename().string()));
  EXPECT_EQ(mode_of(event), 0600u);
  EXPECT_EQ(mode_of(crashes()), 0700u);
  std::ifstream f(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(test::Minidump::parse(bytes));
}

// The agent does not wait for its child: a crash right after the start, before the child can
// have run, waits in the socket and is dumped all the same.
TEST_F(CrashTest, CrashBeforeTheChildRunsIsDumped) {
  auto dump = dump_of("early", SIGSEGV);
  ASSERT_TRUE(dump);
  EXPECT_EQ(dump->exception_address, 16u);
}

// A worker thread of the runtime that overflows its stack is dumped: its handler has a stack of
// its own, and the dump goes without the unreadable stack memory.
TEST_F(CrashTest, StackOverflowOnARuntimeThreadIsDumped) {
  pid_t pid = 0;
  auto dump = dump_of("overflow", SIGSEGV, &pid);
  ASSERT_TRUE(dump);
  EXPECT_EQ(dump->exception_code, static_cast<std::uint32_t>(SIGSEGV));
  ASSERT_FALSE(dump->threads.empty());
  EXPECT_EQ(dump->exception_thread, dump->threads[0].id);
  EXPECT_NE(dump->threads[0].id, static_cast<std::uint32_t>(pid));  // not the main thread
  EXPECT_NE(dump->threads[0].rip, 0u);
  // The other threads still come with their stacks.
  ASSERT_GE(dump->threads.size(), 2u);
  for (std::size_t i = 1; i < dump->threads.size(); ++i) EXPECT_FALSE(dump->threads[i].stack.empty());
}

// Another fault handler put in front of ours, as the JavaScript engine puts its own (without an
// alternate stack), is put behind them again: it still keeps the faults that are its own, and every
// other fault is dumped, whether it hands the fault back or gives up on it, a stack overflow on a
// worker thread too.
TEST_F(CrashTest, FaultsThatAHandlerInFrontDoesNotOwnAreDumped) {
  struct Case {
    const char* mode;
    bool overflow;
  };
  const Case cases[] = {{"engine-crash", false}, {"engine-gives-up", false}, {"engine-overflow", true}};
  mock_.on("POST", kIngest, mock::Reply::json(200, "{}"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    mock_.clear_requests();
    int out = -1;
    pid_t pid = start_trigger(c.mode, &out);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
    // The output ends when the crash reporter, which shares it, has sent the dump and ended.
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out);
    EXPECT_NE(text.find("the engine kept its fault\n"), std::string::npos) << text;
    auto got = wait_for_item("attachment");
    ASSERT_TRUE(got) << "no minidump reached the ingest";
    auto dump = test::Minidump::parse(Attachment::from_item(*got->item("attachment")).payload);
    ASSERT_TRUE(dump) << dump.error().text();
    EXPECT_EQ(dump->exception_code, static_cast<std::uint32_t>(SIGSEGV));
    ASSERT_FALSE(dump->threads.empty());
    EXPECT_EQ(dump->exception_thread, dump->threads[0].id);
    if (c.overflow)
      EXPECT_NE(dump->threads[0].id, static_cast<std::uint32_t>(pid));
    else
      EXPECT_EQ(dump->exception_address, 16u);
  }
}

// The child's socket has no name: another local user who binds what the child's command line
// shows reaches nothing, gets no connection, and the crash still reaches the real child.
// The reporter is started and let read the agent's memory: a copy of the agent run from a shared
// folder must not start a reporter someone else put beside it, or could have. Each placement is
// refused before anything starts, saying why.
TEST(CrashReporterPlace, OnlyAReporterNoOneElseCanHavePutThereIsStarted) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    const char* opened;  // what is left open, relative to the version folder
    bool another_users;
    const char* why;
  } cases[] = {
      {"its folder is writable by others", "bin", false, "is writable by other users"},
      {"the version folder is writable by others", ".", false, "is writable by other users"},
      {"the program is writable by others", "bin/quillmarsh-crash-reporter", false,
       "is writable by other users"},
      {"the program is another user's", nullptr, true, "belongs to another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.another_users && !root) {
      std::fprintf(stderr, "skipped case \"%s\": needs root to hand a file to another user\n", c.name);
      continue;
    }
    const test::TempDir tmp("qm-reporter-place");
    const fs::path version = tmp / "version", program = version / "bin/quillmarsh-crash-reporter";
    fs::create_directories(program.parent_path());
    fs::copy_file(QM_CRASH_REPORTER, program);
    if (c.opened) fs::permissions(version / c.opened, fs::perms(0777));
    if (c.another_users) {
      ASSERT_EQ(::chown(program.c_str(), 65534, 65534), 0);
    }
    auto started = start_crash_reporter(nullptr, program);
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().text().find(c.why), std::string::npos) << started.error().text();
    EXPECT_TRUE(started.error().text().starts_with("not starting " + program.string()))
        << started.error().text();
  }
}

TEST_F(CrashTest, AnotherUserCannotTakeTheReportersPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the other user's process as nobody";
  mock_.on("POST", kIngest, mock::Reply::json(200, "{}"));
  int out = -1;
  pid_t trigger = start_trigger("hold", &out);
  Reaper reaper{trigger};
  std::string line = read_line(out);
  ::close(out);
  ASSERT_TRUE(line.starts_with("child ")) << line;
  const std::string args = started_process_file(line.substr(6), "cmdline");
  const std::size_t at = args.find("--crash-reporter-server=");
  ASSERT_NE(at, std::string::npos) << "the argument keeps its form";
  std::string name = args.substr(at + 24, args.find('\0', at) - at - 24);
  ASSERT_FALSE(name.empty());

  // The squatter binds the name as nobody, reports, and later tells whether anyone connected.
  int ready[2], go[2], verdict[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(verdict), 0);
  pid_t squatter = ::fork();
  if (squatter == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(100);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), std::min(name.size(), sizeof addr.sun_path - 2));
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    char bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 4) == 0;
    (void)!::write(ready[1], &bound, 1);
    char c;
    (void)!::read(go[0], &c, 1);
    char connected = ::accept(fd, nullptr, nullptr) >= 0;
    (void)!::write(verdict[1], &connected, 1);
    ::_exit(0);
  }
  char bound = 0;
  ASSERT_EQ(::read(ready[0], &bound, 1), 1);
  EXPECT_TRUE(bound) << "the name " << name << " is taken: a socket is reachable by it";

  ::kill(trigger, SIGSEGV);
  int status = 0;
  ASSERT_EQ(::waitpid(trigger, &status, 0), trigger);
  trigger = -1;
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(wait_for_item("attachment"));
  char c = 1, connected = 1;
  ASSERT_EQ(::write(go[1], &c, 1), 1);
  ASSERT_EQ(::read(verdict[0], &connected, 1), 1);
  EXPECT_FALSE(connected) << "the crashed process connected to the squatter";
  ::waitpid(squatter, &status, 0);
  for (int fd : {ready[0], ready[1], go[0], go[1], verdict[0], verdict[1]}) ::close(fd);
}

// The dumps live in a folder of the user's own; a "Crashes" folder that someone else made in the
// shared temporary folder changes nothing.
TEST_F(CrashTest, DumpsGoToAFolderOfTheUsersOwn) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;  // overrides; an empty value unsets
    bool runtime_of_another_user;
    const char* expected;  // under tmp_
  };
  const Case cases[] = {
      {"runtime folder", {}, false, "runtime/Crashes"},
      {"no runtime folder", {{"XDG_RUNTIME_DIR", ""}}, false, "cache/Crashes"},
      {"runtime folder of another user", {}, true, "cache/Crashes"},
      {"neither", {{"XDG_RUNTIME_DIR", ""}, {"XDG_CACHE_HOME", ""}}, false, "home/.cache/Crashes"},
  };
  const bool root = ::geteuid() == 0;
  fs::create_directories(tmp_ / "tmp" / "Crashes");
  if (root) {
    ASSERT_EQ(::chown((tmp_ / "tmp" / "Crashes").c_str(), kNobody, kNobody), 0);
  }
  const auto base_env = env_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.runtime_of_another_user && !root) {
      std::fprintf(stderr, "skipped case \"%s\": needs root to hand a folder to nobody\n", c.name);
      continue;
    }
    env_ = base_env;
    for (const auto& [k, v] : c.env) env_[k] = v;
    fs::path runtime = tmp_ / "runtime";
    if (c.runtime_of_another_user) {
      ASSERT_EQ(::chown(runtime.c_str(), kNobody, kNobody), 0);
    }
    run_unsent("crash");
    if (c.runtime_of_another_user) {
      ASSERT_EQ(::chown(runtime.c_str(), 0, 0), 0);
    }
    auto files = dumps_in(tmp_ / c.expected);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(mode_of(tmp_ / c.expected), 0700u);
    EXPECT_EQ(mode_of(tmp_ / c.expected / *files.begin()), 0600u);
    EXPECT_TRUE(dumps_in(tmp_ / "tmp" / "Crashes").empty());
    fs::remove_all(tmp_ / c.expected);
  }
}

// Unsent dumps are kept only while recent and only the newest few, with or without an address
// to send them to; with an ingest that takes them, those are sent and deleted, the others are
// deleted unsent; other files in the folder are left alone.
TEST_F(CrashTest, OnlyTheNewestRecentDumpsAreKept) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    const char* mode;
    bool send;
    std::vector<std::chrono::hours> ages;  // of the dumps already there: "old-<i>.dmp"
    std::set<std::string> kept;            // of those
    std::size_t new_dumps;                 // written by this run and kept
    int answer = 503;                      // the ingest's
    std::set<std::string> sent = {};       // of the dumps already there
  };
  const Case cases[] = {
      {"normal run, too many and one stale",
       "exit-after-input",
       false,
       {1h, 2h, 3h, 4h, 5h, 6h, 7h, 24h * 8},
       {"old-0.dmp", "old-1.dmp", "old-2.dmp", "old-3.dmp", "old-4.dmp"},
       0},
      {"normal run with an address",
       "exit-after-input",
       true,
       {1h, 24h * 7 + 1h, 2h, 3h, 4h, 5h, 6h},
       {"old-0.dmp", "old-2.dmp", "old-3.dmp", "old-4.dmp", "old-5.dmp"},
       0},
      {"crash makes room for itself",
       "crash",
       false,
       {1h, 2h, 3h, 4h, 5h},
       {"old-0.dmp", "old-1.dmp", "old-2.dmp", "old-3.dmp"},
       1},
      {"a few recent ones stay", "exit-after-input", false, {1h, 50h}, {"old-0.dmp", "old-1.dmp"}, 0},
      {"normal run, the ingest takes them",
       "exit-after-input",
       true,
       {1h, 2h, 24h * 8, 3h, 4h, 5h, 6h},
       {},
       0,
       200,
       {"old-0.dmp", "old-1.dmp", "old-3.dmp", "old-4.dmp", "old-5.dmp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mock_.on("POST", kIngest, mock::Reply::json(c.answer, "{}"));
    mock_.clear_requests();
    fs::remove_all(crashes());
    fs::create_directories(crashes());
    fs::permissions(crashes(), fs::perms::owner_all);
    const auto now = std::chrono::system_clock::now();
    for (std::size_t i = 0; i < c.ages.size(); ++i) {
      fs::path p = crashes() / ("old-" + std::to_string(i) + ".dmp");
      std::ofstream(p, std::ios::binary) << dump_head(detail::kWriterRevision);
      const auto t = std::chrono::system_clock::to_time_t(now - c.ages[i]);
      timeval times[2] = {{t, 0}, {t, 0}};
      ASSERT_EQ(::utimes(p.c_str(), times), 0);
    }
    std::ofstream(crashes() / "notes.txt") << "mine";
    auto split = [&] {
      auto left = dumps();
      EXPECT_TRUE(left.erase("notes.txt"));
      std::pair<std::set<std::string>, std::set<std::string>> out;  // old, fresh
      for (const auto& f : left) (f.starts_with("old-") ? out.first : out.second).insert(f);
      return out;
    };
    int out = -1, in = -1;
    pid_t pid = start_trigger(c.mode, &out, c.send, &in);
    std::string line = read_line(out);
    ::close(out);
    ASSERT_TRUE(line.starts_with("child ")) << line;
    // A normal run ends only once the child has started and pruned: a slow start would otherwise
    // be cut short by the agent's end.
    if (std::string_view(c.mode) == "exit-after-input")
      for (int i = 0; i < 2000 && split().first != c.kept; ++i) std::this_thread::sleep_for(10ms);
    ::close(in);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(wait_for_end(std::stoi(line.substr(6))));
    auto [old, fresh] = split();
    EXPECT_EQ(old, c.kept);
    EXPECT_EQ(fresh.size(), c.new_dumps);
    std::set<std::string> sent;
    for (const auto& r : mock_.requests(kIngest))
      if (auto env = Envelope::parse(r.body); env && env->find("attachment"))
        sent.insert(Attachment::from_item(*env->find("attachment")).filename);
    if (c.answer == 200) {
      EXPECT_EQ(sent, c.sent);
    }
  }
}

// Breakpad's processor reads what the dump says of the machine and the process: the processor's
// make and model, the process's id and start time, the threads' names, and the modules by the
// names a symbol store knows them by, the kernel's vDSO among them.
TEST_F(CrashTest, BreakpadReadsTheMachineTheProcessAndItsLibraries) {
  const auto before = std::time(nullptr);
  pid_t pid = 0;
  std::string bytes;
  ASSERT_TRUE(dump_of("crash", SIGSEGV, &pid, &bytes));
  const fs::path dump = tmp_ / "crash.dmp";
  std::ofstream(dump, std::ios::binary) << bytes;
  // Symbols of the C++ library, whose file (libstdc++.so.6.0.N) is named otherwise than its SONAME.
  std::string libstdcxx;
  {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line) && libstdcxx.empty();)
      if (auto at = line.find('/');
          at != std::string::npos && line.find("/libstdc++.so.6.") != std::string::npos)
        libstdcxx = line.substr(at);
  }
  ASSERT_FALSE(libstdcxx.empty()) << "the C++ library is expected under a versioned file name";
  const fs::path store = tmp_ / "symbols";
  ASSERT_TRUE(test::add_symbols(libstdcxx, store));
  ASSERT_TRUE(fs::exists(store / "libstdc++.so.6"));

  const std::string stackwalk = "'" + test::breakpad_tool("minidump_stackwalk") + "' ";
  const auto machine = test::output_of(stackwalk + "-m '" + dump.string() + "' '" + store.string() + "'");
  const auto walk = test::output_of(stackwalk + "'" + dump.string() + "' '" + store.string() + "'");
  const auto raw = test::output_of("'" + test::breakpad_tool("minidump_dump") + "' '" + dump.string() + "'");

  const auto cpu = fmt::format("CPU|amd64|family {} model {} stepping {}|", cpuinfo("cpu family"),
                               cpuinfo("model"), cpuinfo("stepping"));
  EXPECT_NE(machine.find("\n" + cpu), std::string::npos) << cpu << "\n" << machine.substr(0, 300);
  // The processor reads the maker only from 32-bit dumps; it is there in the raw record.
  std::string vendor;
  for (int i = 0; i < 3; ++i) {
    const auto key = fmt::format("cpu.x86_cpu_info.vendor_id[{}]              = 0x", i);
    const auto at = raw.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    const auto word = static_cast<std::uint32_t>(std::stoul(raw.substr(at + key.size(), 8), nullptr, 16));
    for (int b = 0; b < 4; ++b) vendor += static_cast<char>((word >> (8 * b)) & 0xff);
  }
  EXPECT_EQ(vendor, cpuinfo("vendor_id"));

  EXPECT_NE(raw.find(fmt::format("process_id                   = {}\n", pid)), std::string::npos);
  const auto uptime_at = walk.find("Process uptime: ");
  ASSERT_NE(uptime_at, std::string::npos);
  const long uptime = std::atol(walk.c_str() + uptime_at + 16);
  EXPECT_TRUE(walk.compare(uptime_at + 16, 3, "not") != 0 && uptime <= std::time(nullptr) - before + 1)
      << walk.substr(uptime_at, 40);

  // The program's own name for its main thread, and the one the trigger gave its idle thread.
  for (const char* name : {"reporting_crash", "idle"})
    EXPECT_NE(raw.find(fmt::format("thread_name                 = \"{}\"", name)), std::string::npos) << name;

  std::map<std::string, std::string> ids;  // module name: debug id
  std::istringstream lines(machine);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("Module|")) continue;
    std::vector<std::string> f;
    for (std::size_t at = 0, bar; at <= line.size(); at = bar + 1) {
      bar = std::min(line.find('|', at), line.size());
      f.push_back(line.substr(at, bar - at));
    }
    if (f.size() > 4) ids[f[1]] = f[4];
  }
  EXPECT_FALSE(ids["linux-vdso.so.1"].empty()) << "no vDSO module with a build id";
  EXPECT_TRUE(ids.contains("libstdc++.so.6"));
  EXPECT_FALSE(ids.contains(fs::path(libstdcxx).filename().string()));
  // The idle thread was started by the C++ library, whose frames the walk names from its symbols.
  EXPECT_NE(walk.find("libstdc++.so.6!"), std::string::npos) << "no frame named from the library's symbols";
}

// A dump that could not be sent, the ingest being out of reach or failing, is sent at the next
// start with the event of the crash, and then deleted.
TEST_F(CrashTest, UnsentDumpIsSentAtTheNextStart) {
  struct Case {
    const char* name;
    bool ingest_down;  // else it answers 500
  };
  const Case cases[] = {{"ingest out of reach", true}, {"ingest failing", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(crashes());
    mock_.clear_requests();
    if (c.ingest_down) {
      std::optional<mock::MockService> gone(std::in_place);
      ingest_port_ = gone->port();
    } else {
      mock_.on("POST", kIngest, mock::Reply::json(500, "{}"));
    }
    ASSERT_NO_FATAL_FAILURE(run_unsent("crash", true));
    auto kept = dumps();
    std::erase_if(kept, [](const std::string& f) { return !f.ends_with(".dmp"); });
    ASSERT_EQ(kept.size(), 1u);

    // The next start, with the ingest up.
    ingest_port_.reset();
    mock_.on("POST", kIngest, mock::Reply::json(200, "{}"));
    mock_.clear_requests();
    int out = -1, in = -1;
    pid_t pid = start_trigger("exit-after-input", &out, true, &in);
    std::string line = read_line(out);
    ::close(out);
    auto got = wait_for_item("attachment");
    ASSERT_TRUE(got) << "the kept dump was not sent";
    auto att = Attachment::from_item(*got->item("attachment"));
    EXPECT_EQ(att.filename, *kept.begin());
    EXPECT_EQ(att.attachment_type, "event.minidump");
    auto dump = test::Minidump::parse(att.payload);
    ASSERT_TRUE(dump) << dump.error().text();
    EXPECT_EQ(dump->exception_code, static_cast<std::uint32_t>(SIGSEGV));
    auto event = nlohmann::json::parse(got->item("event")->payload);
    EXPECT_EQ(event["level"], "fatal");
    EXPECT_EQ(event["release"], release_name());
    ASSERT_TRUE(event.contains("breadcrumbs"));
    EXPECT_EQ(event["breadcrumbs"]["values"].back()["message"], "before the crash");
    for (int i = 0; i < 2000 && !dumps().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(dumps().empty()) << "the sent dump and its event were not deleted";
    ::close(in);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(wait_for_end(std::stoi(line.substr(6))));
  }
}

// A child that does not go away does not hold up the agent's end: it is waited for only briefly.
TEST_F(CrashTest, NormalEndDoesNotWaitForAStuckChild) {
  int out = -1, in = -1;
  pid_t pid = start_trigger("exit-after-input", &out, false, &in);
  std::string line = read_line(out);
  ::close(out);
  ASSERT_TRUE(line.starts_with("child ")) << line;
  const pid_t child = std::stoi(line.substr(6));
  ASSERT_EQ(::kill(child, SIGSTOP), 0);
  ::close(in);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(wait_for_end(child));
}

// The reporter serves only a socket its parent handed over; anything else ends it at once with a
// clear error, before it reads or writes anything.
TEST_F(CrashTest, ReporterRefusesWhatIsNoSocketOfItsParent) {
  struct Case {
    const char* name;
    const char* value;
    bool pipe_as_fd3;
  };
  const Case cases[] = {
      {"a socket name", "quillmarsh-crash-1234", false},
      {"no open descriptor", "3", false},
      {"a pipe", "3", true},
      {"an empty value", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string exe = QM_CRASH_REPORTER;
    std::string arg = std::string("--crash-reporter-server=") + c.value;
    char* argv[] = {exe.data(), arg.data(), nullptr};
    int err[2], pipe_fds[2];
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (c.pipe_as_fd3) posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 3);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    for (int fd : {err[1], pipe_fds[0], pipe_fds[1]}) ::close(fd);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(err[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    EXPECT_NE(text.find("names no socket handed over by the parent process"), std::string::npos) << text;
  }
}

// A dump holds neither the crashed process's environment nor its arguments (the reporting
// address is one), whichever thread crashed: the crashing thread's stack and the main thread's
// stop below where the kernel put them. The crashing main thread's stack still walks from the
// fault back to main by the unwind tables.
TEST_F(CrashTest, DumpHoldsNoEnvironmentOrArgumentsAndTheStackStillWalks) {
  struct Case {
    const char* mode;
    bool on_main_thread;
  };
  const Case cases[] = {{"crash", true}, {"overflow", false}};
  const std::string secret = "planted-secret-" + std::to_string(::getpid()) + "-4d1c9a";
  env_["QM_PLANTED_SECRET"] = secret;
  const fs::path store = tmp_ / "symbols";
  ASSERT_TRUE(test::add_symbols(QM_CRASH_TRIGGER, store));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    mock_.clear_requests();
    std::string bytes;
    ASSERT_TRUE(dump_of(c.mode, SIGSEGV, nullptr, &bytes));
    for (const std::string& held : {secret, std::string("QM_PLANTED_SECRET="), dsn()})
      EXPECT_EQ(bytes.find(held), std::string::npos) << held;
    if (!c.on_main_thread) continue;
    const fs::path dump = tmp_ / "crash.dmp";
    std::ofstream(dump, std::ios::binary | std::ios::trunc) << bytes;
    const auto walk = test::output_of("'" + test::breakpad_tool("minidump_stackwalk") + "' '" +
                                      dump.string() + "' '" + store.string() + "'");
    const auto frames = test::crashed_thread_frames(walk);
    ASSERT_GE(frames.size(), 2u) << walk.substr(0, 4000);
    EXPECT_NE(frames[0].text.find("crash_here"), std::string::npos) << frames[0].text;
    EXPECT_NE(frames[1].text.find("!main"), std::string::npos) << frames[1].text;
    EXPECT_EQ(frames[1].found_by, "call frame info");
  }

  // The reporter itself runs with what it needs of the environment, and no more.
  int out = -1;
  pid_t trigger = start_trigger("hold", &out);
  Reaper reaper{trigger};
  const std::string line = read_line(out);
  ::close(out);
  ASSERT_TRUE(line.starts_with("child ")) << line;
  const std::string environment = started_process_file(line.substr(6), "environ");
  EXPECT_NE(environment.find("HOME=" + (tmp_ / "home").string()), std::string::npos) << environment;
  EXPECT_EQ(environment.find(secret), std::string::npos);
}

// A dump kept by an earlier build, whose copy of the main stack may hold the environment, is
// deleted at the next start without being sent; one of this build is sent as before.
TEST_F(CrashTest, DumpOfAnEarlierWriterIsDeletedUnsent) {
  mock_.on("POST", kIngest, mock::Reply::json(500, "{}"));
  ASSERT_NO_FATAL_FAILURE(run_unsent("crash", true));
  auto kept = dumps();
  std::erase_if(kept, [](const std::string& f) { return !f.ends_with(".dmp"); });
  ASSERT_EQ(kept.size(), 1u);
  const fs::path current = crashes() / *kept.begin();
  std::string bytes;
  {
    std::ifstream in(current, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const fs::path earlier = crashes() / "0123456789abcdef0123456789abcdef.dmp";
  std::ofstream(earlier, std::ios::binary) << dump_head(0) << bytes.substr(8);
  fs::permissions(earlier, fs::perms::owner_read | fs::perms::owner_write);
  const auto t = std::time(nullptr) - 3600;  // older, so it would go first
  timeval times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimes(earlier.c_str(), times), 0);

  mock_.on("POST", kIngest, mock::Reply::json(200, "{}"));
  mock_.clear_requests();
  int out = -1, in = -1;
  pid_t pid = start_trigger("exit-after-input", &out, true, &in);
  const std::string line = read_line(out);
  ::close(out);
  auto got = wait_for_item("attachment");
  ASSERT_TRUE(got) << "the kept dump was not sent";
  EXPECT_EQ(Attachment::from_item(*got->item("attachment")).filename, current.filename().string());
  EXPECT_FALSE(fs::exists(earlier));
  ::close(in);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(wait_for_end(std::stoi(line.substr(6))));
  for (const auto& r : mock_.requests(kIngest)) {
    if (auto env = Envelope::parse(r.body); env && env->find("attachment")) {
      EXPECT_EQ(Attachment::from_item(*env->find("attachment")).filename, current.filename().string());
    }
  }
}

TEST_F(CrashTest, NormalExitWritesNoDump) {
  mock_.on("POST", kIngest, mock::Reply::json(200, "{}"));
  int status = run_trigger("exit");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(dumps().empty());
  EXPECT_FALSE(fs::exists(crashes())) << "a run without a crash makes no folder";
  for (const auto& r : mock_.requests(kIngest)) {
    auto env = Envelope::parse(r.body);
    ASSERT_TRUE(env);
    EXPECT_EQ(env->find("attachment"), nullptr);
  }
}

}  // namespace
}  // namespace qm::reporting
