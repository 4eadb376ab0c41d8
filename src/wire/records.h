#pragma once
// Every JSON record exchanged with the product API, the identity provider and the pages.
// Members are snake_case; the table of each record names the key on the wire.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "wire/json.h"

namespace qm::wire {

using Text = std::string;
using OptText = std::optional<std::string>;

// ---- Task records ----

struct TaskRef {
  Text id;
  Text provider;
  Text external_id;
  OptText external_key;
  OptText title;
  OptText url;

  static constexpr std::string_view wire_name = "TaskRef";
  static constexpr auto fields() {
    return std::tuple{
        required("id", &TaskRef::id),
        required("provider", &TaskRef::provider),
        required("external_id", &TaskRef::external_id),
        optional("external_key", &TaskRef::external_key),
        optional("title", &TaskRef::title),
        optional("url", &TaskRef::url),
    };
  }
  friend bool operator==(const TaskRef&, const TaskRef&) = default;
};

struct TaskSearchResult {
  OptText id;
  OptText integration_id;
  Text provider;
  Text external_id;
  OptText external_key;
  Text title;
  OptText url;
  OptText status;
  Text source;
  bool assigned_to_me = false;

  static constexpr std::string_view wire_name = "TaskSearchResult";
  static constexpr auto fields() {
    return std::tuple{
        optional("id", &TaskSearchResult::id),
        optional("integration_id", &TaskSearchResult::integration_id),
        required("provider", &TaskSearchResult::provider),
        required("external_id", &TaskSearchResult::external_id),
        optional("external_key", &TaskSearchResult::external_key),
        required("title", &TaskSearchResult::title),
        optional("url", &TaskSearchResult::url),
        optional("status", &TaskSearchResult::status),
        required("source", &TaskSearchResult::source),
        required("assigned_to_me", &TaskSearchResult::assigned_to_me),
    };
  }
  friend bool operator==(const TaskSearchResult&, const TaskSearchResult&) = default;
};

struct SuggestedTask {
  Text id;
  Text provider;
  Text external_id;
  OptText external_key;
  Text title;
  OptText url;
  Text reason;

  static constexpr std::string_view wire_name = "SuggestedTask";
  static constexpr auto fields() {
    return std::tuple{
        required("id", &SuggestedTask::id),
        required("provider", &SuggestedTask::provider),
        required("external_id", &SuggestedTask::external_id),
        optional("external_key", &SuggestedTask::external_key),
        required("title", &SuggestedTask::title),
        optional("url", &SuggestedTask::url),
        required("reason", &SuggestedTask::reason),
    };
  }
  friend bool operator==(const SuggestedTask&, const SuggestedTask&) = default;
};

// ---- Current-task, teammate and activity records ----

struct CurrentTask {
  OptText provider;
  OptText external_id;
  OptText external_key;
  OptText title;
  OptText url;
  OptText selected_at;
  std::uint32_t active_seconds = 0;
  std::uint32_t idle_seconds = 0;
  OptText away_since;
  OptText paused_at;

  static constexpr std::string_view wire_name = "CurrentTask";
  static constexpr auto fields() {
    return std::tuple{
        optional("provider", &CurrentTask::provider),
        optional("external_id", &CurrentTask::external_id),
        optional("external_key", &CurrentTask::external_key),
        optional("title", &CurrentTask::title),
        optional("url", &CurrentTask::url),
        optional("selected_at", &CurrentTask::selected_at),
        defaulted("active_seconds", &CurrentTask::active_seconds),
        defaulted("idle_seconds", &CurrentTask::idle_seconds),
        optional("away_since", &CurrentTask::away_since),
        optional("paused_at", &CurrentTask::paused_at),
    };
  }
  friend bool operator==(const CurrentTask&, const CurrentTask&) = default;
};

struct TeammateTask {
  OptText provider;
  OptText external_id;
  OptText external_key;
  OptText title;
  OptText url;
  OptText selected_at;
  OptText paused_at;

