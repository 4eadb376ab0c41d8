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

// Creates or truncates `path`, makes it owner-only (0600) and writes all bytes.
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);
// Writes the bytes to a sibling temporary file of a unique name, flushes it and renames it over
// `path`, so a reader, a crash or a second writer sees the old content or the new, never a part.
// The file is owner-only (0600).
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes);

// The text of an errno value, as the system words it.
std::string errno_text(int err);
// That text as a failure that carries the errno.
Error errno_error(int err);

}  // namespace qm::platform
