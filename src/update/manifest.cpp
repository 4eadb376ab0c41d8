#include "update/manifest.h"

namespace qm::update {

std::string_view platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
#error "no update platform key for this architecture"
#endif
}

Result<std::optional<Update>> offered_update(std::string_view manifest_bytes, const SemVer& running,
                                             std::string_view platform) {
  auto manifest = wire::read_document<Manifest>(manifest_bytes);
  if (!manifest) return fail(manifest.error().wrap("invalid update manifest: " + manifest.error().text()));
  auto offered = parse_semver(manifest->version);
  if (!offered) return fail("invalid update manifest: " + offered.error().text());
  if (!(*offered > running)) return std::optional<Update>();
  if (!manifest->platforms.is_object()) return fail("invalid update manifest: `platforms` is not an object");
  auto it = manifest->platforms.find(std::string(platform));
  if (it == manifest->platforms.end())
    return fail("the update manifest has no entry for the platform " + std::string(platform));
  auto entry = wire::read_arg<PlatformEntry>(*it);
  if (!entry)
    return fail("invalid update manifest: platform " + std::string(platform) + ": " + entry.error().text());
  return std::optional<Update>(
      Update{manifest->version, manifest->notes, manifest->pub_date, entry->url, entry->signature});
}

}  // namespace qm::update
