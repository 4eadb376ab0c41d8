#include "reporting/crash_reporter.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "reporting/client.h"
#include "reporting/detail/minidump_writer.h"

extern char** environ;

namespace qm::reporting {

namespace {

using detail::CrashMessage;

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr int kHandOverWaitMs = 10000;  // how long a crashing process waits for its dump
constexpr auto kConnectWait = std::chrono::seconds(10);
constexpr auto kUploadTimeout = std::chrono::milliseconds(30000);

void say(const std::string& text) {
  std::fprintf(stderr, "crash reporter: %s\n", text.c_str());
}

sockaddr_un abstract_address(const std::string& name, socklen_t& len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  auto n = std::min(name.size(), sizeof(addr.sun_path) - 1);
  std::memcpy(addr.sun_path + 1, name.data(), n);  // leading NUL: the abstract namespace
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return addr;
}

bool write_all(int fd, const void* data, std::size_t size) {
  auto p = static_cast<const char*>(data);
  while (size > 0) {
    auto n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads exactly size bytes; false on end of stream, error or time-out.
bool read_all(int fd, void* data, std::size_t size, int timeout_ms) {
  auto p = static_cast<char*>(data);
  while (size > 0) {
    pollfd pfd{fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    auto n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// ---- the parent's side ----------------------------------------------------------------------

// Everything the signal handler touches is set up beforehand; the handler itself only copies
// bytes and makes plain system calls.
int g_socket = -1;
CrashMessage g_message;
std::atomic<int> g_crashing_tid{0};
struct sigaction g_previous[std::size(kSignals)];

void restore_and_reraise(int signo) {
  for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(signo, &dfl, nullptr);
  // Pending until the handler returns; a hardware fault simply happens again.
  syscall(SYS_tgkill, getpid(), static_cast<pid_t>(syscall(SYS_gettid)), signo);
}

void on_fatal_signal(int signo, siginfo_t* info, void* uctx) {
  int saved_errno = errno;
  auto tid = static_cast<int>(syscall(SYS_gettid));
  int expected = 0;
  if (!g_crashing_tid.compare_exchange_strong(expected, tid)) {
    // Another thread is already being dumped (or this one crashed inside the handler).
    if (expected != tid)
      for (;;) pause();
    restore_and_reraise(signo);
    errno = saved_errno;
    return;
  }
  if (g_socket >= 0) {
    prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    CrashMessage& m = g_message;
    m.pid = getpid();
    m.tid = tid;
    m.signo = signo;
    m.code = info ? info->si_code : 0;
    // si_addr means something only for faults; for abort() and traps the union holds other fields.
    const bool fault = signo == SIGSEGV || signo == SIGBUS || signo == SIGILL || signo == SIGFPE;
    m.fault_address = info && fault ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0;
    auto* uc = static_cast<const ucontext_t*>(uctx);
    auto* dst = reinterpret_cast<volatile unsigned char*>(&m.context);
    auto* src = reinterpret_cast<const unsigned char*>(uc);
    for (std::size_t i = 0; i < sizeof(ucontext_t); ++i) dst[i] = src[i];
#if defined(__x86_64__)
    if (uc->uc_mcontext.fpregs) {
      auto* fd = reinterpret_cast<volatile unsigned char*>(&m.fpstate);
      auto* fs = reinterpret_cast<const unsigned char*>(uc->uc_mcontext.fpregs);
      for (std::size_t i = 0; i < sizeof(m.fpstate); ++i) fd[i] = fs[i];
      m.has_fpstate = 1;
    }
#endif
    if (write_all(g_socket, &m, sizeof m)) {
      char ack = 0;
      read_all(g_socket, &ack, 1, kHandOverWaitMs);
    }
  }
  restore_and_reraise(signo);
  errno = saved_errno;
}

// The breadcrumb trail as JSON text, kept where the child can read it from our memory after a
// crash. One writer (the client's lock); the sequence number is odd while a write is under way.
constexpr std::size_t kScopeCapacity = 256 * 1024;
struct ScopeMirror {
  std::atomic<std::uint64_t> seq{0};
  std::uint64_t size = 0;
  char data[kScopeCapacity];
};
ScopeMirror g_scope;

void publish_scope(const std::string& json) {
  if (json.size() > kScopeCapacity) return;  // keeps the previous trail
  g_scope.seq.fetch_add(1, std::memory_order_acq_rel);
  std::memcpy(g_scope.data, json.data(), json.size());
  g_scope.size = json.size();
  g_scope.seq.fetch_add(1, std::memory_order_release);
}

class ParentReporter final : public CrashReporter {
 public:
  ParentReporter(int pid, int fd, std::shared_ptr<Client> client)
      : pid_(pid), fd_(fd), client_(std::move(client)) {}
  ~ParentReporter() override {
    if (client_) client_->set_breadcrumb_listener(nullptr);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
    g_socket = -1;
    ::close(fd_);  // the child sees the end of the stream and exits
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  int child_pid() const override { return pid_; }

 private:
  int pid_;
  int fd_;
  std::shared_ptr<Client> client_;
};

std::string executable_path() {
  std::vector<char> buf(4096);
  auto n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string("/proc/self/exe");
}

// ---- the child's side -----------------------------------------------------------------------

std::shared_ptr<Client> client_from_hello(const nlohmann::json& hello) {
  ClientOptions o;
  o.dsn = hello.value("dsn", "");
  o.release = hello.value("release", "");
  if (hello.contains("environment") && hello["environment"].is_string())
    o.environment = hello["environment"].get<std::string>();
  o.auto_session_tracking = false;  // the parent's session is the run's only one
  return Client::create(std::move(o));
}

// The parent's breadcrumb trail, read from its memory; null when it was being written or unreadable.
nlohmann::json read_parent_breadcrumbs(pid_t pid, const nlohmann::json& hello) {
  auto scope = hello.find("scope");
  if (scope == hello.end() || !scope->is_object() || !scope->contains("address") ||
      !(*scope)["address"].is_number_unsigned())
    return nullptr;
  auto base = (*scope)["address"].get<std::uint64_t>();
  int fd = ::open(fmt::format("/proc/{}/mem", pid).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  nlohmann::json out;
  auto read_at = [&](void* p, std::size_t n, std::uint64_t off) {
    return ::pread(fd, p, n, static_cast<off_t>(base + off)) == static_cast<ssize_t>(n);
  };
  for (int attempt = 0; attempt < 20 && out.is_null(); ++attempt) {
    std::uint64_t seq1 = 0, seq2 = 0, size = 0;
    if (!read_at(&seq1, 8, offsetof(ScopeMirror, seq)) || !read_at(&size, 8, offsetof(ScopeMirror, size)))
      break;
    if (seq1 % 2 == 1 || size > kScopeCapacity) {
      ::usleep(1000);
      continue;
    }
    std::string text(size, '\0');
    if (!read_at(text.data(), size, offsetof(ScopeMirror, data)) ||
        !read_at(&seq2, 8, offsetof(ScopeMirror, seq)))
      break;
    if (seq1 != seq2) continue;
    auto v = nlohmann::json::parse(text, nullptr, false);
    if (v.is_array()) out = std::move(v);
    break;
  }
  ::close(fd);
  return out;
}

void report_crash(Client& client, const nlohmann::json& hello, const std::filesystem::path& dump,
                  const nlohmann::json& breadcrumbs) {
  if (!client.is_active()) return;
  std::string bytes;
  {
    std::FILE* f = std::fopen(dump.c_str(), "rb");
    if (!f) return;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    std::fclose(f);
  }
  nlohmann::json event = {{"level", "fatal"}, {"platform", "native"}};
  if (breadcrumbs.is_array() && !breadcrumbs.empty()) event["breadcrumbs"] = {{"values", breadcrumbs}};
  auto env = client.event_envelope(
      event, {Attachment{std::move(bytes), dump.filename().string(), "application/x-dmp", "event.minidump"}});
  auto status = client.deliver(env, kUploadTimeout);
  if (status && *status >= 200 && *status < 300) {
    std::error_code ec;
    std::filesystem::remove(dump, ec);
  } else {
    say(status ? fmt::format("the ingest answered {}; the dump stays in {}", *status, dump.string())
               : status.error().text());
  }
  // The run's session ended in a crash.
  if (hello.contains("session") && hello["session"].is_object()) {
    const auto& s = hello["session"];
    auto now = std::chrono::system_clock::now();
    nlohmann::json update = {{"sid", s.value("sid", "")},
                             {"init", false},
                             {"started", s.value("started", "")},
                             {"timestamp", rfc3339_utc(now)},
                             {"status", "crashed"},
                             {"errors", 1},
                             {"attrs", {{"release", hello.value("release", "")}}}};
    Envelope senv;
    senv.headers = {{"sent_at", rfc3339_utc(now)}};
    senv.items.push_back({{{"type", "session"}}, update.dump()});
    (void)client.deliver(senv, kUploadTimeout);
  }
}

Result<std::filesystem::path> ensure_crashes_dir() {
  auto dir = crashes_dir();
  ::mkdir(dir.c_str(), 0700);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return qm::fail(fmt::format("{} is not a folder of ours", dir.string()));
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return qm::fail(fmt::format("cannot make {} private", dir.string()));
  return dir;
}

// Only the process that started us may hand over a crash; anyone else is disconnected at once.
bool accept_parent(int lfd, pid_t parent, int& conn) {
  int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  ucred cred{};
  socklen_t clen = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0 || cred.pid != parent) {
    say(fmt::format("refused a connection from process {}", cred.pid));
    ::close(fd);
    return false;
  }
  conn = fd;
  return true;
}

// Writes and sends the dump of one handed-over crash.
void handle_crash(int conn, const CrashMessage& m, Client& client, const nlohmann::json& hello) {
  auto breadcrumbs = read_parent_breadcrumbs(m.pid, hello);
  std::filesystem::path dump;
  if (auto dir = ensure_crashes_dir()) {
    dump = *dir / fmt::format("{}.dmp", new_uuid_hex());
    if (auto w = detail::write_minidump(m, dump); !w) {
      say(w.error().text());
      dump.clear();
    }
  } else {
    say(dir.error().text());
  }
  char ack = 1;
  write_all(conn, &ack, 1);  // the parent may die now; everything needed was read
  if (!dump.empty()) report_crash(client, hello, dump, breadcrumbs);
}

// Serves the parent's connection until it closes or hands over a crash.
void serve(int lfd, int conn, pid_t parent) {
  std::uint32_t len = 0;
  if (!read_all(conn, &len, sizeof len, 10000) || len > 65536) return;
  std::string text(len, '\0');
  if (!read_all(conn, text.data(), len, 10000)) return;
  auto hello = nlohmann::json::parse(text, nullptr, false);
  if (!hello.is_object()) return;
  auto client = client_from_hello(hello);

  for (;;) {
    pollfd pfds[2] = {{conn, POLLIN, 0}, {lfd, POLLIN, 0}};
    if (::poll(pfds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (pfds[1].revents & POLLIN) {
      int other = -1;
      if (accept_parent(lfd, parent, other)) ::close(other);  // one connection per parent
    }
    if (!(pfds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    CrashMessage m;
    if (!read_all(conn, &m, sizeof m, 10000)) break;  // the parent ended normally
    if (m.magic != CrashMessage::kMagic || m.size != sizeof m || m.pid != parent) break;
    handle_crash(conn, m, *client, hello);
    break;
  }
  client->close();
}

int run_server(const std::string& name) {
  const pid_t parent = ::getppid();
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t len = 0;
  auto addr = abstract_address(name, len);
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(lfd, 4) != 0) {
    say(fmt::format("cannot listen on {}: {}", name, std::strerror(errno)));
    return 1;
  }
  for (;;) {
    pollfd pfd{lfd, POLLIN, 0};
    int r = ::poll(&pfd, 1, 1000);
    if (::getppid() != parent) break;  // the parent went away before it connected
    int conn = -1;
    if (r <= 0 || !accept_parent(lfd, parent, conn)) continue;
    serve(lfd, conn, parent);
    ::close(conn);
    break;
  }
  ::close(lfd);
  return 0;
}

}  // namespace

std::filesystem::path crashes_dir() {
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / "Crashes";
}

bool maybe_run_crash_reporter(int argc, char** argv, int& exit_code) {
  std::string_view prefix = kCrashReporterArg;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!arg.starts_with(prefix)) continue;
    auto rest = arg.substr(prefix.size());
    if (!rest.starts_with("=") || rest.size() < 2) {
      say("no socket name given");
      exit_code = 2;
      return true;
    }
    exit_code = run_server(std::string(rest.substr(1)));
    return true;
  }
  return false;
}

Result<std::unique_ptr<CrashReporter>> start_crash_reporter(std::shared_ptr<Client> client) {
  if (g_socket >= 0) return qm::fail("the crash reporter is already running");
  const std::string name = fmt::format("quillmarsh-crash-{}-{}", ::getpid(), new_uuid_hex().substr(0, 12));
  const std::string exe = executable_path();
  const std::string arg = fmt::format("{}={}", kCrashReporterArg, name);
  std::vector<char*> argv{const_cast<char*>(exe.c_str()), const_cast<char*>(arg.c_str()), nullptr};
  pid_t pid = 0;
  if (int rc = ::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ); rc != 0)
    return qm::fail(fmt::format("cannot start the crash reporter: {}", std::strerror(rc)));
  // Under a restricted ptrace policy a descendant may not read our memory unless we allow it.
  prctl(PR_SET_PTRACER, static_cast<unsigned long>(pid), 0, 0, 0);

  int fd = -1;
  socklen_t len = 0;
  auto addr = abstract_address(name, len);
  auto deadline = std::chrono::steady_clock::now() + kConnectWait;
  for (;;) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) break;
    if (fd >= 0) ::close(fd);
    fd = -1;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return qm::fail("the crash reporter ended at start");
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return qm::fail("the crash reporter did not answer");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  nlohmann::json hello = {{"dsn", client ? client->options().dsn : ""},
                          {"release", client ? client->options().release : ""}};
  if (client && client->options().environment) hello["environment"] = *client->options().environment;
  if (client)
    if (auto s = client->session()) hello["session"] = {{"sid", s->sid}, {"started", s->started}};
  hello["scope"] = {{"address", reinterpret_cast<std::uintptr_t>(&g_scope)}};
  auto text = hello.dump();
  auto n = static_cast<std::uint32_t>(text.size());
  if (!write_all(fd, &n, sizeof n) || !write_all(fd, text.data(), text.size())) {
    ::close(fd);
    return qm::fail("cannot reach the crash reporter");
  }

  // Handlers run on an alternate stack so a stack overflow is reported too.
  static std::vector<char> alt_stack(256 * 1024);
  stack_t ss{};
  ss.ss_sp = alt_stack.data();
  ss.ss_size = alt_stack.size();
  sigaltstack(&ss, nullptr);
  g_socket = fd;
  struct sigaction sa {};
  sa.sa_sigaction = &on_fatal_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &sa, &g_previous[i]);
  if (client) client->set_breadcrumb_listener(&publish_scope);
  return std::unique_ptr<CrashReporter>(new ParentReporter(pid, fd, client));
}

}  // namespace qm::reporting