  static constexpr std::string_view wire_name = "TeammateTask";
  static constexpr auto fields() {
    return std::tuple{
        optional("provider", &TeammateTask::provider),
        optional("external_id", &TeammateTask::external_id),
        optional("external_key", &TeammateTask::external_key),
        optional("title", &TeammateTask::title),
        optional("url", &TeammateTask::url),
        optional("selected_at", &TeammateTask::selected_at),
        optional("paused_at", &TeammateTask::paused_at),
    };
  }
  friend bool operator==(const TeammateTask&, const TeammateTask&) = default;
};

struct TeammateSnapshot {
  Text user_id;
  Text display_name;
  Text email;
  Text role;
  Text status;
  // Missing (service does not know the field), null (no manual status) or a text.
  MaybeAbsent<Text> manual_status;
  OptText away_reason;
  OptText last_seen_at;
  OptText idle_since;
  std::optional<TeammateTask> current;

  static constexpr std::string_view wire_name = "TeammateSnapshot";
  static constexpr auto fields() {
    return std::tuple{
        required("user_id", &TeammateSnapshot::user_id),
        required("display_name", &TeammateSnapshot::display_name),
        required("email", &TeammateSnapshot::email),
        required("role", &TeammateSnapshot::role),
        required("status", &TeammateSnapshot::status),
        keep_absent("manual_status", &TeammateSnapshot::manual_status),
        optional("away_reason", &TeammateSnapshot::away_reason),
        optional("last_seen_at", &TeammateSnapshot::last_seen_at),
        optional("idle_since", &TeammateSnapshot::idle_since),
        optional("current", &TeammateSnapshot::current),
    };
  }
  friend bool operator==(const TeammateSnapshot&, const TeammateSnapshot&) = default;
};

struct ActivityTotals {
  std::uint32_t active_seconds = 0;
  std::uint32_t idle_seconds = 0;

  static constexpr std::string_view wire_name = "ActivityTotals";
  static constexpr auto fields() {
    return std::tuple{
        defaulted("active_seconds", &ActivityTotals::active_seconds),
        defaulted("idle_seconds", &ActivityTotals::idle_seconds),
    };
  }
  friend bool operator==(const ActivityTotals&, const ActivityTotals&) = default;
};

// The answer of `current_status`: null without a task, else the task with sorted keys.
nlohmann::json current_task_value(const std::optional<CurrentTask>& current);

// ---- Profile, team, stand-up and transition records ----

struct ProfileRef {
  Text id;
  Text display_name;
  Text email;
  OptText locale;

  static constexpr std::string_view wire_name = "ProfileRef";
  static constexpr auto fields() {
    return std::tuple{
        required("id", &ProfileRef::id),
        required("display_name", &ProfileRef::display_name),
        required("email", &ProfileRef::email),
        optional("locale", &ProfileRef::locale),
    };
  }
  friend bool operator==(const ProfileRef&, const ProfileRef&) = default;
};

struct TeamRef {
  Text id;
  Text name;
  Text slug;

  static constexpr std::string_view wire_name = "TeamRef";
  static constexpr auto fields() {
    return std::tuple{
        required("id", &TeamRef::id),
        required("name", &TeamRef::name),
        required("slug", &TeamRef::slug),
    };
  }
  friend bool operator==(const TeamRef&, const TeamRef&) = default;
};

struct StandupFields {
  Text yesterday;
  Text today;
  Text blockers;

  static constexpr std::string_view wire_name = "StandupFields";
  static constexpr auto fields() {
    return std::tuple{
        required("yesterday", &StandupFields::yesterday),
        required("today", &StandupFields::today),
        required("blockers", &StandupFields::blockers),
    };
  }
  friend bool operator==(const StandupFields&, const StandupFields&) = default;
};

struct ProviderTransitionConfig {
  OptText on_start;
  OptText on_stop;
  OptText on_done;

