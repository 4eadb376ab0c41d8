#pragma once
// The member's settings in state.json in the data folder. Nothing caches the record: every reader
// loads the file anew. Writes replace the file whole (temporary sibling + rename), and every
// load-modify-save runs under one process-wide lock so two writers never lose an update.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/error.h"
#include "wire/json.h"

namespace qm::state {

class AppState;

struct PersistedConfig {
  std::optional<std::string> team_id;
  std::optional<std::string> device_label;
  bool widget_visible = false;
  bool tray_detached = false;
  bool online = true;
  std::optional<std::string> locale;

  static constexpr std::string_view wire_name = "PersistedConfig";
  // Earlier versions could write the record as an array of its values.
  static constexpr bool reads_sequence = true;
  static constexpr auto fields() {
    return std::tuple{
        wire::optional("team_id", &PersistedConfig::team_id),
        wire::optional("device_label", &PersistedConfig::device_label),
        wire::defaulted("widget_visible", &PersistedConfig::widget_visible),
        wire::defaulted("tray_detached", &PersistedConfig::tray_detached),
        wire::defaulted("online", &PersistedConfig::online),
        wire::defaulted("locale", &PersistedConfig::locale),  // may be absent from a short array
    };
  }

  friend bool operator==(const PersistedConfig&, const PersistedConfig&) = default;
};

// data_dir / "state.json"
std::filesystem::path persisted_config_path(const std::filesystem::path& data_dir);
// Removes what writes of state.json cut short by a kill left beside it; called at start, before
// anything in the process writes the settings.
void clear_stale_settings_writes(const std::filesystem::path& data_dir);

// The exact bytes of state.json for a record, and the reading rules for its bytes.
std::string render_persisted_config(const PersistedConfig& config);
Result<PersistedConfig> parse_persisted_config(std::string_view bytes);

// Missing file: the default record. An unreadable or unparsable file: the error.
Result<PersistedConfig> load_persisted_config(const std::filesystem::path& data_dir);
PersistedConfig load_persisted_config_or_default(const AppState& state);

Result<void> save_persisted(const AppState& state, const PersistedConfig& config);
Result<void> save_persisted(const std::filesystem::path& data_dir, const PersistedConfig& config);
// Removes state.json when it exists.
Result<void> delete_persisted_config(const AppState& state);
Result<void> delete_persisted_config(const std::filesystem::path& data_dir);

// Load (a failed load starts from the default record), let `change` edit the record, and save
// only when it reports a change; all under the settings lock. `change` returns whether it changed
// anything.
Result<void> modify_persisted(const std::filesystem::path& data_dir,
                              const std::function<bool(PersistedConfig&)>& change);

// One-key setters: they write only when the value changes.
Result<void> persist_tray_detached(const AppState& state, bool value);
Result<void> persist_widget_visible(const AppState& state, bool value);
Result<void> persist_locale(const AppState& state, const std::string& value);
Result<void> persist_online(const AppState& state, bool value);

Result<void> persist_tray_detached(const std::filesystem::path& data_dir, bool value);
Result<void> persist_widget_visible(const std::filesystem::path& data_dir, bool value);
Result<void> persist_locale(const std::filesystem::path& data_dir, const std::string& value);
Result<void> persist_online(const std::filesystem::path& data_dir, bool value);

}  // namespace qm::state
