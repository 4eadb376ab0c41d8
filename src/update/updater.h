#pragma once
// The updater: the shell plugin "updater" (check, download, install, download_and_install) and
// the steps it runs. Settings come from the application context's plugin settings (`endpoints`,
// `pubkey`) and version; QUILLMARSH_UPDATE_URL replaces the endpoint, and with it set plain HTTP
// to a loopback host is accepted for the manifest and the download (tests).
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "shell/shell.h"
#include "update/manifest.h"
#include "update/minisign.h"
#include "update/semver.h"

namespace qm::update {

struct UpdaterSettings {
  std::string endpoint;
  PublicKey pubkey;
  SemVer running;
  std::string running_text;
  bool allow_loopback_http = false;
  std::filesystem::path root;  // the installation (install.h)
};

// From the "updater" plugin settings, the application version and the environment.
Result<UpdaterSettings> read_settings(const nlohmann::json& plugin_settings, std::string_view app_version);

// The trusted comment a release's signature carries, as scripts/release.sh writes it:
// "quillmarsh-agent <version> <platform>".
std::string release_comment(std::string_view version, std::string_view platform);

// Fetches the manifest and returns the update it offers for this platform, or none: only a
// version newer than both the running one and the one `current` names is offered.
Result<std::optional<Update>> check(const UpdaterSettings& settings,
                                    const std::atomic<bool>* cancel = nullptr);

// Downloads the update into <root>/downloads and verifies its signature before anything reads the
// archive; the signature's trusted comment must name this update's version and platform (checked
// before the download). Returns the verified file. Nothing is left behind when it fails.
Result<std::filesystem::path> download(const UpdaterSettings& settings, const Update& update,
                                       const std::atomic<bool>* cancel = nullptr);

// Installs a verified download (install_archive) and removes it.
Result<void> install(const UpdaterSettings& settings, const Update& update,
                     const std::filesystem::path& file);

shell::Plugin updater_plugin();

}  // namespace qm::update