  static constexpr std::string_view wire_name = "ProviderTransitionConfig";
  static constexpr auto fields() {
    return std::tuple{
        optional("onStart", &ProviderTransitionConfig::on_start),
        optional("onStop", &ProviderTransitionConfig::on_stop),
        optional("onDone", &ProviderTransitionConfig::on_done),
    };
  }
  friend bool operator==(const ProviderTransitionConfig&, const ProviderTransitionConfig&) = default;
};

// ---- Replies of the product API ----

struct Bootstrap {
  std::optional<ProfileRef> user;
  OptText role;
  std::optional<TeamRef> team;
  std::vector<TaskRef> tasks;
  std::optional<CurrentTask> current;
  std::vector<TeammateSnapshot> team_snapshot;
  ActivityTotals activity_today;
  // The reply's own Date header, as sent: the service's time when it made the snapshot, which
  // the pages age the team against instead of the member's clock. Never taken from the body,
  // and left out when the reply had none.
  MaybeAbsent<Text> served_at;

  static constexpr std::string_view wire_name = "Bootstrap";
  static constexpr auto fields() {
    return std::tuple{
        optional("user", &Bootstrap::user),
        optional("role", &Bootstrap::role),
        optional("team", &Bootstrap::team),
        required("tasks", &Bootstrap::tasks),
        optional("current", &Bootstrap::current),
        defaulted("team_snapshot", &Bootstrap::team_snapshot),
        defaulted("activity_today", &Bootstrap::activity_today),
        keep_absent("served_at", &Bootstrap::served_at),
    };
  }
  friend bool operator==(const Bootstrap&, const Bootstrap&) = default;
};

struct TaskSearchResponse {
  std::vector<TaskSearchResult> tasks;
  bool partial = false;

  static constexpr std::string_view wire_name = "TaskSearchResponse";
  static constexpr auto fields() {
    return std::tuple{
        required("tasks", &TaskSearchResponse::tasks),
        defaulted("partial", &TaskSearchResponse::partial),
    };
  }
  friend bool operator==(const TaskSearchResponse&, const TaskSearchResponse&) = default;
};

struct SuggestedTasksResponse {
  std::vector<SuggestedTask> tasks;

  static constexpr std::string_view wire_name = "SuggestedTasksResponse";
  static constexpr auto fields() { return std::tuple{required("tasks", &SuggestedTasksResponse::tasks)}; }
  friend bool operator==(const SuggestedTasksResponse&, const SuggestedTasksResponse&) = default;
};

struct CreateManualTaskResponse {
  TaskRef task;

  static constexpr std::string_view wire_name = "CreateManualTaskResponse";
  static constexpr auto fields() { return std::tuple{required("task", &CreateManualTaskResponse::task)}; }
  friend bool operator==(const CreateManualTaskResponse&, const CreateManualTaskResponse&) = default;
};

struct ImportTaskResponse {
  TaskRef task;
  bool assigned = false;

  static constexpr std::string_view wire_name = "ImportTaskResponse";
  static constexpr auto fields() {
    return std::tuple{
        required("task", &ImportTaskResponse::task),
        defaulted("assigned", &ImportTaskResponse::assigned),
    };
  }
  friend bool operator==(const ImportTaskResponse&, const ImportTaskResponse&) = default;
};

struct SelectTaskResponse {
  bool ok = false;
  bool idempotent = false;
  OptText event_id;

  static constexpr std::string_view wire_name = "SelectTaskResponse";
  static constexpr auto fields() {
    return std::tuple{
        required("ok", &SelectTaskResponse::ok),
        required("idempotent", &SelectTaskResponse::idempotent),
        optional("event_id", &SelectTaskResponse::event_id),
    };
  }
  friend bool operator==(const SelectTaskResponse&, const SelectTaskResponse&) = default;
};

struct UnpauseTaskResponse {
  bool ok = false;
  bool was_paused = false;
  OptText open_time_entry_id;

