#pragma once
// The per-user installation the updater replaces without root:
//
//   <root>/versions/<version>/bin/quillmarsh-agent   one folder per installed version
//   <root>/current -> versions/<version>             switched atomically by rename
//
// with <root> = $XDG_DATA_HOME/quillmarsh (or ~/.local/share/quillmarsh). The launcher in
// ~/.local/bin and the desktop entry point through `current`, so they never change.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace qm::update {

inline constexpr std::string_view kAgentInVersion = "bin/quillmarsh-agent";

// <root> from the environment; fails when neither XDG_DATA_HOME nor HOME is usable.
Result<std::filesystem::path> install_root();

// The folder inside a release archive that holds version `version`: the archive is the tree that
// `cmake --install` lays out under ~/.local, so "share/quillmarsh/versions/<version>".
std::string archive_version_folder(std::string_view version);

// Unpacks the (verified) archive's folder of `version` into a fresh <root>/versions/<version>,
// switches `current` to it and keeps the previous version for a rollback; older ones are removed,
// but never the folder of the running agent (`running` is its version). Only a version newer than
// both `running` and `current` is installed; asked for the current version, it does nothing.
// One install at a time per root (a file lock), which first clears what interrupted installs left.
// Nothing else changes when it fails.
Result<void> install_archive(const std::filesystem::path& root, const std::filesystem::path& archive,
                             const std::string& version, const std::string& running);

// The version `current` names, if any.
std::optional<std::string> current_version(const std::filesystem::path& root);

// A program opened and checked. Running `fd` runs what was checked, whatever its path names by
// then (close-on-exec; closed with the value).
class TrustedProgram {
 public:
  TrustedProgram(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  TrustedProgram(TrustedProgram&& other) noexcept;
  TrustedProgram& operator=(TrustedProgram&& other) noexcept;
  ~TrustedProgram();
  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }
  // Hands the descriptor over; the caller closes it.
  int release();

 private:
  std::filesystem::path path_;
  int fd_;
};

// The program `current` names, <root>/versions/<version>/bin/quillmarsh-agent, when no other user
// can have put it there or swap it: `current` names a folder of <root>/versions; the root, each
// folder down to the program and the program itself belong to the user and are not writable by
// anyone else, and neither is any folder above the root up to the home folder. Fails otherwise,
// saying which part is wrong.
Result<TrustedProgram> trusted_agent(const std::filesystem::path& root);

// trusted_agent of the user's installation, what a restart starts; none (and a log line) when
// there is none or it is not trusted.
std::optional<TrustedProgram> installed_agent();

}  // namespace qm::update
