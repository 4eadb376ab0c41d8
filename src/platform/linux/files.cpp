#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

namespace qm::platform {
namespace {

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The process's file-mode mask, read without changing it (umask() would, for every thread).
mode_t process_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Umask:"))
      return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
  return 022;
}

}  // namespace

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

Result<std::optional<std::string>> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(errno_text(errno));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(errno_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errno_text(errno));
  auto r = write_all(fd, bytes);
  if (::close(fd) != 0 && r) r = fail(errno_text(errno));
  return r;
}

Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes) {
  // A name of its own per write, beside the target so the rename stays on one file system: two
  // writers (two threads, or two processes) never write into the same temporary file.
  std::string tmp = path.string() + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  // mkostemp makes the file owner-only; the file keeps the mode a plain create would give it.
  auto r = ::fchmod(fd, 0666 & ~process_umask()) == 0 ? Result<void>{} : fail(errno_text(errno));
  if (r) r = write_all(fd, bytes);
  if (r && ::fsync(fd) != 0) r = fail(errno_text(errno));
  if (::close(fd) != 0 && r) r = fail(errno_text(errno));
  if (r && ::rename(tmp.c_str(), path.c_str()) != 0) r = fail(errno_text(errno));
  if (!r) ::unlink(tmp.c_str());
  return r;
}

}  // namespace qm::platform
