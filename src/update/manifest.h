#pragma once
// The release manifest "latest.json": the offered version, optional notes and publication date,
// and per platform the download's url and the Base64 of its minisign signature file.
//
//   {"version": "0.9.1", "notes": "...", "pub_date": "2026-12-16T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "dW50cn..."}}}
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "update/semver.h"
#include "wire/json.h"

namespace qm::update {

struct PlatformEntry {
  std::string url;
  std::string signature;

  static constexpr std::string_view wire_name = "PlatformEntry";
  static constexpr auto fields() {
    return std::tuple{wire::required("url", &PlatformEntry::url),
                      wire::required("signature", &PlatformEntry::signature)};
  }
};

struct Manifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  nlohmann::json platforms;  // platform key -> PlatformEntry

  static constexpr std::string_view wire_name = "Manifest";
  static constexpr auto fields() {
    return std::tuple{
        wire::required("version", &Manifest::version), wire::optional("notes", &Manifest::notes),
        wire::optional("pub_date", &Manifest::pub_date), wire::required("platforms", &Manifest::platforms)};
  }
};

// An update the manifest offers for this platform.
struct Update {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // Base64 of the .minisig file
};

// "linux-x86_64" or "linux-aarch64": this build's key in the manifest's platforms.
std::string_view platform_key();

// Reads a manifest and decides: none when its version is not newer than `running`; the update
// for `platform` otherwise. Fails on a malformed manifest, a bad version or a missing platform.
Result<std::optional<Update>> offered_update(std::string_view manifest_bytes, const SemVer& running,
                                             std::string_view platform);

}  // namespace qm::update
