#pragma once
// Whole-file reads and writes with the system's error texts.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qm::platform {

// The file's bytes; none when it does not exist.
Result<std::optional<std::string>> read_file(const std::filesystem::path& path);
// Creates `dir` and each missing folder above it owner-only (0700), whatever the umask: another
// user can then neither plant nor change anything inside. Folders that exist stay as they are.
Result<void> create_private_dirs(const std::filesystem::path& dir);

// Creates `dir` like create_private_dirs, for a folder that is the agent's own: one that exists as
// this user's folder (left open by an earlier build) is made owner-only too. Fails when `dir` is a
// link, not a folder, or another user's.
Result<void> create_own_dir(const std::filesystem::path& dir);

// What stands at a path where the agent keeps a file of its own. `untrusted` says why it must not
// be used (a link, a folder, a FIFO or a device, a file of another user or one that others may
// write to, one larger than asked for), empty when it may; `bytes` holds what was read.
struct OwnFile {
  bool exists = false;
  bool link = false;     // a symbolic link stands there
  bool regular = false;  // a regular file stands there
  std::string untrusted;
  std::string bytes;
};
// Looks at `path` without following a link or opening it for reading.
Result<OwnFile> inspect_own_file(const std::filesystem::path& path);
// Reads `path`, opened without following a link, when it is a trusted regular file of at most
// `max_bytes` bytes (read with that bound, whatever its size claims). Fails only when it cannot be
// looked at or read.
Result<OwnFile> read_own_file(const std::filesystem::path& path, std::size_t max_bytes);
// Renames `path` to `<path>.<word>-<UTC time stamp>` (with "-2", "-3", ... when that is taken) and
// returns the new name: what it holds is kept, out of the way of a new file.
Result<std::filesystem::path> set_aside(const std::filesystem::path& path, std::string_view word);
// Removes the temporary files replace_file left beside `path` when a write was cut short (a kill
// between writing and renaming): "<path>.XXXXXX", regular files of this user only.
void remove_stale_temporaries(const std::filesystem::path& path);

// Fails, saying which part is wrong, unless `path` and every folder above it up to and including
// `top` belong to this user and no one else may write to them: then no other account can have put
// anything there or swap any of it for something of its own. Links in both are resolved first.
// When `top` is empty, the root, or not above `path`, every folder up to the root is checked, and
// there folders of the system (root's) count as safe too.
Result<void> check_private_path(const std::filesystem::path& path, const std::filesystem::path& top);
// The same check for what an open descriptor names; `name` is for the message.
Result<void> check_private_fd(int fd, const std::filesystem::path& name);

// Creates or truncates `path`, makes it owner-only (0600) and writes all bytes.
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);
// Writes the bytes to a sibling temporary file of a unique name, flushes it and renames it over
// `path`, so a reader, a crash or a second writer sees the old content or the new, never a part.
// The file is owner-only (0600).
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes);

// Writes the bytes like replace_file, but only where nothing stands yet: the file appears whole
// or not at all, and fails with EEXIST as its code when another one was there first, which stays.
Result<void> create_file(const std::filesystem::path& path, std::string_view bytes);
// True when `dir` is a folder of this user, not a link to one.
bool is_own_folder(const std::filesystem::path& dir);
// Removes the file (or link) at `path`; fails on a folder. Nothing there is a failure (ENOENT).
Result<void> remove_file(const std::filesystem::path& path);

// An exclusive lock on a folder (flock), waited for, held while the value lives. Every process
// that locks the same folder takes its turn.
class FolderLock {
 public:
  static Result<FolderLock> take(const std::filesystem::path& dir);
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&&) = delete;
  FolderLock(const FolderLock&) = delete;
  ~FolderLock();

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_;
};

// This process's id, for names that other processes of the agent must not share.
int process_id();

// The system's failures as values; they live beside Error so that every module words them alike.
using qm::errno_error;
using qm::errno_text;

}  // namespace qm::platform
