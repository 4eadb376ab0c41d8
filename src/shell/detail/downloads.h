#pragma once
// Files that the app's own pages offer for download (the audit export): which addresses may be
// saved at all, and where each file goes.
#include <filesystem>
#include <optional>
#include <string_view>

namespace qm::shell::detail {

// Only what a page of the app made itself: a blob address of the app's origin, or a data
// address. Everything else a page could point a download at is refused.
bool is_own_download(std::string_view uri);

// The file name to save under: the suggested name's last path part, without control characters;
// "download" when nothing usable is left. A name never starts with a dot, so nothing is hidden.
std::string download_file_name(std::string_view suggested);

// A path in `folder` that does not exist yet: `name`, else "stem (1).ext", "stem (2).ext", …;
// none when every candidate up to a large bound is taken.
std::optional<std::filesystem::path> free_download_path(const std::filesystem::path& folder,
                                                        std::string_view name);

}  // namespace qm::shell::detail
