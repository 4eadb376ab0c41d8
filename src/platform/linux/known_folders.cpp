#include "platform/known_folders.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "common/text.h"
#include "platform/files.h"

namespace qm::platform {
namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  auto home = env_text("HOME");
  if (!home || !text::is_valid_utf8(*home)) return std::nullopt;
  return std::filesystem::path(*home);
}

std::optional<std::filesystem::path> roaming_app_data_dir() {
  // A relative $XDG_DATA_HOME is invalid by the base-directory rules and is ignored.
  if (auto xdg = env_text("XDG_DATA_HOME"); xdg && xdg->front() == '/') return std::filesystem::path(*xdg);
  if (auto home = env_text("HOME")) return std::filesystem::path(*home) / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> local_app_data_dir() {
  return roaming_app_data_dir();
}

std::filesystem::path temp_dir() {
  if (auto t = env_text("TMPDIR")) return std::filesystem::path(*t);
  return "/tmp";
}

std::string user_name() {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
    return found->pw_name;
  return std::to_string(::geteuid());
}

Result<std::filesystem::path> private_temp_dir() {
  const auto base = temp_dir();
  TRY(create_private_dirs(base));
  auto dir = base / "quillmarsh";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_error(errno));

  // Open without following a link, then check what was opened: a shared temporary folder lets
  // anyone plant the name first.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return fail(dir.string() + " is a symbolic link; refusing to use it");
    if (err == ENOTDIR) return fail(dir.string() + " is not a directory; refusing to use it");
    return fail(errno_error(err));
  }
  struct stat st {};
  Result<std::filesystem::path> out = dir;
  if (::fstat(fd, &st) != 0) {
    out = fail(errno_error(errno));
  } else if (st.st_uid != ::geteuid()) {
    out = fail(dir.string() + " belongs to another user; refusing to use it");
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    out = fail(errno_error(errno));
  }
  ::close(fd);
  return out;
}

}  // namespace qm::platform
