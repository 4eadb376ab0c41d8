#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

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

}  // namespace

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

Error errno_error(int err) {
  return Error(errno_text(err), ErrorCode::system_error(err));
}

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

Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes) {
  // A name of its own per write, beside the target so the rename stays on one file system: two
  // writers (two threads, or two processes) never write into the same temporary file.
  std::string tmp = path.string() + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail(errno_error(errno));
  auto r = ::fchmod(fd, 0600) == 0 ? Result<void>{} : fail(errno_error(errno));
  if (r) r = write_all(fd, bytes);
  if (r && ::fsync(fd) != 0) r = fail(errno_error(errno));
  if (::close(fd) != 0 && r) r = fail(errno_error(errno));
  if (r && ::rename(tmp.c_str(), path.c_str()) != 0) r = fail(errno_error(errno));
  if (!r) ::unlink(tmp.c_str());
  return r;
}

}  // namespace qm::platform