  static constexpr std::string_view wire_name = "UnpauseTaskResponse";
  static constexpr auto fields() {
    return std::tuple{
        required("ok", &UnpauseTaskResponse::ok),
        required("was_paused", &UnpauseTaskResponse::was_paused),
        optional("open_time_entry_id", &UnpauseTaskResponse::open_time_entry_id),
    };
  }
  friend bool operator==(const UnpauseTaskResponse&, const UnpauseTaskResponse&) = default;
};

struct StandupGetResponse {
  Text day;
  std::optional<StandupFields> saved;
  Text suggestion;

  static constexpr std::string_view wire_name = "StandupGetResponse";
  static constexpr auto fields() {
    return std::tuple{
        required("day", &StandupGetResponse::day),
        optional("saved", &StandupGetResponse::saved),
        required("suggestion", &StandupGetResponse::suggestion),
    };
  }
  friend bool operator==(const StandupGetResponse&, const StandupGetResponse&) = default;
};

struct TransitionConfigResponse {
  std::optional<ProviderTransitionConfig> jira;
  std::optional<ProviderTransitionConfig> linear;
  OptText current_prev_status;

  static constexpr std::string_view wire_name = "TransitionConfigResponse";
  static constexpr auto fields() {
    return std::tuple{
        optional("jira", &TransitionConfigResponse::jira),
        optional("linear", &TransitionConfigResponse::linear),
        optional("currentPrevStatus", &TransitionConfigResponse::current_prev_status),
    };
  }
  friend bool operator==(const TransitionConfigResponse&, const TransitionConfigResponse&) = default;
};

struct RealtimeTokenResponse {
  Text token;
  std::int64_t expires_at = 0;

  static constexpr std::string_view wire_name = "RealtimeTokenResponse";
  static constexpr auto fields() {
    return std::tuple{
        required("token", &RealtimeTokenResponse::token),
        required("expires_at", &RealtimeTokenResponse::expires_at),
    };
  }
  friend bool operator==(const RealtimeTokenResponse&, const RealtimeTokenResponse&) = default;
};

// `error`.`code` of a failure reply when it is a JSON string; never fails.
std::optional<std::string> api_error_code(std::string_view body);
// `error`.`message` of a failure reply when it is a JSON string; never fails.
std::optional<std::string> api_error_message(std::string_view body);

// ---- Replies of the sign-in and token endpoints ----

struct LoginResponse {
  Text access_token;
  std::uint64_t expires_in = 0;
  OptText refresh_token;
  Text team_id;
  Text team_slug;
  Text team_name;

  static constexpr std::string_view wire_name = "LoginResponse";
  static constexpr auto fields() {
    return std::tuple{
        required("access_token", &LoginResponse::access_token),
        required("expires_in", &LoginResponse::expires_in),
        optional("refresh_token", &LoginResponse::refresh_token),
        required("team_id", &LoginResponse::team_id),
        required("team_slug", &LoginResponse::team_slug),
        required("team_name", &LoginResponse::team_name),
    };
  }
  friend bool operator==(const LoginResponse&, const LoginResponse&) = default;
};

struct RefreshResponse {
  Text access_token;
  std::uint64_t expires_in = 0;
  OptText refresh_token;

  static constexpr std::string_view wire_name = "RefreshResponse";
  static constexpr auto fields() {
    return std::tuple{
        required("access_token", &RefreshResponse::access_token),
        required("expires_in", &RefreshResponse::expires_in),
        optional("refresh_token", &RefreshResponse::refresh_token),
    };
  }
  friend bool operator==(const RefreshResponse&, const RefreshResponse&) = default;
};

struct SupabaseTokenResponse {
  Text access_token;

