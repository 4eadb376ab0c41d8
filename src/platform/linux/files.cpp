#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <system_error>
#include <utility>

namespace qm::platform {
namespace {

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Why a file of the agent's own, as fstat or lstat saw it, must not be used; empty when it may.
std::string untrusted_because(const struct stat& st, std::size_t max_bytes) {
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_uid != ::geteuid()) return "it belongs to another user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "other users may write to it";
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return "it is larger than " + std::to_string(max_bytes) + " bytes";
  return {};
}

// The part of `st` that makes `name` unsafe to trust; `system_ok`: root's counts as safe too.
Result<void> check_private_stat(const struct stat& st, const std::filesystem::path& name, bool system_ok) {
  if (st.st_uid != ::geteuid() && !(system_ok && st.st_uid == 0))
    return fail(name.string() + " belongs to another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !S_ISLNK(st.st_mode))
    return fail(name.string() + " is writable by other users");
  return {};
}

Result<std::filesystem::path> resolved(const std::filesystem::path& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return fail(errno_error(errno, path.string()));
  std::filesystem::path out(real);
  std::free(real);
  return out;
}

}  // namespace

Result<std::optional<std::string>> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(errno_error(errno));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(errno_error(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

Result<void> create_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) == 0) {
      // The umask can only take bits away; the mode is set whole so that it holds either way.
      if (::chmod(at.c_str(), 0700) != 0) return fail(errno_error(errno));
    } else if (errno != EEXIST) {
      return fail(errno_error(errno));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(errno_error(errno));
  if (!S_ISDIR(st.st_mode)) return fail(errno_error(ENOTDIR));
  return {};
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno_error(errno));
  // The umask can only take bits away; the mode is set whole so that it holds either way.
  auto r = ::fchmod(fd, 0600) == 0 ? Result<void>{} : fail(errno_error(errno));
  if (r) r = write_all(fd, bytes);
  if (::close(fd) != 0 && r) r = fail(errno_error(errno));
  return r;
}

namespace {

// Writes the bytes to a sibling temporary file of a unique name and flushes it: a name of its own
// per write, beside the target so that a rename or link stays on one file system, and two writers
// (two threads, or two processes) never write into the same temporary file. Returns that name.
Result<std::string> write_temporary(const std::filesystem::path& path, std::string_view bytes) {
  std::string tmp = path.string() + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail(errno_error(errno));
  auto r = ::fchmod(fd, 0600) == 0 ? Result<void>{} : fail(errno_error(errno));
  if (r) r = write_all(fd, bytes);
  if (r && ::fsync(fd) != 0) r = fail(errno_error(errno));
  if (::close(fd) != 0 && r) r = fail(errno_error(errno));
  if (!r) {
    ::unlink(tmp.c_str());
    return fail(r.error());
  }
  return tmp;
}

}  // namespace

Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes) {
  TRY_LET(tmp, write_temporary(path, bytes));
  if (::rename(tmp.c_str(), path.c_str()) == 0) return {};
  const int err = errno;
  ::unlink(tmp.c_str());
  return fail(errno_error(err));
}

Result<void> create_file(const std::filesystem::path& path, std::string_view bytes) {
  TRY_LET(tmp, write_temporary(path, bytes));
  // A link never replaces what stands at its name.
  const int linked = ::link(tmp.c_str(), path.c_str());
  const int err = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) return fail(errno_error(err));
  return {};
}

bool is_own_folder(const std::filesystem::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

Result<void> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return fail(errno_error(errno));
  return {};
}

Result<FolderLock> FolderLock::take(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errno_error(errno));
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  return FolderLock(fd);
}

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

int process_id() {
  return static_cast<int>(::getpid());
}

Result<void> create_own_dir(const std::filesystem::path& dir) {
  TRY(create_private_dirs(dir));
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(errno_error(errno, dir.string()));
  struct stat st {};
  Result<void> r;
  if (::fstat(fd, &st) != 0)
    r = fail(errno_error(errno));
  else if (st.st_uid != ::geteuid())
    r = fail(dir.string() + " belongs to another user");
  else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
    r = fail(errno_error(errno));
  ::close(fd);
  return r;
}

Result<OwnFile> inspect_own_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return OwnFile{};
    return fail(errno_error(errno));
  }
  return OwnFile{.exists = true,
                 .link = S_ISLNK(st.st_mode),
                 .regular = S_ISREG(st.st_mode),
                 .untrusted = untrusted_because(st, UINT64_MAX),
                 .bytes = {}};
}

Result<OwnFile> read_own_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // Not blocking, so that a FIFO is only looked at; never through a link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return OwnFile{};
    if (errno == ELOOP)
      return OwnFile{
          .exists = true, .link = true, .regular = false, .untrusted = "it is a symbolic link", .bytes = {}};
    return fail(errno_error(errno));
  }
  OwnFile out{.exists = true, .link = false, .regular = false, .untrusted = {}, .bytes = {}};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(errno_error(err));
  }
  out.regular = S_ISREG(st.st_mode);
  out.untrusted = untrusted_because(st, max_bytes);
  // Never more than the bound, even from a file that grows while it is read.
  std::string bytes(max_bytes + 1, '\0');
  std::size_t got = 0;
  while (out.untrusted.empty() && got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(errno_error(err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (out.untrusted.empty() && got > max_bytes)
    out.untrusted = "it is larger than " + std::to_string(max_bytes) + " bytes";
  if (out.untrusted.empty()) out.bytes = bytes.substr(0, got);
  return out;
}

Result<std::filesystem::path> set_aside(const std::filesystem::path& path, std::string_view word) {
  const std::time_t t = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  for (int n = 1; n < 1000; ++n) {
    std::string target = path.string() + "." + std::string(word) + "-" + stamp;
    if (n > 1) target += "-" + std::to_string(n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
      return std::filesystem::path(target);
    if (errno != EEXIST) return fail(errno_error(errno));
  }
  return fail(errno_error(EEXIST));
}

void remove_stale_temporaries(const std::filesystem::path& path) {
  DIR* dir = ::opendir(path.parent_path().empty() ? "." : path.parent_path().c_str());
  if (dir == nullptr) return;
  // mkostemp's six characters after "<name>.".
  const std::string prefix = path.filename().string() + ".";
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) continue;
    bool made_by_us = true;
    for (const char c : name.substr(prefix.size()))
      made_by_us = made_by_us && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
    struct stat st {};
    if (!made_by_us || ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

Result<void> check_private_path(const std::filesystem::path& path, const std::filesystem::path& top) {
  TRY_LET(at, resolved(path));
  Result<std::filesystem::path> stop = fail("no top");
  if (!top.empty()) stop = resolved(top);
  // When `top` is not above it, every folder up to the root, where the system's count too.
  const bool under = stop && *stop != stop->root_path() && [&] {
    const auto rel = at.lexically_relative(*stop);
    return !rel.empty() && *rel.begin() != "..";
  }();
  for (;;) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return fail(errno_error(errno, at.string()));
    TRY(check_private_stat(st, at, !under));
    if ((under && at == *stop) || at == at.root_path()) return {};
    at = at.parent_path();
  }
}

Result<void> check_private_fd(int fd, const std::filesystem::path& name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno_error(errno, name.string()));
  return check_private_stat(st, name, false);
}

}  // namespace qm::platform
