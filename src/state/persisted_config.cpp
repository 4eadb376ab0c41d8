#include "state/persisted_config.h"

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "common/log.h"
#include "platform/files.h"
#include "state/app_state.h"

namespace qm::state {
namespace {

// Serialises every write of state.json in the process, so two load-modify-save sequences
// never interleave and lose one update.
std::mutex& settings_lock() {
  static std::mutex m;
  return m;
}

enum class LoadOutcome { loaded, missing, unreadable, unparsable };

struct Loaded {
  LoadOutcome outcome;
  PersistedConfig config;  // the default record unless loaded
  Error error;
};

// The settings are a few hundred bytes; a file far larger is not ours and is never read whole.
constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

Loaded load_detailed(const std::filesystem::path& data_dir) {
  const auto path = persisted_config_path(data_dir);
  std::error_code looked;
  const auto st = std::filesystem::symlink_status(path, looked);
  if (looked || !std::filesystem::exists(st)) return {LoadOutcome::missing, {}, {}};
  auto file = platform::read_own_file(path, kMaxSettingsBytes);
  if (!file) return {LoadOutcome::unreadable, {}, file.error()};
  // Removed between the two steps: as good as missing.
  if (!file->exists) return {LoadOutcome::missing, {}, {}};
  // Something else than a file (a folder) is left as it is and never overwritten.
  if (!file->regular && !file->link) {
    const bool folder = st.type() == std::filesystem::file_type::directory;
    return {LoadOutcome::unreadable, {}, folder ? errno_error(EISDIR) : Error(file->untrusted)};
  }
  if (!file->untrusted.empty()) {
    // Another user's file, one others may write to, a link, or one far too large: never taken in.
    // Kept aside, so that the next save writes a file of our own.
    const Error why(path.string() + ": " + file->untrusted);
    auto moved = platform::set_aside(path, "untrusted");
    log::warn(log::kRoot, "settings: state.json not used",
              {{"e", why.text()}, {"set_aside", moved ? moved->string() : moved.error().text()}});
    if (!moved) return {LoadOutcome::unreadable, {}, why};
    return {LoadOutcome::missing, {}, {}};
  }
  auto parsed = parse_persisted_config(file->bytes);
  if (!parsed) return {LoadOutcome::unparsable, {}, parsed.error()};
  return {LoadOutcome::loaded, std::move(*parsed), {}};
}

Result<void> save_unlocked(const std::filesystem::path& data_dir, const PersistedConfig& config) {
  return platform::replace_file(persisted_config_path(data_dir), render_persisted_config(config));
}

}  // namespace

std::filesystem::path persisted_config_path(const std::filesystem::path& data_dir) {
  return data_dir / "state.json";
}

void clear_stale_settings_writes(const std::filesystem::path& data_dir) {
  std::lock_guard l(settings_lock());
  platform::remove_stale_temporaries(persisted_config_path(data_dir));
}

std::string render_persisted_config(const PersistedConfig& config) {
  return wire::write_indented(config);
}

Result<PersistedConfig> parse_persisted_config(std::string_view bytes) {
  return wire::read_document<PersistedConfig>(bytes);
}

Result<PersistedConfig> load_persisted_config(const std::filesystem::path& data_dir) {
  auto l = load_detailed(data_dir);
  if (l.outcome == LoadOutcome::unreadable || l.outcome == LoadOutcome::unparsable) return fail(l.error);
  return l.config;
}

PersistedConfig load_persisted_config_or_default(const AppState& state) {
  auto c = load_persisted_config(state.data_dir);
  return c ? *c : PersistedConfig{};
}

Result<void> save_persisted(const std::filesystem::path& data_dir, const PersistedConfig& config) {
  std::lock_guard l(settings_lock());
  return save_unlocked(data_dir, config);
}
Result<void> save_persisted(const AppState& state, const PersistedConfig& config) {
  return save_persisted(state.data_dir, config);
}

Result<void> delete_persisted_config(const std::filesystem::path& data_dir) {
  std::lock_guard l(settings_lock());
  const auto path = persisted_config_path(data_dir);
  std::error_code looked;
  // Nothing there, or a link to nothing, is nothing to delete.
  if (!std::filesystem::exists(std::filesystem::status(path, looked)) || looked) return {};
  return platform::remove_file(path);
}
Result<void> delete_persisted_config(const AppState& state) {
  return delete_persisted_config(state.data_dir);
}

Result<void> modify_persisted(const std::filesystem::path& data_dir,
                              const std::function<bool(PersistedConfig&)>& change) {
  std::lock_guard l(settings_lock());
  auto loaded = load_detailed(data_dir);
  // A damaged file counts as the default record and is replaced; the error is dropped.
  if (!change(loaded.config)) return {};
  // A file that exists but could not be read may still hold a good record: never overwrite it.
  if (loaded.outcome == LoadOutcome::unreadable) return fail(loaded.error);
  return save_unlocked(data_dir, loaded.config);
}

namespace {

template <class T>
Result<void> set_key(const std::filesystem::path& data_dir, T PersistedConfig::*key, const T& value) {
  return modify_persisted(data_dir, [&](PersistedConfig& c) {
    if (c.*key == value) return false;
    c.*key = value;
    return true;
  });
}

}  // namespace

Result<void> persist_tray_detached(const std::filesystem::path& data_dir, bool value) {
  return set_key(data_dir, &PersistedConfig::tray_detached, value);
}
Result<void> persist_widget_visible(const std::filesystem::path& data_dir, bool value) {
  return set_key(data_dir, &PersistedConfig::widget_visible, value);
}
Result<void> persist_online(const std::filesystem::path& data_dir, bool value) {
  return set_key(data_dir, &PersistedConfig::online, value);
}
Result<void> persist_locale(const std::filesystem::path& data_dir, const std::string& value) {
  return set_key(data_dir, &PersistedConfig::locale, std::optional<std::string>(value));
}

Result<void> persist_tray_detached(const AppState& state, bool value) {
  return persist_tray_detached(state.data_dir, value);
}
Result<void> persist_widget_visible(const AppState& state, bool value) {
  return persist_widget_visible(state.data_dir, value);
}
Result<void> persist_online(const AppState& state, bool value) {
  return persist_online(state.data_dir, value);
}
Result<void> persist_locale(const AppState& state, const std::string& value) {
  return persist_locale(state.data_dir, value);
}

}  // namespace qm::state
