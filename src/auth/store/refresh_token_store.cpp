#include "auth/store/refresh_token_store.h"

#include <cerrno>

#include "common/log.h"
#include "common/product.h"
#include "common/text.h"
#include "platform/credential_store.h"
#include "platform/files.h"
#include "platform/known_folders.h"

namespace qm::auth {
namespace {

using product::kIdentifier;

// The entry is keyed by the application and the login name of the user running it.
platform::CredentialStore token_entry() {
  return platform::CredentialStore(std::string(kIdentifier), platform::user_name());
}

// Where earlier installations kept the plain file. Nothing here creates the folder: the token
// itself lives in the Secret Service.
std::filesystem::path token_folder() {
  if (auto home = platform::home_dir()) return *home / "Library" / "Application Support" / kIdentifier;
  if (auto roaming = platform::roaming_app_data_dir()) return *roaming / kIdentifier;
  return platform::temp_dir() / "quillmarsh";
}

// A folder under the shared temporary folder counts only when it is a real folder of this user:
// anyone can plant one there, and a planted token must never be taken in.
bool trusted_folder(const std::filesystem::path& dir) {
  if (platform::home_dir() || platform::roaming_app_data_dir()) return true;
  return platform::is_own_folder(dir);
}

// The plain file of earlier installations: none when it does not exist.
Result<std::optional<std::string>> read_legacy_file(const std::filesystem::path& path) {
  if (!trusted_folder(path.parent_path())) return std::optional<std::string>();
  auto bytes = platform::read_file(path);
  if (!bytes) {
    // A parent that is no folder holds no file either.
    if (bytes.error().system_errno() == ENOTDIR) return std::optional<std::string>();
    return bytes;
  }
  if (*bytes && !text::is_valid_utf8(**bytes)) return fail("stream did not contain valid UTF-8");
  return bytes;
}

Result<void> remove_legacy_file(const std::filesystem::path& path) {
  auto removed = platform::remove_file(path);
  if (!removed && removed.error().system_errno() != ENOENT && removed.error().system_errno() != ENOTDIR)
    return removed;
  return {};
}

// After a read the token is safe in the service either way, so a file that cannot go is reported
// in the log rather than failing the read.
void remove_plain_copy(const std::filesystem::path& path) {
  if (auto removed = remove_legacy_file(path); !removed)
    log::warn(log::kAuth, "could not remove the plain refresh-token file",
              {{"path", path.string()}, {"error", removed.error().text()}});
}

}  // namespace

std::filesystem::path refresh_token_path() {
  return token_folder() / "refresh-token";
}

Result<std::optional<std::string>> read_refresh_token() {
  const auto path = refresh_token_path();
  TRY_LET(stored, token_entry().get());
  if (stored) {
    // A plain copy beside a stored token is stale, and in the clear.
    remove_plain_copy(path);
    const auto trimmed = text::trim_white_space(*stored);
    if (trimmed.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::string(trimmed));
  }
  TRY_LET(legacy, read_legacy_file(path));
  if (!legacy) return std::optional<std::string>();
  // Moved into the Secret Service once; the plain file goes only after the service took it.
  const std::string token(text::trim_white_space(*legacy));
  if (!token.empty()) TRY(token_entry().set(token));
  remove_plain_copy(path);
  if (token.empty()) return std::optional<std::string>();
  return std::optional<std::string>(token);
}

Result<void> write_refresh_token(const std::string& token) {
  if (auto r = token_entry().set(token); !r) return r;
  return remove_legacy_file(refresh_token_path());
}

Result<void> delete_refresh_token() {
  if (auto r = token_entry().remove(); !r) return r;
  return remove_legacy_file(refresh_token_path());
}

void allow_unlock_prompt() {
  platform::CredentialStore::allow_prompt();
}

void end_unlock_prompts() {
  platform::CredentialStore::end_prompts();
}

}  // namespace qm::auth
