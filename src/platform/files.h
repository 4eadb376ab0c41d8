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
// Creates or truncates `path` and writes all bytes.
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);
// Writes the bytes to a sibling temporary file of a unique name, flushes it and renames it over
// `path`, so a reader, a crash or a second writer sees the old content or the new, never a part.
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes);

// The text of an errno value, as the system words it.
std::string errno_text(int err);

}  // namespace qm::platform
