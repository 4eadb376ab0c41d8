#include "shell/detail/downloads.h"

#include <string>
#include <system_error>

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

std::optional<std::filesystem::path> free_download_path(const std::filesystem::path& folder,
                                                        std::string_view name) {
  const std::string file(name);
  const auto dot = file.rfind('.');
  const bool has_ext = dot != std::string::npos && dot > 0;
  const std::string stem = has_ext ? file.substr(0, dot) : file;
  const std::string ext = has_ext ? file.substr(dot) : "";
  constexpr int kMaxTries = 10000;
  for (int n = 0; n < kMaxTries; ++n) {
    const auto candidate = folder / (n == 0 ? file : stem + " (" + std::to_string(n) + ")" + ext);
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) return candidate;
  }
  return std::nullopt;
}

}  // namespace qm::shell::detail
