#include "shell/detail/downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "shell/shell.h"

namespace qm::shell::detail {

bool is_own_download(std::string_view uri) {
  static const std::string own_blob = std::string("blob:") + kAppOrigin + "/";
  return uri.starts_with(own_blob) || uri.starts_with("data:");
}

std::string download_file_name(std::string_view suggested) {
  if (const auto slash = suggested.find_last_of("/\\"); slash != std::string_view::npos)
    suggested.remove_prefix(slash + 1);
  std::string name;
  for (const char c : suggested) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) continue;
    name.push_back(c);
  }
  while (!name.empty() && (name.front() == '.' || name.front() == ' ')) name.erase(name.begin());
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name.empty() ? "download" : name;
}

namespace {

// The longest prefix of `s` of at most `max` bytes that ends on a whole UTF-8 character.
std::string_view whole_characters(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace

std::string download_candidate(std::string_view name, int n, std::size_t max_bytes) {
  const auto dot = name.rfind('.');
  // A long "extension" is part of the name; so is a leading dot.
  const bool has_ext = dot != std::string_view::npos && dot > 0 && name.size() - dot <= 16;
  const std::string_view stem = has_ext ? name.substr(0, dot) : name;
  const std::string_view ext = has_ext ? name.substr(dot) : std::string_view();
  const std::string number = n == 0 ? "" : " (" + std::to_string(n) + ")";
  const std::size_t room =
      max_bytes > ext.size() + number.size() ? max_bytes - ext.size() - number.size() : 1;
  std::string out(whole_characters(stem, room));
  if (out.empty()) out = "download";
  return out + number + std::string(ext);
}

Result<std::filesystem::path> temporary_download(const std::filesystem::path& folder) {
  std::string path = (folder / ".quillmarsh-download-XXXXXX").string();
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return fail(errno_error(errno, "cannot write in " + folder.string()));
  ::close(fd);
  return std::filesystem::path(path);
}

void drop_download(const std::filesystem::path& temporary) {
  ::unlink(temporary.c_str());
}

Result<std::filesystem::path> keep_download(const std::filesystem::path& temporary, std::string_view name,
                                            std::uint64_t expected_bytes) {
  auto dropped = [&](Error why) -> Result<std::filesystem::path> {
    drop_download(temporary);
    return fail(std::move(why));
  };
  const int fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return dropped(errno_error(errno));
  struct stat st {};
  // WebKit writes the file by the umask; the member's saved copy is theirs alone, whatever it is.
  const bool flushed = ::fchmod(fd, 0600) == 0 && ::fstat(fd, &st) == 0 && ::fsync(fd) == 0;
  const int flush_error = errno;
  ::close(fd);
  if (!flushed) return dropped(errno_error(flush_error));
  if (static_cast<std::uint64_t>(st.st_size) != expected_bytes)
    return dropped(Error("only " + std::to_string(st.st_size) + " of " + std::to_string(expected_bytes) +
                         " bytes were written (is the disk full?)"));

  const std::filesystem::path folder = temporary.parent_path();
  const long name_max = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  const std::size_t max_bytes = name_max > 0 ? static_cast<std::size_t>(name_max) : 255;
  constexpr int kMaxTries = 10000;
  for (int n = 0; n < kMaxTries; ++n) {
    const auto candidate = folder / download_candidate(name, n, max_bytes);
    if (::link(temporary.c_str(), candidate.c_str()) == 0) {
      drop_download(temporary);
      return candidate;
    }
    if (errno == EEXIST) continue;
    if (errno != EPERM && errno != EOPNOTSUPP) return dropped(errno_error(errno));
    // A file system without hard links: the name is claimed by an exclusive create, and the
    // download renamed over the empty file it claimed.
    const int claim = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (claim < 0) {
      if (errno == EEXIST) continue;
      return dropped(errno_error(errno));
    }
    ::close(claim);
    if (::rename(temporary.c_str(), candidate.c_str()) == 0) return candidate;
    const int err = errno;
    ::unlink(candidate.c_str());
    return dropped(errno_error(err));
  }
  return dropped(Error("every name for it is taken"));
}

}  // namespace qm::shell::detail
