// Every record: key order, reading classes and the form it is written in.
#include <gtest/gtest.h>

#include <string>

#include "wire/records.h"
#include "wire_test_util.h"

namespace qm::wire {
namespace {

using test::arg_then_write;
using test::bare;
using test::Case;
using test::read_then_write;

class Records : public ::testing::TestWithParam<Case> {};

TEST_P(Records, ReadAndWrittenBack) {
  const auto& c = GetParam();
  EXPECT_EQ(bare(c.read(c.input)), c.expected) << c.input;
}

const auto task_ref = &read_then_write<TaskRef>;
const auto search_result = &read_then_write<TaskSearchResult>;
const auto suggested = &read_then_write<SuggestedTask>;
const auto current = &read_then_write<CurrentTask>;
const auto teammate = &read_then_write<TeammateSnapshot>;
const auto totals = &read_then_write<ActivityTotals>;
const auto profile = &read_then_write<ProfileRef>;
const auto team = &read_then_write<TeamRef>;
const auto standup_fields = &read_then_write<StandupFields>;
const auto transition = &read_then_write<ProviderTransitionConfig>;
const auto bootstrap = &read_then_write<Bootstrap>;
const auto search = &read_then_write<TaskSearchResponse>;
const auto suggestions = &read_then_write<SuggestedTasksResponse>;
const auto manual = &read_then_write<CreateManualTaskResponse>;
const auto import_reply = &read_then_write<ImportTaskResponse>;
const auto select_reply = &read_then_write<SelectTaskResponse>;
const auto unpause_reply = &read_then_write<UnpauseTaskResponse>;
const auto standup = &read_then_write<StandupGetResponse>;
const auto transitions = &read_then_write<TransitionConfigResponse>;
const auto realtime = &read_then_write<RealtimeTokenResponse>;
const auto login = &read_then_write<LoginResponse>;
const auto refresh = &read_then_write<RefreshResponse>;
const auto supabase = &read_then_write<SupabaseTokenResponse>;
const auto login_args = &arg_then_write<LoginArgs>;
const auto result_arg = &arg_then_write<TaskSearchResult>;

const char* const full_hit =
    R"({"id":null,"integration_id":"i","provider":"jira","external_id":"10","external_key":"QM-1","title":"T",)"
    R"("url":null,"status":"To Do","source":"live","assigned_to_me":false})";

INSTANTIATE_TEST_SUITE_P(
    Wire, Records,
    ::testing::Values(
        // TaskRef
        Case{"task_ref_minimal", task_ref, R"({"external_id":"e","provider":"jira","id":"1"})",
             R"({"id":"1","provider":"jira","external_id":"e","external_key":null,"title":null,"url":null})"},
        Case{"task_ref_title_null", task_ref, R"({"id":"1","provider":"p","external_id":"e","title":null})",
             R"({"id":"1","provider":"p","external_id":"e","external_key":null,"title":null,"url":null})"},
        Case{"task_ref_no_external_id", task_ref, R"({"id":"1","provider":"p"})",
             "ERR missing field `external_id`"},
        Case{"task_ref_first_missing", task_ref, R"({"external_id":"e"})", "ERR missing field `id`"},
        Case{"task_ref_case", task_ref, R"({"id":"1","Provider":"p","external_id":"e"})",
             "ERR missing field `provider`"},
        Case{"task_ref_not_object", task_ref, R"("x")",
             "ERR invalid type: string \"x\", expected struct TaskRef"},
        // TaskSearchResult
        Case{
            "hit_id_missing", search_result,
            R"({"provider":"jira","external_id":"10","title":"T","source":"live","assigned_to_me":true,"x":1})",
            R"({"id":null,"integration_id":null,"provider":"jira","external_id":"10","external_key":null,"title":"T",)"
            R"("url":null,"status":null,"source":"live","assigned_to_me":true})"},
        Case{"hit_full", search_result, full_hit, full_hit},
        Case{"hit_title_null", search_result,
             R"({"provider":"p","external_id":"e","title":null,"source":"s","assigned_to_me":true})",
             "ERR invalid type: null, expected a string"},
        Case{"hit_no_source", search_result,
             R"({"provider":"p","external_id":"e","title":"t","assigned_to_me":true})",
             "ERR missing field `source`"},
        // SuggestedTask
        Case{
            "suggested_manual_reason", suggested,
            R"({"id":"1","provider":"manual","external_id":"e","title":"t","reason":""})",
            R"({"id":"1","provider":"manual","external_id":"e","external_key":null,"title":"t","url":null,"reason":""})"},
        Case{"suggested_title_null", suggested,
             R"({"id":"1","provider":"p","external_id":"e","title":null,"reason":"assigned"})",
             "ERR invalid type: null, expected a string"},
        // CurrentTask
        Case{
            "current_empty", current, "{}",
            R"({"provider":null,"external_id":null,"external_key":null,"title":null,"url":null,"selected_at":null,)"
            R"("active_seconds":0,"idle_seconds":0,"away_since":null,"paused_at":null})"},
        Case{"current_counter_null", current, R"({"active_seconds":null})",
             "ERR invalid type: null, expected u32"},
        Case{"current_counter_over", current, R"({"idle_seconds":4294967296})",
             "ERR invalid value: integer `4294967296`, expected u32"},
        Case{"current_not_object", current, "[]", "ERR invalid type: sequence, expected struct CurrentTask"},
        // TeammateSnapshot
        Case{"teammate_manual_absent", teammate,
             R"({"user_id":"u","display_name":"D","email":"e","role":"member","status":"online"})",
             R"({"user_id":"u","display_name":"D","email":"e","role":"member","status":"online",)"
             R"("away_reason":null,"last_seen_at":null,"idle_since":null,"current":null})"},
        Case{"teammate_manual_null", teammate,
             R"({"user_id":"u","display_name":"D","email":"e","role":"r","status":"s","manual_status":null})",
             R"({"user_id":"u","display_name":"D","email":"e","role":"r","status":"s","manual_status":null,)"
             R"("away_reason":null,"last_seen_at":null,"idle_since":null,"current":null})"},
        Case{
            "teammate_manual_text", teammate,
            R"({"user_id":"u","display_name":"D","email":"e","role":"r","status":"s","manual_status":"focus"})",
            R"({"user_id":"u","display_name":"D","email":"e","role":"r","status":"s","manual_status":"focus",)"
            R"("away_reason":null,"last_seen_at":null,"idle_since":null,"current":null})"},
        Case{"teammate_manual_empty", teammate,
             R"({"user_id":"u","display_name":"D","email":"e","role":"r","status":"s","manual_status":""})",
             R"({"user_id":"u","display_name":"D","email":"e","role":"r","status":"s","manual_status":"",)"
             R"("away_reason":null,"last_seen_at":null,"idle_since":null,"current":null})"},
        Case{"teammate_manual_number", teammate,
             R"({"user_id":"u","display_name":"D","email":"e","role":"r","status":"s","manual_status":3})",
             "ERR invalid type: integer `3`, expected a string"},
        Case{
            "teammate_manual_twice", teammate,
            R"({"manual_status":null,"manual_status":"away","user_id":"u","display_name":"D","email":"e","role":"r","status":"s"})",
            "ERR duplicate field `manual_status`"},
        Case{"teammate_no_role", teammate, R"({"user_id":"u","display_name":"D","email":"e","status":"s"})",
             "ERR missing field `role`"},
        Case{"teammate_no_email_status", teammate, R"({"user_id":"u","display_name":"D","role":"r"})",
             "ERR missing field `email`"},
        Case{"teammate_role_null", teammate,
             R"({"user_id":"u","display_name":"D","email":"e","role":null,"status":"s"})",
             "ERR invalid type: null, expected a string"},
        Case{
            "teammate_task", teammate,
            R"({"user_id":"u","display_name":"D","email":"e","role":"r","status":"s","current":{"title":"T","active_seconds":5}})",
            R"({"user_id":"u","display_name":"D","email":"e","role":"r","status":"s","away_reason":null,)"
            R"("last_seen_at":null,"idle_since":null,"current":{"provider":null,"external_id":null,)"
            R"("external_key":null,"title":"T","url":null,"selected_at":null,"paused_at":null}})"},
        // ActivityTotals
        Case{"totals_empty", totals, "{}", R"({"active_seconds":0,"idle_seconds":0})"},
        Case{"totals_values", totals, R"({"idle_seconds":7,"active_seconds":9})",
             R"({"active_seconds":9,"idle_seconds":7})"},
        // ProfileRef, TeamRef, StandupFields, ProviderTransitionConfig
        Case{"profile_no_locale", profile, R"({"id":"1","display_name":"D","email":"e"})",
             R"({"id":"1","display_name":"D","email":"e","locale":null})"},
        Case{"profile_locale_null", profile, R"({"id":"1","display_name":"D","email":"e","locale":null})",
             R"({"id":"1","display_name":"D","email":"e","locale":null})"},
        Case{"team_no_slug", team, R"({"id":"1","name":"N"})", "ERR missing field `slug`"},
        Case{"standup_blockers_null", standup_fields, R"({"yesterday":"a","today":"b","blockers":null})",
             "ERR invalid type: null, expected a string"},
        Case{"standup_blockers_empty", standup_fields, R"({"yesterday":"a","today":"b","blockers":""})",
             R"({"yesterday":"a","today":"b","blockers":""})"},
        Case{"transition_on_stop_only", transition, R"({"onStart":null,"x":[1],"onStop":"In Review"})",
             R"({"onStart":null,"onStop":"In Review","onDone":null})"},
        Case{"transition_empty", transition, "{}", R"({"onStart":null,"onStop":null,"onDone":null})"},
        Case{"transition_other_case", transition, R"({"on_stop":"a","OnStop":"b"})",
             R"({"onStart":null,"onStop":null,"onDone":null})"},
        // Bootstrap
        Case{"bootstrap_tasks_only", bootstrap, R"({"tasks":[]})",
             R"({"user":null,"role":null,"team":null,"tasks":[],"current":null,"team_snapshot":[],)"
             R"("activity_today":{"active_seconds":0,"idle_seconds":0}})"},
        Case{"bootstrap_nulls", bootstrap,
             R"({"tasks":[],"user":null,"team":null,"current":null,"role":null,"extra":{}})",
             R"({"user":null,"role":null,"team":null,"tasks":[],"current":null,"team_snapshot":[],)"
             R"("activity_today":{"active_seconds":0,"idle_seconds":0}})"},
        Case{"bootstrap_no_tasks", bootstrap,
             R"({"user":{"id":"1","display_name":"D","email":"e"},"team_snapshot":[],"activity_today":{}})",
             "ERR missing field `tasks`"},
        Case{"bootstrap_snapshot_null", bootstrap, R"({"tasks":[],"team_snapshot":null})",
             "ERR invalid type: null, expected a sequence"},
        Case{"bootstrap_activity_null", bootstrap, R"({"tasks":[],"activity_today":null})",
             "ERR invalid type: null, expected struct ActivityTotals"},
        Case{"bootstrap_tasks_element_null", bootstrap, R"({"tasks":[null]})",
             "ERR invalid type: null, expected struct TaskRef"},
        Case{"bootstrap_snapshot_element_string", bootstrap, R"({"tasks":[],"team_snapshot":["x"]})",
             "ERR invalid type: string \"x\", expected struct TeammateSnapshot"},
        Case{
            "bootstrap_bad_row_fails_whole", bootstrap,
            R"({"tasks":[{"id":"1","provider":"p","external_id":"e"}],"team_snapshot":[{"user_id":"u","display_name":"D","email":"e","role":null,"status":"s"}]})",
            "ERR invalid type: null, expected a string"},
        Case{
            "bootstrap_full_order", bootstrap,
            R"({"activity_today":{"idle_seconds":2,"active_seconds":1},"current":{"provider":"jira","title":"T"},)"
            R"("team_snapshot":[],"tasks":[{"id":"1","provider":"p","external_id":"e"}],"team":{"id":"t","name":"N","slug":"s"},)"
            R"("role":"owner","user":{"id":"1","display_name":"D","email":"e","locale":"pt-BR"}})",
            R"({"user":{"id":"1","display_name":"D","email":"e","locale":"pt-BR"},"role":"owner",)"
            R"("team":{"id":"t","name":"N","slug":"s"},"tasks":[{"id":"1","provider":"p","external_id":"e",)"
            R"("external_key":null,"title":null,"url":null}],"current":{"provider":"jira","external_id":null,)"
            R"("external_key":null,"title":"T","url":null,"selected_at":null,"active_seconds":0,"idle_seconds":0,)"
            R"("away_since":null,"paused_at":null},"team_snapshot":[],"activity_today":{"active_seconds":1,"idle_seconds":2}})"},
        Case{"bootstrap_not_object", bootstrap, "null", "ERR invalid type: null, expected struct Bootstrap"},
        // TaskSearchResponse, SuggestedTasksResponse
        Case{"search_tasks_only", search, R"({"tasks":[]})", R"({"tasks":[],"partial":false})"},
        Case{"search_partial_null", search, R"({"tasks":[],"partial":null})",
             "ERR invalid type: null, expected a boolean"},
        Case{"search_hit_without_source", search,
             R"({"tasks":[{"provider":"p","external_id":"e","title":"t","assigned_to_me":false}]})",
             "ERR missing field `source`"},
        Case{"search_not_object", search, "true",
             "ERR invalid type: boolean `true`, expected struct TaskSearchResponse"},
        Case{"suggestions_empty", suggestions, R"({"tasks":[]})", R"({"tasks":[]})"},
        Case{"suggestions_not_object", suggestions, "1",
             "ERR invalid type: integer `1`, expected struct SuggestedTasksResponse"},
        // CreateManualTaskResponse, ImportTaskResponse
        Case{
            "manual_task", manual, R"({"task":{"id":"1","provider":"manual","external_id":"m"}})",
            R"({"task":{"id":"1","provider":"manual","external_id":"m","external_key":null,"title":null,"url":null}})"},
        Case{"manual_no_task", manual, "{}", "ERR missing field `task`"},
        Case{"manual_not_object", manual, "\"x\"",
             "ERR invalid type: string \"x\", expected struct CreateManualTaskResponse"},
        Case{
            "import_assigned_default", import_reply,
            R"({"task":{"id":"1","provider":"p","external_id":"e"}})",
            R"({"task":{"id":"1","provider":"p","external_id":"e","external_key":null,"title":null,"url":null},"assigned":false})"},
        Case{"import_not_object", import_reply, "[]",
             "ERR invalid type: sequence, expected struct ImportTaskResponse"},
        // SelectTaskResponse, UnpauseTaskResponse
        Case{"select_empty", select_reply, "{}", "ERR missing field `ok`"},
        Case{"select_no_idempotent", select_reply, R"({"ok":true})", "ERR missing field `idempotent`"},
        Case{"select_full", select_reply, R"({"idempotent":false,"ok":true})",
             R"({"ok":true,"idempotent":false,"event_id":null})"},
        Case{"select_not_object", select_reply, "0",
             "ERR invalid type: integer `0`, expected struct SelectTaskResponse"},
        Case{"unpause_no_was_paused", unpause_reply, R"({"ok":true})", "ERR missing field `was_paused`"},
        Case{"unpause_full", unpause_reply, R"({"ok":true,"was_paused":true,"open_time_entry_id":"x"})",
             R"({"ok":true,"was_paused":true,"open_time_entry_id":"x"})"},
        Case{"unpause_not_object", unpause_reply, "null",
             "ERR invalid type: null, expected struct UnpauseTaskResponse"},
        // StandupGetResponse, TransitionConfigResponse
        Case{"standup_saved_null", standup, R"({"day":"2026-01-01","saved":null,"suggestion":""})",
             R"({"day":"2026-01-01","saved":null,"suggestion":""})"},
        Case{"standup_no_suggestion", standup, R"({"day":"d"})", "ERR missing field `suggestion`"},
        Case{"standup_not_object", standup, "1.5",
             "ERR invalid type: floating point `1.5`, expected struct StandupGetResponse"},
        Case{"transitions_empty", transitions, "{}",
             R"({"jira":null,"linear":null,"currentPrevStatus":null})"},
        Case{
            "transitions_full", transitions,
            R"({"currentPrevStatus":"To Do","linear":{},"jira":{"onStop":"Paused"}})",
            R"({"jira":{"onStart":null,"onStop":"Paused","onDone":null},"linear":{"onStart":null,"onStop":null,)"
            R"("onDone":null},"currentPrevStatus":"To Do"})"},
        Case{"transitions_not_object", transitions, "\"\"",
             "ERR invalid type: string \"\", expected struct TransitionConfigResponse"},
        // RealtimeTokenResponse
        Case{"realtime_negative", realtime, R"({"token":"t","expires_at":-5})",
             R"({"token":"t","expires_at":-5})"},
        Case{"realtime_fraction", realtime, R"({"token":"t","expires_at":1.0})",
             "ERR invalid type: floating point `1.0`, expected i64"},
        Case{"realtime_exponent", realtime, R"({"token":"t","expires_at":1e3})",
             "ERR invalid type: floating point `1000.0`, expected i64"},
        Case{"realtime_string", realtime, R"({"token":"t","expires_at":"5"})",
             "ERR invalid type: string \"5\", expected i64"},
        Case{"realtime_not_object", realtime, "false",
             "ERR invalid type: boolean `false`, expected struct RealtimeTokenResponse"},
        // LoginResponse, RefreshResponse, SupabaseTokenResponse
        Case{
            "login_refresh_null", login,
            R"({"access_token":"a","expires_in":0,"refresh_token":null,"team_id":"t","team_slug":"s","team_name":"n"})",
            R"({"access_token":"a","expires_in":0,"refresh_token":null,"team_id":"t","team_slug":"s","team_name":"n"})"},
        Case{"login_no_slug", login, R"({"access_token":"a","expires_in":1,"team_id":"t","team_name":"n"})",
             "ERR missing field `team_slug`"},
        Case{"login_first_missing", login, R"({"expires_in":1,"team_slug":"s","team_name":"n"})",
             "ERR missing field `access_token`"},
        Case{"login_negative_expiry", login, R"({"access_token":"a","expires_in":-1})",
             "ERR invalid value: integer `-1`, expected u64"},
        Case{"login_fraction_expiry", login, R"({"access_token":"a","expires_in":1.5})",
             "ERR invalid type: floating point `1.5`, expected u64"},
        Case{"login_string_expiry", login, R"({"access_token":"a","expires_in":"1"})",
             "ERR invalid type: string \"1\", expected u64"},
        Case{"login_not_object", login, "null", "ERR invalid type: null, expected struct LoginResponse"},
        Case{"refresh_empty", refresh, "{}", "ERR missing field `access_token`"},
        Case{"refresh_no_expiry", refresh, R"({"access_token":"a"})", "ERR missing field `expires_in`"},
        Case{"refresh_no_token", refresh, R"({"access_token":"a","expires_in":3600,"team_id":"skipped"})",
             R"({"access_token":"a","expires_in":3600,"refresh_token":null})"},
        Case{"refresh_twice", refresh, R"({"access_token":"a","access_token":"a","expires_in":1})",
             "ERR duplicate field `access_token`"},
        Case{"refresh_not_object", refresh, "[]",
             "ERR invalid type: sequence, expected struct RefreshResponse"},
        Case{
            "supabase_nested_skipped", supabase,
            R"({"token_type":"bearer","user":{"id":"u","identities":[{"a":[1,{"b":null}]}]},"access_token":"x","expires_in":3600})",
            R"({"access_token":"x"})"},
        Case{"supabase_missing", supabase, R"({"user":{}})", "ERR missing field `access_token`"},
        Case{"supabase_not_object", supabase, "\"t\"",
             "ERR invalid type: string \"t\", expected struct SupabaseTokenResponse"},
        // LoginArgs (an IPC argument: keys in sorted order, no position)
        Case{"login_args_extra_key", login_args,
             R"({"email":"a@b","password":"p","device_label":"L","remember":true})",
             R"({"email":"a@b","password":"p","device_label":"L"})"},
        Case{"login_args_no_label", login_args, R"({"email":"a@b","password":"p"})",
             "ERR missing field `device_label`"},
        Case{"login_args_no_label_email", login_args, R"({"password":"p"})", "ERR missing field `email`"},
        Case{"login_args_string", login_args, R"("x")",
             "ERR invalid type: string \"x\", expected struct LoginArgs"},
        Case{"login_args_null", login_args, "null", "ERR invalid type: null, expected struct LoginArgs"},
        Case{"login_args_array", login_args, R"(["a","p","L"])",
             "ERR invalid type: sequence, expected struct LoginArgs"},
        // TaskSearchResult as the `result` argument
        Case{"result_written_hit_reads_back", result_arg, full_hit, full_hit},
        Case{"result_flag_string", result_arg,
             R"({"provider":"p","external_id":"e","title":"t","source":"s","assigned_to_me":"true"})",
             "ERR invalid type: string \"true\", expected a boolean"},
        Case{"result_no_flag", result_arg, R"({"provider":"p","external_id":"e","title":"t","source":"s"})",
             "ERR missing field `assigned_to_me`"},
        Case{"result_no_provider_source", result_arg,
             R"({"external_id":"e","title":"t","assigned_to_me":true})", "ERR missing field `provider`"},
        Case{"result_sorted_members", result_arg,
             R"({"title":1,"provider":"p","external_id":"e","source":"s","assigned_to_me":"x"})",
             "ERR invalid type: string \"x\", expected a boolean"},
        Case{
            "result_extra_keys", result_arg,
            R"({"provider":"p","external_id":"e","title":"t","source":"s","assigned_to_me":true,"_ui":{"x":1}})",
            R"({"id":null,"integration_id":null,"provider":"p","external_id":"e","external_key":null,"title":"t",)"
            R"("url":null,"status":null,"source":"s","assigned_to_me":true})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Records, CurrentStatusValueSortsItsKeys) {
  EXPECT_EQ(write_compact(current_task_value(std::nullopt)), "null");
  CurrentTask t;
  t.provider = "jira";
  t.title = "T";
  t.active_seconds = 12;
  EXPECT_EQ(
      write_compact(current_task_value(t)),
      R"({"active_seconds":12,"away_since":null,"external_id":null,"external_key":null,"idle_seconds":0,)"
      R"("paused_at":null,"provider":"jira","selected_at":null,"title":"T","url":null})");
  EXPECT_EQ(write_compact(t).substr(0, 12), R"({"provider":)");
}

TEST(Records, ResultRecordsWriteEveryKeyInOrder) {
  EXPECT_EQ(write_compact(SignInResult{true, "t", "s", "n"}),
            R"({"ok":true,"team_id":"t","team_slug":"s","team_name":"n"})");
  EXPECT_EQ(write_compact(ActivitySnapshot{}),
            R"({"active_seconds":0,"idle_seconds":0,"today_active_seconds":0,"today_idle_seconds":0,)"
            R"("task_active_seconds":0,"task_idle_seconds":0,"task_present":false})");
  EXPECT_EQ(write_compact(RealtimeBootstrap{"https://x", "k", "tok", -1}),
            R"({"supabase_url":"https://x","supabase_anon_key":"k","token":"tok","expires_at":-1})");
  EXPECT_EQ(write_compact(std::vector<SuggestedTask>{}), "[]");
  EXPECT_EQ(write_compact(std::vector<TaskRef>{{"1", "p", "e", "K", std::nullopt, "u"}}),
            R"([{"id":"1","provider":"p","external_id":"e","external_key":"K","title":null,"url":"u"}])");
}

TEST(Records, RequestBodiesLeaveOutNone) {
  ClearTaskBody clear{"t", "ev", "manual_clear", "desktop:x", std::nullopt};
  EXPECT_EQ(write_compact(clear),
            R"({"teamId":"t","clientEventId":"ev","reason":"manual_clear","clientId":"desktop:x"})");
  clear.stop_transition = "done";
  EXPECT_EQ(
      write_compact(clear),
      R"({"teamId":"t","clientEventId":"ev","reason":"manual_clear","clientId":"desktop:x","stopTransition":"done"})");

  ImportTaskBody import{"t", std::nullopt, "jira", "10", "QM-1", "T", std::nullopt, std::nullopt, true};
  EXPECT_EQ(
      write_compact(import),
      R"({"teamId":"t","provider":"jira","externalId":"10","externalKey":"QM-1","title":"T","assign":true})");

  HeartbeatBody beat{"t",   3,           40,      20,           20,           0,
                     "ide", "connected", "0.1.0", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(write_compact(beat),
            R"({"team_id":"t","idle_seconds":3,"session_active_seconds":40,"session_idle_seconds":20,)"
            R"("interval_active_seconds":20,"interval_idle_seconds":0,"window_category":"ide",)"
            R"("connection_state":"connected","client_version":"0.1.0"})");
  beat.manual_status = "away";
  beat.away_reason = "lunch";
  beat.force_broadcast = true;
  EXPECT_TRUE(write_compact(beat).ends_with(
      R"("client_version":"0.1.0","manual_status":"away","away_reason":"lunch","force_broadcast":true})"));

  EXPECT_EQ(write_compact(AuditSummaryBody{"t", "2026-01-01T10:00:00Z", {}}),
            R"({"team_id":"t","period_start":"2026-01-01T10:00:00Z","summaries":[]})");
  EXPECT_EQ(
      write_compact(AuditSummaryBody{"t", "p", {{"a", 2}, {"b", 1}}}),
      R"({"team_id":"t","period_start":"p","summaries":[{"event_type":"a","event_count":2},{"event_type":"b","event_count":1}]})");
  EXPECT_EQ(write_compact(SelectTaskBody{"t", "x", "ev", "c"}),
            R"({"teamId":"t","externalTaskId":"x","clientEventId":"ev","clientId":"c"})");
  EXPECT_EQ(write_compact(ResumeTaskBody{"t", false}), R"({"teamId":"t","keep":false})");
  EXPECT_EQ(write_compact(UnpauseTaskBody{"t"}), R"({"teamId":"t"})");
  EXPECT_EQ(write_compact(CreateManualTaskBody{"t", "T", std::nullopt, std::nullopt}),
            R"({"teamId":"t","title":"T"})");
  EXPECT_EQ(write_compact(StandupSaveBody{"t", "y", "d", "b"}),
            R"({"teamId":"t","yesterday":"y","today":"d","blockers":"b"})");
  EXPECT_EQ(write_compact(LoginBody{"e", "p", "d", "L", "0.1.0"}),
            R"({"email":"e","password":"p","device_id":"d","device_label":"L","client_version":"0.1.0"})");
  EXPECT_EQ(write_compact(RefreshBody{"r", "d"}), R"({"refresh_token":"r","device_id":"d"})");
  EXPECT_EQ(write_compact(ExchangeSupabaseBody{"s", "d", "L", "0.1.0"}),
            R"({"supabase_access_token":"s","device_id":"d","device_label":"L","client_version":"0.1.0"})");
  EXPECT_EQ(write_compact(locale_body("pt-BR")), R"({"locale":"pt-BR"})");
  EXPECT_EQ(write_compact(password_reset_body("a@b")), R"({"email":"a@b"})");
  EXPECT_EQ(write_compact(supabase_token_body("c", "v")), R"({"auth_code":"c","code_verifier":"v"})");
}

TEST(Records, ApiErrorCode) {
  struct {
    const char* body;
    std::optional<std::string> code;
  } cases[] = {
      {R"({"error":{"code":"rotation_conflict","message":"m"},"x":1})", "rotation_conflict"},
      {R"( {"error":{"code":"a\u0062"}} )", "ab"},
      {R"({"error":{"code":1}})", std::nullopt},
      {R"({"error":{"code":null}})", std::nullopt},
      {R"({"error":"rotation_conflict"})", std::nullopt},
      {R"({"error":{"code":"a"},"error":{"code":"b"}})", "b"},
      {"rotation_conflict", std::nullopt},
      {"<html>502</html>", std::nullopt},
      {"", std::nullopt},
      {R"({"error":{"code":"a"}} trailing)", std::nullopt},
      {R"(["error"])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(api_error_code(c.body), c.code) << c.body;
  EXPECT_EQ(api_error_message(R"({"error":{"code":"x","message":"Issue not found"}})"), "Issue not found");
}

}  // namespace
}  // namespace qm::wire
