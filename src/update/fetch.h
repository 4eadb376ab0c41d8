#pragma once
// The updater's own transfers with libcurl: the manifest into memory, the download into a file,
// each with a size and a time limit of its own. HTTPS with full certificate and host-name checks;
// plain HTTP only to a loopback host, and only when the caller allows it (a test endpoint).
// They block the updater's own threads rather than run on the io_context: a download streams for
// minutes to a file and is cancelled by a flag, and must not hold up the API's requests.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qm::update {

struct FetchLimits {
  std::chrono::milliseconds timeout;  // the whole transfer, redirects included
  std::uint64_t max_bytes;
};

// The manifest is small and fetched like an API reply; a download may take minutes.
inline constexpr FetchLimits kManifestLimits{std::chrono::seconds(30), 1 << 20};
inline constexpr FetchLimits kDownloadLimits{std::chrono::minutes(15), 512ull << 20};

// Ok for https://, or http:// to 127.0.0.1, [::1] or localhost when `allow_loopback_http`.
Result<void> check_url(std::string_view url, bool allow_loopback_http);

// Fails on a transfer error, a status other than 2xx, the size or the time limit, or `cancel`.
Result<std::string> fetch_text(const std::string& url, FetchLimits limits, bool allow_loopback_http,
                               const std::atomic<bool>* cancel = nullptr);
// Writes the body to `file` (created or truncated); on failure the file is removed.
Result<void> fetch_to_file(const std::string& url, const std::filesystem::path& file, FetchLimits limits,
                           bool allow_loopback_http, const std::atomic<bool>* cancel = nullptr);

}  // namespace qm::update
