#include "auth/store/device_id.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "common/text.h"
#include "platform/files.h"
#include "platform/known_folders.h"

namespace qm::auth {
namespace {

// The id a file holds: its trimmed text when that is non-empty UTF-8 without control characters.
std::optional<std::string> id_in(const std::string& bytes) {
  if (!text::is_valid_utf8(bytes)) return std::nullopt;
  const auto id = text::trim_white_space(bytes);
  if (id.empty()) return std::nullopt;
  for (const char ch : id) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  return std::string(id);
}

std::string new_id() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos =
      since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return fmt::format("{:016x}-{:08x}", static_cast<unsigned long long>(nanos),
                     static_cast<unsigned>(platform::process_id()));
}

// An id is 25 characters; a file far longer is not one of ours, and is never read whole.
constexpr std::size_t kMaxIdFileBytes = 4096;

// The file's bytes, none when it is missing. What is not a small regular file of this user's
// (a FIFO, a link, a huge file, another user's file or one others may write to) is a failure, so
// that it is set aside like an unreadable one.
Result<std::optional<std::string>> read_bytes(const std::filesystem::path& path) {
  TRY_LET(file, platform::read_own_file(path, kMaxIdFileBytes));
  if (!file.exists) return std::optional<std::string>();
  if (!file.untrusted.empty()) return fail(path.string() + ": " + file.untrusted);
  return std::optional<std::string>(std::move(file.bytes));
}

Result<std::optional<std::string>> read_id(const std::filesystem::path& path) {
  TRY_LET(bytes, read_bytes(path));
  if (!bytes) return std::optional<std::string>();
  return id_in(*bytes);
}

// Moves what stands at `path` and cannot be read (a folder, a file we may not open) aside under a
// name that says so, keeping it, so that a new id can take its place.
bool set_aside(const std::filesystem::path& path) {
  const std::string aside = fmt::format("{}.unreadable-{}", path.string(), new_id());
  return ::rename(path.c_str(), aside.c_str()) == 0;
}

// Replaces a file that holds no usable id or cannot be read. Creators of a missing file never
// replace, so only repairers race here; the folder's lock lets one of them write and the others
// read its id.
Result<std::string> repair(const std::filesystem::path& dir, const std::filesystem::path& path) {
  TRY_LET(lock, platform::FolderLock::take(dir));
  auto current = read_id(path);
  if (current && *current) return **current;
  if (!current && !set_aside(path)) return fail(current.error());
  TRY(platform::replace_file(path, new_id()));
  if (auto written = read_id(path); written && *written) return **written;
  return fail("device id could not be read back");
}

}  // namespace

Result<std::string> get_or_create_device_id() {
  std::filesystem::path base;
  if (auto home = platform::home_dir())
    base = *home / ".local" / "share";
  else if (auto local = platform::local_app_data_dir())
    base = *local;
  else
    return fail("could not resolve a local data directory");

  const auto dir = base / "quillmarsh";
  const auto path = dir / "device-id";
  // The folder is ours alone, also when an earlier build left it open.
  (void)platform::create_own_dir(dir);  // a failure shows in the read or the write below
  auto existing = read_bytes(path);
  if (!existing) return repair(dir, path);
  if (*existing) {
    if (auto id = id_in(**existing)) return *id;
    return repair(dir, path);
  }

  // The new id appears whole under its name or not at all, and never over another first start's:
  // everyone then reads the winner.
  if (auto created = platform::create_file(path, new_id());
      !created && created.error().system_errno() != EEXIST)
    return fail(created.error());
  TRY_LET(won, read_id(path));
  if (won) return *won;
  return repair(dir, path);
}

}  // namespace qm::auth