  static constexpr std::string_view wire_name = "SupabaseTokenResponse";
  static constexpr auto fields() {
    return std::tuple{required("access_token", &SupabaseTokenResponse::access_token)};
  }
  friend bool operator==(const SupabaseTokenResponse&, const SupabaseTokenResponse&) = default;
};

// ---- Request bodies: an optional member without a value is left out, never null ----

struct HeartbeatBody {
  Text team_id;
  std::uint32_t idle_seconds = 0;
  std::uint32_t session_active_seconds = 0;
  std::uint32_t session_idle_seconds = 0;
  std::uint32_t interval_active_seconds = 0;
  std::uint32_t interval_idle_seconds = 0;
  Text window_category;
  Text connection_state;
  Text client_version;
  OptText manual_status;
  OptText away_reason;
  std::optional<bool> force_broadcast;

  static constexpr std::string_view wire_name = "HeartbeatBody";
  static constexpr bool omit_none = true;
  static constexpr auto fields() {
    return std::tuple{
        required("team_id", &HeartbeatBody::team_id),
        required("idle_seconds", &HeartbeatBody::idle_seconds),
        required("session_active_seconds", &HeartbeatBody::session_active_seconds),
        required("session_idle_seconds", &HeartbeatBody::session_idle_seconds),
        required("interval_active_seconds", &HeartbeatBody::interval_active_seconds),
        required("interval_idle_seconds", &HeartbeatBody::interval_idle_seconds),
        required("window_category", &HeartbeatBody::window_category),
        required("connection_state", &HeartbeatBody::connection_state),
        required("client_version", &HeartbeatBody::client_version),
        optional("manual_status", &HeartbeatBody::manual_status),
        optional("away_reason", &HeartbeatBody::away_reason),
        optional("force_broadcast", &HeartbeatBody::force_broadcast),
    };
  }
  friend bool operator==(const HeartbeatBody&, const HeartbeatBody&) = default;
};

struct ClearTaskBody {
  Text team_id;
  Text client_event_id;
  Text reason;
  Text client_id;
  OptText stop_transition;

  static constexpr std::string_view wire_name = "ClearTaskBody";
  static constexpr bool omit_none = true;
  static constexpr auto fields() {
    return std::tuple{
        required("teamId", &ClearTaskBody::team_id),
        required("clientEventId", &ClearTaskBody::client_event_id),
        required("reason", &ClearTaskBody::reason),
        required("clientId", &ClearTaskBody::client_id),
        optional("stopTransition", &ClearTaskBody::stop_transition),
    };
  }
  friend bool operator==(const ClearTaskBody&, const ClearTaskBody&) = default;
};

struct SelectTaskBody {
  Text team_id;
  Text external_task_id;
  Text client_event_id;
  Text client_id;

  static constexpr std::string_view wire_name = "SelectTaskBody";
  static constexpr bool omit_none = true;
  static constexpr auto fields() {
    return std::tuple{
        required("teamId", &SelectTaskBody::team_id),
        required("externalTaskId", &SelectTaskBody::external_task_id),
        required("clientEventId", &SelectTaskBody::client_event_id),
        required("clientId", &SelectTaskBody::client_id),
    };
  }
  friend bool operator==(const SelectTaskBody&, const SelectTaskBody&) = default;
};

struct ResumeTaskBody {
  Text team_id;
  bool keep = false;

  static constexpr std::string_view wire_name = "ResumeTaskBody";
  static constexpr bool omit_none = true;
  static constexpr auto fields() {
    return std::tuple{required("teamId", &ResumeTaskBody::team_id), required("keep", &ResumeTaskBody::keep)};
  }
  friend bool operator==(const ResumeTaskBody&, const ResumeTaskBody&) = default;
};

struct UnpauseTaskBody {
  Text team_id;

  static constexpr std::string_view wire_name = "UnpauseTaskBody";
  static constexpr bool omit_none = true;
  static constexpr auto fields() { return std::tuple{required("teamId", &UnpauseTaskBody::team_id)}; }
  friend bool operator==(const UnpauseTaskBody&, const UnpauseTaskBody&) = default;
};

struct CreateManualTaskBody {
  Text team_id;
  Text title;
  OptText external_key;
  OptText url;

