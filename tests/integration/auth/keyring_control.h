#pragma once
// Control over the real gnome-keyring of a private test session (tests/e2e/private_session.sh):
// stopping and resuming it (a slow keyring), taking away its folder's writes (a keyring that
// cannot rewrite its file), and watching the calls the agent makes to it on the bus.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace qm::test {

inline std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The process that owns the Secret Service's name on this session's bus; 0 when none does.
inline pid_t keyring_pid() {
  const std::string out = command_output(
      "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method "
      "org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets 2>/dev/null");
  const auto at = out.find("uint32 ");
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::atol(out.c_str() + at + 7));
}

// The keyring stopped (SIGSTOP) until `resume` or the end of the scope: calls reach the bus and
// wait there, unanswered.
class StoppedKeyring {
 public:
  StoppedKeyring() : pid_(keyring_pid()) {
    EXPECT_GT(pid_, 0) << "no keyring on this bus";
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  ~StoppedKeyring() { resume(); }
  StoppedKeyring(const StoppedKeyring&) = delete;
  StoppedKeyring& operator=(const StoppedKeyring&) = delete;
  void resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = 0;
  }

 private:
  pid_t pid_;
};

// Every method call to the Secret Service's objects, as dbus-monitor prints them, in order.
class KeyringCalls {
 public:
  KeyringCalls() {
    path_ = std::filesystem::temp_directory_path() / ("qm-keyring-calls-" + std::to_string(::getpid()));
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!std::freopen(path_.c_str(), "w", stdout)) ::_exit(126);
      ::execlp("dbus-monitor", "dbus-monitor", "--session",
               "type='method_call',path_namespace='/org/freedesktop/secrets'", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Watching once a call of our own shows.
    const auto ping = [] {
      (void)command_output(
          "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
          "--method org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1");
    };
    ping();
    EXPECT_TRUE(wait_for("member=Ping", ping)) << "dbus-monitor did not start";
  }
  ~KeyringCalls() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }

  std::string text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Whether `member` was called (an interface's method name, as in "member=Delete").
  bool saw(const std::string& member) const { return text().find(member) != std::string::npos; }
  std::size_t count() const {
    const std::string all = text();
    std::size_t n = 0;
    for (auto at = all.find("method call"); at != std::string::npos; at = all.find("method call", at + 1))
      ++n;
    return n;
  }
  // Waits until more than `n` calls were made. The limit only bounds a failure.
  bool wait_for_more_than(std::size_t n) const {
    for (int i = 0; i < 1200; ++i) {
      if (count() > n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Waits until `member` shows; `again` runs between looks. The limit only bounds a failure.
  template <class F = void (*)()>
  bool wait_for(
      const std::string& member, F again = [] {}) const {
    for (int i = 0; i < 1200; ++i) {
      if (saw(member)) return true;
      again();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  std::filesystem::path path_;
  pid_t pid_ = -1;
};

// The keyring's folder made immutable, as a full disk leaves it for the keyring: it cannot rewrite
// its file until `free_up` (or the end of the scope), while what it holds stays as it is. Needs
// the private session's keyring folder on a file system that has the flag, and the right to set
// it; `available` says whether both were there.
class UnwritableKeyringFolder {
 public:
  UnwritableKeyringFolder() {
    const char* home = std::getenv("QM_TEST_KEYRING_HOME");
    if (home == nullptr) return;
    fd_ = ::open((std::filesystem::path(home) / "keyrings").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    int flags = 0;
    if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return;
    flags |= FS_IMMUTABLE_FL;
    set_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ~UnwritableKeyringFolder() {
    free_up();
    if (fd_ >= 0) ::close(fd_);
  }
  UnwritableKeyringFolder(const UnwritableKeyringFolder&) = delete;
  UnwritableKeyringFolder& operator=(const UnwritableKeyringFolder&) = delete;
  bool available() const { return set_; }
  void free_up() {
    if (!set_) return;
    int flags = 0;
    if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      (void)::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    set_ = false;
  }

 private:
  int fd_ = -1;
  bool set_ = false;
};

}  // namespace qm::test
