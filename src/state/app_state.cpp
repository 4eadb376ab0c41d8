#include "state/app_state.h"

#include <system_error>

#include "api/api_client.h"
#include "audit/audit_log.h"
#include "common/runtime.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/probes/probes.h"
#include "shell/shell.h"
#include "state/endpoints.h"
#include "state/persisted_config.h"

namespace qm::state {

AppState::AppState(std::shared_ptr<shell::AppHandle> app_handle_, std::shared_ptr<api::ApiClient> api_,
                   std::filesystem::path data_dir_, std::shared_ptr<audit::AuditLog> audit_,
                   PresenceState presence_, std::shared_ptr<Clock> clock_, std::shared_ptr<Runtime> runtime_,
                   std::shared_ptr<platform::ActivityProbes> probes_)
    : clock(std::move(clock_)),
      runtime(std::move(runtime_)),
      probes(std::move(probes_)),
      app_handle(std::move(app_handle_)),
      api(std::move(api_)),
      data_dir(std::move(data_dir_)),
      audit(std::move(audit_)),
      presence(std::move(presence_)) {}

AppState::~AppState() = default;

Result<std::shared_ptr<AppState>> AppState::create(std::shared_ptr<shell::AppHandle> app_handle,
                                                   AppStateDeps deps) {
  std::filesystem::path data_dir;
  if (auto resolved = app_handle->app_data_dir()) {
    data_dir = std::move(*resolved);
  } else {
    TRY_LET(fallback, platform::private_temp_dir());
    data_dir = std::move(fallback);
  }
  TRY(platform::create_private_dirs(data_dir));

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
  return std::make_shared<AppState>(
      std::move(app_handle), std::make_shared<api::ApiClient>(std::move(client)), std::move(data_dir),
      std::move(audit), std::move(presence), std::move(clock), std::move(runtime),
      deps.probes ? std::move(deps.probes) : platform::make_desktop_probes());
}

std::string api_base(const AppState& state) {
  return state.api->base_url();
}

}  // namespace qm::state
