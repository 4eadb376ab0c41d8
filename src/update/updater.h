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

// Fetches the manifest and returns the update it offers for this platform, or none.
Result<std::optional<Update>> check(const UpdaterSettings& settings,
                                    const std::atomic<bool>* cancel = nullptr);

// Downloads the update into <root>/downloads and verifies its signature before anything reads the
// archive; returns the verified file. Nothing is left behind when it fails.
Result<std::filesystem::path> download(const UpdaterSettings& settings, const Update& update,
                                       const std::atomic<bool>* cancel = nullptr);

// Installs a verified download (install_archive) and removes it.
Result<void> install(const UpdaterSettings& settings, const Update& update,
                     const std::filesystem::path& file);

shell::Plugin updater_plugin();

}  // namespace qm::update
