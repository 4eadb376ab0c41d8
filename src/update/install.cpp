#include "update/install.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "common/log.h"

#include "platform/files.h"
#include "platform/unique_fd.h"
#include "update/semver.h"
#include "update/tar_reader.h"

namespace qm::update {
namespace {

namespace fs = std::filesystem;
using Fd = platform::UniqueFd;

constexpr std::uint64_t kMaxUnpackedBytes = 2ull << 30;

std::string unique_suffix() {
  static std::atomic<unsigned> counter{0};
  return std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

class FileLock {
 public:
  explicit FileLock(const fs::path& file) : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec)) && ::access(p.c_str(), X_OK) == 0;
}

// Removes what an interrupted install leaves: unpacked folders and links never renamed into place.
void clear_leftovers(const fs::path& root, const fs::path& versions) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(versions, ec))
    if (entry.path().filename().string().starts_with(".incoming-")) remove_quietly(entry.path());
  for (const auto& entry : fs::directory_iterator(root, ec))
    if (entry.path().filename().string().starts_with(".current-")) remove_quietly(entry.path());
}

// The version folder the running binary was started from, if it is one of `versions`.
std::optional<std::string> running_folder(const fs::path& versions) {
  std::error_code ec;
  const auto exe = fs::read_symlink("/proc/self/exe", ec);
  const auto base = fs::weakly_canonical(versions, ec);
  if (ec || exe.empty()) return std::nullopt;
  const auto rel = exe.lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return rel.begin()->string();
}

// Removes every version folder but those in `keep`.
void prune(const fs::path& versions, const std::vector<std::string>& keep) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(versions, ec))
    if (std::ranges::find(keep, entry.path().filename().string()) == keep.end()) remove_quietly(entry.path());
}

}  // namespace

Result<fs::path> install_root() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return fs::path(xdg) / "quillmarsh";
  if (const char* home = std::getenv("HOME"); home && *home == '/')
    return fs::path(home) / ".local" / "share" / "quillmarsh";
  return fail("no home folder: neither XDG_DATA_HOME nor HOME is set");
}

std::string archive_version_folder(std::string_view version) {
  return "share/quillmarsh/versions/" + std::string(version);
}

std::optional<std::string> current_version(const fs::path& root) {
  std::error_code ec;
  const auto target = fs::read_symlink(root / "current", ec);
  if (ec) return std::nullopt;
  return target.filename().string();
}

TrustedProgram::TrustedProgram(TrustedProgram&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}
TrustedProgram& TrustedProgram::operator=(TrustedProgram&& other) noexcept {
  std::swap(path_, other.path_);
  std::swap(fd_, other.fd_);
  return *this;
}
TrustedProgram::~TrustedProgram() {
  if (fd_ >= 0) ::close(fd_);
}
int TrustedProgram::release() {
  return std::exchange(fd_, -1);
}