  static constexpr std::string_view wire_name = "CreateManualTaskBody";
  static constexpr bool omit_none = true;
  static constexpr auto fields() {
    return std::tuple{
        required("teamId", &CreateManualTaskBody::team_id),
        required("title", &CreateManualTaskBody::title),
        optional("externalKey", &CreateManualTaskBody::external_key),
        optional("url", &CreateManualTaskBody::url),
    };
  }
  friend bool operator==(const CreateManualTaskBody&, const CreateManualTaskBody&) = default;
};

struct ImportTaskBody {
  Text team_id;
  OptText integration_id;
  Text provider;
  Text external_id;
  OptText external_key;
  Text title;
  OptText url;
  OptText status;
  bool assign = false;

  static constexpr std::string_view wire_name = "ImportTaskBody";
  static constexpr bool omit_none = true;
  static constexpr auto fields() {
    return std::tuple{
        required("teamId", &ImportTaskBody::team_id),
        optional("integrationId", &ImportTaskBody::integration_id),
        required("provider", &ImportTaskBody::provider),
        required("externalId", &ImportTaskBody::external_id),
        optional("externalKey", &ImportTaskBody::external_key),
        required("title", &ImportTaskBody::title),
        optional("url", &ImportTaskBody::url),
        optional("status", &ImportTaskBody::status),
        required("assign", &ImportTaskBody::assign),
    };
  }
  friend bool operator==(const ImportTaskBody&, const ImportTaskBody&) = default;
};

struct StandupSaveBody {
  Text team_id;
  Text yesterday;
  Text today;
  Text blockers;

  static constexpr std::string_view wire_name = "StandupSaveBody";
  static constexpr bool omit_none = true;
  static constexpr auto fields() {
    return std::tuple{
        required("teamId", &StandupSaveBody::team_id),
        required("yesterday", &StandupSaveBody::yesterday),
        required("today", &StandupSaveBody::today),
        required("blockers", &StandupSaveBody::blockers),
    };
  }
  friend bool operator==(const StandupSaveBody&, const StandupSaveBody&) = default;
};

struct AuditSummaryEntry {
  Text event_type;
  std::uint32_t event_count = 0;

  static constexpr std::string_view wire_name = "AuditSummaryEntry";
  static constexpr bool omit_none = true;
  static constexpr auto fields() {
    return std::tuple{
        required("event_type", &AuditSummaryEntry::event_type),
        required("event_count", &AuditSummaryEntry::event_count),
    };
  }
  friend bool operator==(const AuditSummaryEntry&, const AuditSummaryEntry&) = default;
};

struct AuditSummaryBody {
  Text team_id;
  Text period_start;
  std::vector<AuditSummaryEntry> summaries;

  static constexpr std::string_view wire_name = "AuditSummaryBody";
  static constexpr bool omit_none = true;
  static constexpr auto fields() {
    return std::tuple{
        required("team_id", &AuditSummaryBody::team_id),
        required("period_start", &AuditSummaryBody::period_start),
        required("summaries", &AuditSummaryBody::summaries),
    };
  }
  friend bool operator==(const AuditSummaryBody&, const AuditSummaryBody&) = default;
};

struct LoginBody {
  Text email;
  Text password;
  Text device_id;
  Text device_label;
  Text client_version;

  static constexpr std::string_view wire_name = "LoginBody";
  static constexpr bool omit_none = true;
  static constexpr auto fields() {
    return std::tuple{
        required("email", &LoginBody::email),
        required("password", &LoginBody::password),
        required("device_id", &LoginBody::device_id),
        required("device_label", &LoginBody::device_label),
        required("client_version", &LoginBody::client_version),
    };
  }
  friend bool operator==(const LoginBody&, const LoginBody&) = default;
};

struct RefreshBody {
  Text refresh_token;
  Text device_id;

