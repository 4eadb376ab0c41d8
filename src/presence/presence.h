#pragma once
// Presence and work tracking: the heartbeat and audit-summary loops, the online switch and the
// manual status, the activity counters, the command bodies that talk to the service, and the
// final offline step when the agent ends.
//
// Asynchronous bodies run on the async runtime; synchronous ones on the main thread. Every body
// answers its value or an error whose text() is what the calling page receives.
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace qm::state {
class AppState;
}
namespace qm::wire {
struct ActivitySnapshot;
struct Bootstrap;
struct RealtimeBootstrap;
struct StandupGetResponse;
struct SuggestedTask;
struct TaskRef;
struct TaskSearchResponse;
struct TaskSearchResult;
struct TransitionConfigResponse;
}  // namespace qm::wire

namespace qm::presence {

using StatePtr = std::shared_ptr<state::AppState>;

// ---- background loops -------------------------------------------------------------------

// Starts the 20-second heartbeat loop and then the hourly audit-summary loop on
// state->runtime. Neither is ever stopped.
void start_heartbeat(StatePtr state);

asio::awaitable<void> heartbeat_loop(StatePtr state);
asio::awaitable<void> audit_flush_loop(StatePtr state);

// One counted heartbeat. Success also when nothing was sent (no team, switch off).
asio::awaitable<Result<void>> heartbeat_once(StatePtr state);

// One audit-summary upload. Success also when there was nothing to send.
asio::awaitable<Result<void>> flush_audit_summary(StatePtr state);

// ---- online switch and manual status ----------------------------------------------------

// Who moves the switch: the member's own change is stamped, so that sync_online_silent respects
// it for 15 seconds.
enum class SwitchedBy : bool { sync, member };

// Stores the switch; persists and announces "qm:online-changed" only on a real change.
bool apply_online_flag(state::AppState& state, bool online, SwitchedBy by);

// One heartbeat with zero interval seconds and force_broadcast; failures only logged.
asio::awaitable<void> send_presence_beat(StatePtr state);

// Switches online (as a manual change) when off, restarts the session, sends a beat. Never fails.
asio::awaitable<void> ensure_online(StatePtr state);

// Run once at start for a signed-in member with the switch as it was at set-up.
asio::awaitable<void> startup_presence_task(StatePtr state, bool online);

// An away reason is kept to its first this many characters; the pages cut it alike.
inline constexpr std::size_t kAwayReasonChars = 80;

asio::awaitable<Result<void>> set_online(StatePtr state, bool online);
bool sync_online_silent(StatePtr state, bool online);
bool is_online(StatePtr state);
asio::awaitable<Result<void>> set_manual_status(StatePtr state, std::optional<std::string> status,
                                                std::optional<std::string> away_reason);
asio::awaitable<Result<void>> force_presence_beat(StatePtr state);

// ---- final offline step -----------------------------------------------------------------

// What the online switch says when it goes off, as the agent's last word: one offline heartbeat
// (connection "offline"), then a task clear with reason "idle_close", then `task_cleared`. Nothing
// when no team is paired. Never fails outwardly: failures are warnings.
asio::awaitable<void> leave_session(StatePtr state);
// Blocks the calling thread until leave_session ends. Never call from a worker.
void quit_flush(StatePtr state);
// Blocks the calling (main) thread for at most 3 s of the state's clock; when they pass,
// leave_session is cancelled where it stands and "exit flush timed out" is logged.
void exit_flush(StatePtr state);

// ---- activity counters ------------------------------------------------------------------

void sync_activity(StatePtr state, std::uint32_t today_active, std::uint32_t today_idle,
                   std::optional<std::uint32_t> task_active, std::optional<std::uint32_t> task_idle);
wire::ActivitySnapshot session_activity(StatePtr state);

// ---- service commands -------------------------------------------------------------------

// The team guard: the paired team's id, or "not paired".
Result<std::string> paired_team(state::AppState& state);

asio::awaitable<Result<wire::Bootstrap>> fetch_bootstrap(StatePtr state);
// The bootstrap's current task as an object with sorted keys, or null.
asio::awaitable<Result<nlohmann::json>> current_status(StatePtr state);
asio::awaitable<Result<std::vector<wire::TaskRef>>> list_assigned_tasks(StatePtr state);
asio::awaitable<Result<wire::TaskSearchResponse>> search_tasks(StatePtr state, std::string query);
asio::awaitable<Result<std::vector<wire::SuggestedTask>>> list_suggested_tasks(StatePtr state);
asio::awaitable<Result<wire::StandupGetResponse>> fetch_standup(StatePtr state);
asio::awaitable<Result<void>> save_standup(StatePtr state, std::string yesterday, std::string today,
                                           std::string blockers);
asio::awaitable<Result<wire::TransitionConfigResponse>> fetch_transition_config(StatePtr state);
asio::awaitable<Result<void>> set_locale(StatePtr state, std::string locale);

asio::awaitable<Result<void>> select_task(StatePtr state, std::string external_task_id);
asio::awaitable<Result<void>> clear_task(StatePtr state, std::optional<std::string> stop_transition);
asio::awaitable<Result<void>> resume_task(StatePtr state, bool keep);
asio::awaitable<Result<void>> unpause_task(StatePtr state);
asio::awaitable<Result<wire::TaskRef>> create_and_select_manual_task(StatePtr state, std::string title);
asio::awaitable<Result<wire::TaskRef>> import_and_select_task(StatePtr state, wire::TaskSearchResult result,
                                                              bool assign);

asio::awaitable<Result<wire::RealtimeBootstrap>> get_realtime_bootstrap(StatePtr state);

}  // namespace qm::presence
