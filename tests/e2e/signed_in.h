#pragma once
// The agent's files as a signed-in member leaves them, for the end-to-end tests of the real agent.
#include <filesystem>

#include "auth/store/refresh_token_store.h"
#include "state/persisted_config.h"

namespace qm::test {

// A stored refresh token ("refresh-1") and a team ("team-1") in the data folder's state file.
inline bool store_signed_in_member(const std::filesystem::path& data_dir) {
  if (!qm::auth::write_refresh_token("refresh-1")) return false;
  qm::state::PersistedConfig config;
  config.team_id = "team-1";
  std::filesystem::create_directories(data_dir);
  return qm::state::save_persisted(data_dir, config).has_value();
}

}  // namespace qm::test