Result<TrustedProgram> trusted_agent(const fs::path& root) {
  // A folder above the root that others may write to lets them swap the whole tree for theirs
  // between any check and any use: refused outright.
  const char* home = std::getenv("HOME");
  TRY(platform::check_private_path(root.parent_path(), home && *home == '/' ? fs::path(home) : fs::path()));
  // Each step is opened from the one above without following a link, and the program is handed
  // on as the descriptor that was checked, so what runs is what was checked.
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return fail(errno_error(errno, root.string()));
  TRY(platform::check_private_fd(dir.get(), root));
  char target[256];
  const ssize_t n = ::readlinkat(dir.get(), "current", target, sizeof target - 1);
  if (n < 0) return fail(errno_error(errno, (root / "current").string()));
  const std::string_view link(target, static_cast<std::size_t>(n));
  const std::string_view prefix = "versions/";
  const std::string version(link.substr(std::min(link.size(), prefix.size())));
  if (!link.starts_with(prefix) || version.empty() || version == "." || version == ".." ||
      version.find('/') != std::string::npos)
    return fail((root / "current").string() + " does not name a folder of " + (root / "versions").string());
  fs::path path = root;
  for (const std::string& part : {std::string("versions"), version, std::string("bin")}) {
    path /= part;
    Fd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail(errno_error(errno, path.string()));
    TRY(platform::check_private_fd(next.get(), path));
    dir = std::move(next);
  }
  path /= fs::path(kAgentInVersion).filename();
  Fd agent(::openat(dir.get(), path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!agent) return fail(errno_error(errno, path.string()));
  TRY(platform::check_private_fd(agent.get(), path));
  struct stat st {};
  if (::fstat(agent.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return fail(path.string() + " is not an executable file");
  return TrustedProgram(std::move(path), agent.release());
}

std::optional<TrustedProgram> installed_agent() {
  auto root = install_root();
  if (!root) return std::nullopt;
  auto agent = trusted_agent(*root);
  if (!agent) {
    log::warn(log::kUpdate, "restart: the installed version is not started", {{"e", agent.error().text()}});
    return std::nullopt;
  }
  return std::move(*agent);
}

Result<void> install_archive(const fs::path& root, const fs::path& archive, const std::string& version,
                             const std::string& running) {
  const auto offered = parse_semver(version);
  if (!offered || version.find('/') != std::string::npos)
    return fail("invalid update version `" + version + "`");
  const fs::path versions = root / "versions";
  if (auto made = platform::create_private_dirs(versions); !made)
    return fail("cannot create " + versions.string() + ": " + made.error().text());
  FileLock lock(root / ".install.lock");
  if (!lock.held()) return fail("cannot lock the installation in " + root.string());
  clear_leftovers(root, versions);

  const auto running_version = parse_semver(running);
  if (!running_version) return fail("invalid running version `" + running + "`");
  if (!(*offered > *running_version))
    return fail("refusing to install " + version + ": it is not newer than the running version " + running);

  const auto previous = current_version(root);
  if (previous == version) return {};  // already the current version
  if (previous) {
    const auto installed = parse_semver(*previous);
    if (installed && !(*offered > *installed))
      return fail("refusing to install " + version + ": it is not newer than the installed version " +
                  *previous);
  }
  std::vector<std::string> keep{version, running};
  if (previous) keep.push_back(*previous);
  if (auto folder = running_folder(versions)) {
    if (*folder == version)
      return fail("refusing to install " + version + " over the running agent's folder");
    keep.push_back(*folder);
  }

  const fs::path staging = versions / (".incoming-" + version + "-" + unique_suffix());
  remove_quietly(staging);
  if (auto made = platform::create_private_dirs(staging); !made)
    return fail("cannot create " + staging.string() + ": " + made.error().text());
  const auto folder = archive_version_folder(version);
  if (auto r = extract_tar_gz(archive, folder, staging, kMaxUnpackedBytes); !r) {
    remove_quietly(staging);
    return r;
  }
  if (!is_executable_file(staging / kAgentInVersion)) {
    remove_quietly(staging);
    return fail("the update archive holds no " + folder + "/" + std::string(kAgentInVersion));
  }

  const fs::path final_dir = versions / version;
  std::error_code ec;
  // A leftover of an earlier attempt: never current or running, both older.
  remove_quietly(final_dir);
  fs::rename(staging, final_dir, ec);
  if (ec) {
    remove_quietly(staging);
    return fail("cannot place " + final_dir.string() + ": " + ec.message());
  }

  // A new link beside `current`, then renamed over it: readers see the old or the new, never none.
  const fs::path link = root / (".current-" + unique_suffix());
  fs::create_directory_symlink(fs::path("versions") / version, link, ec);
  if (!ec) fs::rename(link, root / "current", ec);
  if (ec) {
    remove_quietly(link);
    remove_quietly(final_dir);
    return fail("cannot switch " + (root / "current").string() + ": " + ec.message());
  }
  prune(versions, keep);
  return {};
}

}  // namespace qm::update
