#include "reporting/crash_reporter.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/signal_stack.h"
#include "platform/files.h"
#include "reporting/client.h"
#include "reporting/crash_server/minidump_writer.h"
#include "reporting/detail/crash_channel.h"

extern char** environ;

namespace qm::reporting {

namespace {

using detail::CrashMessage;
using detail::read_all;
using detail::write_all;

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr int kHandOverWaitMs = 10000;  // how long a crashing process waits for its dump
constexpr int kChildExitWaitMs = 1000;  // how long a normal end waits for the child to go

// Everything the signal handler touches is set up beforehand; the handler itself only copies
// bytes and makes plain system calls.
int g_socket = -1;
CrashMessage g_message;
std::atomic<int> g_crashing_tid{0};
struct sigaction g_previous[std::size(kSignals)];
// What another library installed in front of ours (the JavaScript engine does for SIGSEGV and
// SIGBUS, for faults of its own code): asked first, see reclaim_crash_handlers.
struct sigaction g_chained[std::size(kSignals)];
// Set while this thread's handler asks the chained one, which hands back a fault that is not its
// own by calling the action it replaced: ours.
[[gnu::tls_model("initial-exec")]] thread_local bool t_asking_chained = false;

void restore_and_reraise(int signo) {
  for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(signo, &dfl, nullptr);
  // Pending until the handler returns; a hardware fault simply happens again.
  syscall(SYS_tgkill, getpid(), static_cast<pid_t>(syscall(SYS_gettid)), signo);
}

bool is_handler(const struct sigaction& a) {
  return (a.sa_flags & SA_SIGINFO) ? a.sa_sigaction != nullptr
                                   : a.sa_handler != SIG_DFL && a.sa_handler != SIG_IGN;
}

std::size_t signal_index(int signo) {
  for (std::size_t i = 0; i < std::size(kSignals); ++i)
    if (kSignals[i] == signo) return i;
  return std::size(kSignals);
}

void dump_and_reraise(int signo, siginfo_t* info, void* uctx, int tid) {
  int expected = 0;
  if (!g_crashing_tid.compare_exchange_strong(expected, tid)) {
    // Another thread is already being dumped (or this one crashed inside the handler).
    if (expected != tid)
      for (;;) pause();
    restore_and_reraise(signo);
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
    m.thread_pointer = reinterpret_cast<std::uintptr_t>(__builtin_thread_pointer());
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
}

// Asks the chained handler first, on our stack; true when it dealt with the fault. Not for a
// fault it hands back (that call dumps it), nor when it gave up by restoring the default action.
bool chained_handled(int signo, siginfo_t* info, void* uctx, int tid) {
  const std::size_t i = signal_index(signo);
  if (i == std::size(kSignals) || t_asking_chained || !is_handler(g_chained[i])) return false;
  t_asking_chained = true;
  if (g_chained[i].sa_flags & SA_SIGINFO)
    g_chained[i].sa_sigaction(signo, info, uctx);
  else
    g_chained[i].sa_handler(signo);
  t_asking_chained = false;
  if (g_crashing_tid.load() == tid) return true;  // handed back and dumped: the signal is pending
  struct sigaction now {};
  return sigaction(signo, nullptr, &now) != 0 || now.sa_handler != SIG_DFL;
}

void on_fatal_signal(int signo, siginfo_t* info, void* uctx) {
  int saved_errno = errno;
  auto tid = static_cast<int>(syscall(SYS_gettid));
  if (!chained_handled(signo, info, uctx, tid)) dump_and_reraise(signo, info, uctx, tid);
  errno = saved_errno;
}

void install_handlers(struct sigaction* replaced) {
  struct sigaction sa {};
  sa.sa_sigaction = &on_fatal_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &sa, &replaced[i]);
}

// The breadcrumb trail, kept where the child can read it from our memory after a crash. One
// writer (the client's lock).
detail::ScopeMirror g_scope;

void publish_scope(const std::string& json) {
  if (json.size() > detail::kScopeCapacity) return;  // keeps the previous trail
  g_scope.seq.fetch_add(1, std::memory_order_acq_rel);
  std::memcpy(g_scope.data, json.data(), json.size());
  g_scope.size = json.size();
  g_scope.seq.fetch_add(1, std::memory_order_release);
}

// Reaps the child, giving it at most `limit_ms` to end by itself.
void reap_within(pid_t pid, int limit_ms) {
  int status = 0;
  if (int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); pfd >= 0) {
    pollfd p{pfd, POLLIN, 0};
    while (::poll(&p, 1, limit_ms) < 0 && errno == EINTR) {
    }
    ::close(pfd);
  }
  if (::waitpid(pid, &status, WNOHANG) == pid) return;
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::filesystem::path executable_path() {
  std::vector<char> buf(4096);
  auto n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string("/proc/self/exe");
}

std::filesystem::path reporter_beside_executable() {
  return executable_path().parent_path() / kCrashReporterProgram;
}

// What the child keeps of our environment: where its folders are, how it reaches the ingest, the
// language of its messages, how the loader and the sanitizers run it. Nothing else a member's
// session may hold (tokens, keys, the bus and display addresses) goes to it.
bool passed_to_child(std::string_view entry) {
  static constexpr std::string_view kNames[] = {"HOME",
                                                "XDG_RUNTIME_DIR",
                                                "XDG_CACHE_HOME",
                                                "TMPDIR",
                                                "LANG",
                                                "LANGUAGE",
                                                "TZ",
                                                "http_proxy",
                                                "https_proxy",
                                                "all_proxy",
                                                "no_proxy",
                                                "HTTP_PROXY",
                                                "HTTPS_PROXY",
                                                "ALL_PROXY",
                                                "NO_PROXY",
                                                "SSL_CERT_FILE",
                                                "SSL_CERT_DIR",
                                                "CURL_CA_BUNDLE",
                                                "LD_LIBRARY_PATH",
                                                "ASAN_OPTIONS",
                                                "UBSAN_OPTIONS",
                                                "LSAN_OPTIONS"};
  const auto eq = entry.find('=');
  if (eq == std::string_view::npos) return false;
  const std::string_view name = entry.substr(0, eq);
  return name.starts_with("LC_") || std::ranges::find(kNames, name) != std::end(kNames);
}

// Starts `program` with the child's end of the pair as its descriptor kChildSocketFd and nothing
// else of ours but the standard streams.
Result<pid_t> spawn_child(const std::filesystem::path& program, int child_end) {
  const std::string exe = program.string();
  const std::string arg = fmt::format("{}={}", kCrashReporterArg, detail::kChildSocketFd);
  std::vector<char*> argv{const_cast<char*>(exe.c_str()), const_cast<char*>(arg.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 onto another number clears close-on-exec; child_end is never kChildSocketFd (see caller).
  posix_spawn_file_actions_adddup2(&actions, child_end, detail::kChildSocketFd);
  posix_spawn_file_actions_addclosefrom_np(&actions, detail::kChildSocketFd + 1);
  pid_t pid = 0;
  std::vector<char*> env;
  for (char** e = environ; *e; ++e)
    if (passed_to_child(*e)) env.push_back(*e);
  env.push_back(nullptr);
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return qm::fail(qm::errno_error(rc, "cannot start the crash reporter " + exe));
  return pid;
}

// A pair of connected sockets, the child's end numbered above kChildSocketFd (so that handing it
// over as that number clears its close-on-exec flag), with the hello already waiting in it: the
// socket's buffer holds it (and a crash message, should one follow) until the child reads it.
Result<std::pair<int, int>> socket_pair_with(const std::string& hello) {
  // A pair has no name that anyone else could bind or reach first.
  int pair[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return qm::fail(qm::errno_error(errno, "cannot make the crash reporter's socket"));
  const int child_end = ::fcntl(pair[1], F_DUPFD_CLOEXEC, detail::kChildSocketFd + 1);
  ::close(pair[1]);
  auto n = static_cast<std::uint32_t>(hello.size());
  if (child_end < 0 || !write_all(pair[0], &n, sizeof n) || !write_all(pair[0], hello.data(), hello.size())) {
    ::close(pair[0]);
    if (child_end >= 0) ::close(child_end);
    return qm::fail("cannot reach the crash reporter");
  }
  return std::pair{pair[0], child_end};
}

constexpr auto kLongLife = std::chrono::seconds(60);  // a child that dies sooner is restarted later
constexpr auto kMaxRestartDelay = std::chrono::seconds(60);

// Holds the child and the thread that starts it, and starts it again whenever it ends before the
// agent does, so that every crash of the run finds one: spawning waits until the child's program
// is loaded, which the caller never waits for.
class ParentReporter final : public CrashReporter {
 public:
  ParentReporter(int fd, int child_end, std::filesystem::path program, std::string hello,
                 std::shared_ptr<Client> client)
      : fd_(fd), program_(std::move(program)), hello_(std::move(hello)), client_(std::move(client)) {
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    supervisor_ = std::thread([this, child_end] {
      ThreadSignalStack signal_stack;
      supervise(child_end);
    });
  }
  ~ParentReporter() override {
    if (client_) client_->set_breadcrumb_listener(nullptr);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
    g_socket = -1;
    stopping_ = true;
    const std::uint64_t one = 1;
    if (stop_ < 0 || ::write(stop_, &one, sizeof one) != sizeof one) ::shutdown(fd_, SHUT_RDWR);
    supervisor_.join();
    if (stop_ >= 0) ::close(stop_);
    ::close(fd_);  // the child sees the end of the stream and exits
    if (pid_ > 0) reap_within(pid_, kChildExitWaitMs);
  }
  int child_pid() const override {
    std::unique_lock l(mu_);
    spawned_cv_.wait(l, [&] { return spawned_; });
    return pid_;
  }

 private:
  void spawned(pid_t pid) {
    std::lock_guard l(mu_);
    pid_ = pid;
    spawned_ = true;
    spawned_cv_.notify_all();
  }

  // Waits for the stop request, at most `limit_ms` (-1: no limit), and for the child's end when
  // `pidfd` is one; true when asked to stop.
  bool wait(int pidfd, int limit_ms) const {
    pollfd p[2] = {{stop_, POLLIN, 0}, {pidfd, POLLIN, 0}};
    for (;;) {
      const int r = ::poll(p, pidfd >= 0 ? 2 : 1, limit_ms);
      if (r < 0 && errno == EINTR) continue;
      return r < 0 || (p[0].revents & POLLIN);
    }
  }

  void supervise(int child_end) {
    auto delay = std::chrono::seconds(0);
    for (;;) {
      auto pid = spawn_child(program_, child_end);
      ::close(child_end);
      if (!pid) {
        log::error("quillmarsh_agent_lib", "run: crash reporter not started", {{"e", pid.error().text()}});
        // A crash is then let through at once instead of waiting for an answer.
        ::shutdown(fd_, SHUT_RDWR);
        spawned(-1);
        return;
      }
      // Under a restricted ptrace policy a descendant may not read our memory unless we allow it.
      prctl(PR_SET_PTRACER, static_cast<unsigned long>(*pid), 0, 0, 0);
      spawned(*pid);
      const auto born = std::chrono::steady_clock::now();
      // Without a way to watch it, the child is not started again.
      if (stop_ < 0) return;
      const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, *pid, 0));
      const bool stop = wait(pidfd, -1) || pidfd < 0;
      if (pidfd >= 0) ::close(pidfd);
      if (stop) return;
      int status = 0;
      while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
      }
      spawned(-1);
      // The child that served a crash ends with it; this process is ending too.
      if (stopping_ || g_crashing_tid.load() != 0) return;
      delay = std::chrono::steady_clock::now() - born >= kLongLife
                  ? std::chrono::seconds(0)
                  : std::min(kMaxRestartDelay, std::max(std::chrono::seconds(1), delay * 2));
      log::warn("quillmarsh_agent_lib", "run: crash reporter ended; starting it again",
                {{"status", std::to_string(status)}, {"delay_s", std::to_string(delay.count())}});
      if (wait(-1, static_cast<int>(std::chrono::milliseconds(delay).count()))) return;
      auto pair = socket_pair_with(hello_);
      if (!pair) {
        log::error("quillmarsh_agent_lib", "run: crash reporter not started", {{"e", pair.error().text()}});
        ::shutdown(fd_, SHUT_RDWR);
        return;
      }
      // In place, so that the number a crashing thread's handler holds always names a socket of a
      // child: the dead one's until here, the new one's from here on.
      ::dup3(pair->first, fd_, O_CLOEXEC);
      ::close(pair->first);
      child_end = pair->second;
    }
  }

  int fd_;
  const std::filesystem::path program_;
  const std::string hello_;
  std::shared_ptr<Client> client_;
  int stop_ = -1;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable spawned_cv_;
  bool spawned_ = false;
  pid_t pid_ = -1;
  std::thread supervisor_;
};

}  // namespace

bool maybe_run_crash_reporter(int argc, char** argv, int& exit_code) {
  std::string_view prefix = kCrashReporterArg;
  for (int i = 1; i < argc; ++i) {
    if (!std::string_view(argv[i]).starts_with(prefix)) continue;
    const std::string exe = reporter_beside_executable().string();
    if (auto safe =
            platform::check_private_path(exe, reporter_beside_executable().parent_path().parent_path());
        !safe) {
      std::fprintf(stderr, "crash reporter: not running %s: %s\n", exe.c_str(), safe.error().text().c_str());
      exit_code = 1;
      return true;
    }
    std::vector<char*> args{const_cast<char*>(exe.c_str())};
    args.insert(args.end(), argv + 1, argv + argc);
    args.push_back(nullptr);
    ::execv(exe.c_str(), args.data());
    std::fprintf(stderr, "crash reporter: cannot run %s: %s\n", exe.c_str(), std::strerror(errno));
    exit_code = 1;
    return true;
  }
  return false;
}

Result<std::unique_ptr<CrashReporter>> start_crash_reporter(std::shared_ptr<Client> client,
                                                            std::filesystem::path program) {
  if (g_socket >= 0) return qm::fail("the crash reporter is already running");
  if (program.empty()) program = reporter_beside_executable();
  // It is given leave to read this process's memory: only a program no one else can have put
  // there, up to the version (or build) folder, is started.
  if (auto safe = platform::check_private_path(program, program.parent_path().parent_path()); !safe)
    return qm::fail(fmt::format("not starting {}: {}", program.string(), safe.error().text()));
  nlohmann::json hello = {{"dsn", client ? client->options().dsn : ""},
                          {"release", client ? client->options().release : ""}};
  if (client && client->options().environment) hello["environment"] = *client->options().environment;
  if (client)
    if (auto s = client->session()) hello["session"] = {{"sid", s->sid}, {"started", s->started}};
  hello["scope"] = {{"address", reinterpret_cast<std::uintptr_t>(&g_scope)}};
  // Nothing here waits for the child, which starts on a thread of its own.
  auto text = hello.dump();
  auto pair = socket_pair_with(text);
  if (!pair) return qm::fail(pair.error());
  const int fd = pair->first;

  // Handlers run on an alternate stack so a stack overflow is reported too; the calling thread's
  // stack stays for the process's life. Threads of the runtime install their own.
  static auto* signal_stack = new ThreadSignalStack();
  (void)signal_stack;
  g_socket = fd;
  install_handlers(g_previous);
  if (client) client->set_breadcrumb_listener(&publish_scope);
  return std::unique_ptr<CrashReporter>(
      new ParentReporter(fd, pair->second, std::move(program), std::move(text), client));
}

void reclaim_crash_handlers() {
  if (g_socket < 0) return;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction now {};
    if (sigaction(kSignals[i], nullptr, &now) != 0) return;
    const bool ours = (now.sa_flags & SA_SIGINFO) && now.sa_sigaction == &on_fatal_signal;
    if (ours || !is_handler(now)) continue;
    // Kept before ours goes in front, so that a fault in between finds it.
    g_chained[i] = now;
    log::info("quillmarsh_agent_lib", "run: crash handler put back in front of another",
              {{"signal", std::to_string(kSignals[i])}});
  }
  struct sigaction replaced[std::size(kSignals)];
  install_handlers(replaced);
}

}  // namespace qm::reporting
