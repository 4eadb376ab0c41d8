#pragma once
// Files that the app's own pages offer for download (the audit export): which addresses may be
// saved at all, and where each file goes.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qm::shell::detail {

// Only what a page of the app made itself: a blob address of the app's origin, or a data
// address. Everything else a page could point a download at is refused.
bool is_own_download(std::string_view uri);

// The file name to save under: the suggested name's last path part, without control characters;
// "download" when nothing usable is left. A name never starts with a dot, so nothing is hidden.
std::string download_file_name(std::string_view suggested);

// An empty file of this process's own in `folder`, made exclusively, for the download to be
// written to; it is hidden, and `keep_download` or `drop_download` ends it.
Result<std::filesystem::path> temporary_download(const std::filesystem::path& folder);

// Makes the written temporary file the download's own file in its folder, or fails and leaves
// nothing. It must hold `expected_bytes` and reach the disk whole (a full disk cuts a download
// short without WebKit failing it). Its name is `name`, else "stem (1).ext", "stem (2).ext", …,
// each taken only when no file has it (a hard link cannot replace one), so exports that finish
// together keep a file each; a name longer than the file system allows is shortened, keeping the
// extension and whole characters.
Result<std::filesystem::path> keep_download(const std::filesystem::path& temporary, std::string_view name,
                                            std::uint64_t expected_bytes);

// Removes a temporary download that failed.
void drop_download(const std::filesystem::path& temporary);

// The candidate name number `n` (0: `name` itself) within `max_bytes`.
std::string download_candidate(std::string_view name, int n, std::size_t max_bytes);

}  // namespace qm::shell::detail
