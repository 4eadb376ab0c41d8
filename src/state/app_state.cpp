#include "state/app_state.h"

#include <system_error>

#include "api/api_client.h"
#include "audit/audit_log.h"
#include "common/runtime.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "state/endpoints.h"
#include "state/persisted_config.h"

namespace qm::state {

AppState::AppState(std::shared_ptr<api::ApiClient> api_, std::filesystem::path data_dir_,
                   std::shared_ptr<audit::AuditLog> audit_, PresenceState presence_,
                   std::shared_ptr<Clock> clock_, std::shared_ptr<Runtime> runtime_,
                   std::shared_ptr<platform::ActivityProbes> probes_)
    : clock(std::move(clock_)),
      runtime(std::move(runtime_)),
      probes(std::move(probes_)),
      api(std::move(api_)),
      data_dir(std::move(data_dir_)),
      audit(std::move(audit_)),
      presence(std::move(presence_)) {}

AppState::~AppState() = default;

Result<std::shared_ptr<AppState>> AppState::create(std::filesystem::path data_dir, AppStateDeps deps) {
  auto base = api_base_url();
  // An unreadable or damaged settings file starts the agent signed out of its team and online.
  auto loaded = load_persisted_config(data_dir);
  const PersistedConfig settings = loaded ? std::move(*loaded) : PersistedConfig{};

  auto runtime = deps.runtime ? std::move(deps.runtime) : std::make_shared<Runtime>();
  TRY_LET(client, api::ApiClient::create(std::move(base), *runtime));

  auto clock = deps.clock ? std::move(deps.clock) : real_clock();
  TRY_LET(audit, audit::AuditLog::open(data_dir / "audit.sqlite", clock));

  PresenceState presence;
  presence.team_id = settings.team_id;
  presence.online = settings.online;
  return std::make_shared<AppState>(std::make_shared<api::ApiClient>(std::move(client)), std::move(data_dir),
                                    std::move(audit), std::move(presence), std::move(clock),
                                    std::move(runtime), std::move(deps.probes));
}

Result<std::filesystem::path> prepare_data_folder(Result<std::filesystem::path> app_data_dir) {
  std::filesystem::path dir;
  if (app_data_dir) {
    dir = std::move(*app_data_dir);
  } else {
    TRY_LET(fallback, platform::private_temp_dir());
    dir = std::move(fallback);
  }
  // Ours alone, also when an earlier build left it open to others.
  TRY(platform::create_own_dir(dir));
  clear_stale_settings_writes(dir);
  return dir;
}

std::string api_base(const AppState& state) {
  return state.api->base_url();
}

}  // namespace qm::state