  static constexpr std::string_view wire_name = "RefreshBody";
  static constexpr bool omit_none = true;
  static constexpr auto fields() {
    return std::tuple{required("refresh_token", &RefreshBody::refresh_token),
                      required("device_id", &RefreshBody::device_id)};
  }
  friend bool operator==(const RefreshBody&, const RefreshBody&) = default;
};

struct ExchangeSupabaseBody {
  Text supabase_access_token;
  Text device_id;
  Text device_label;
  Text client_version;

  static constexpr std::string_view wire_name = "ExchangeSupabaseBody";
  static constexpr bool omit_none = true;
  static constexpr auto fields() {
    return std::tuple{
        required("supabase_access_token", &ExchangeSupabaseBody::supabase_access_token),
        required("device_id", &ExchangeSupabaseBody::device_id),
        required("device_label", &ExchangeSupabaseBody::device_label),
        required("client_version", &ExchangeSupabaseBody::client_version),
    };
  }
  friend bool operator==(const ExchangeSupabaseBody&, const ExchangeSupabaseBody&) = default;
};

// The bodies built as generic values (their keys are written sorted).
nlohmann::json locale_body(std::string locale);
nlohmann::json password_reset_body(std::string email);
nlohmann::json supabase_token_body(std::string auth_code, std::string code_verifier);

// ---- IPC argument and result records ----

struct LoginArgs {
  Text email;
  Text password;
  Text device_label;

  static constexpr std::string_view wire_name = "LoginArgs";
  static constexpr auto fields() {
    return std::tuple{
        required("email", &LoginArgs::email),
        required("password", &LoginArgs::password),
        required("device_label", &LoginArgs::device_label),
    };
  }
  friend bool operator==(const LoginArgs&, const LoginArgs&) = default;
};

struct SignInResult {
  bool ok = true;
  Text team_id;
  Text team_slug;
  Text team_name;

  static constexpr std::string_view wire_name = "SignInResult";
  static constexpr auto fields() {
    return std::tuple{
        required("ok", &SignInResult::ok),
        required("team_id", &SignInResult::team_id),
        required("team_slug", &SignInResult::team_slug),
        required("team_name", &SignInResult::team_name),
    };
  }
  friend bool operator==(const SignInResult&, const SignInResult&) = default;
};

struct ActivitySnapshot {
  std::uint32_t active_seconds = 0;
  std::uint32_t idle_seconds = 0;
  std::uint32_t today_active_seconds = 0;
  std::uint32_t today_idle_seconds = 0;
  std::uint32_t task_active_seconds = 0;
  std::uint32_t task_idle_seconds = 0;
  bool task_present = false;

  static constexpr std::string_view wire_name = "ActivitySnapshot";
  static constexpr auto fields() {
    return std::tuple{
        required("active_seconds", &ActivitySnapshot::active_seconds),
        required("idle_seconds", &ActivitySnapshot::idle_seconds),
        required("today_active_seconds", &ActivitySnapshot::today_active_seconds),
        required("today_idle_seconds", &ActivitySnapshot::today_idle_seconds),
        required("task_active_seconds", &ActivitySnapshot::task_active_seconds),
        required("task_idle_seconds", &ActivitySnapshot::task_idle_seconds),
        required("task_present", &ActivitySnapshot::task_present),
    };
  }
  friend bool operator==(const ActivitySnapshot&, const ActivitySnapshot&) = default;
};

struct RealtimeBootstrap {
  Text supabase_url;
  Text supabase_anon_key;
  Text token;
  std::int64_t expires_at = 0;

  static constexpr std::string_view wire_name = "RealtimeBootstrap";
  static constexpr auto fields() {
    return std::tuple{
        required("supabase_url", &RealtimeBootstrap::supabase_url),
        required("supabase_anon_key", &RealtimeBootstrap::supabase_anon_key),
        required("token", &RealtimeBootstrap::token),
        required("expires_at", &RealtimeBootstrap::expires_at),
    };
  }
  friend bool operator==(const RealtimeBootstrap&, const RealtimeBootstrap&) = default;
};

}  // namespace qm::wire
