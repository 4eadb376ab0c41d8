#include "app/dispatch.h"

#include <fmt/format.h>

#include <exception>
#include <tuple>
#include <type_traits>
#include <utility>

#include "app/app.h"
#include "app/commands.h"
#include "audit/audit_log.h"
#include "auth/session.h"
#include "common/log.h"
#include "common/runtime.h"
#include "oauth/oauth.h"
#include "presence/presence.h"
#include "state/app_state.h"
#include "wire/json.h"
#include "wire/records.h"

namespace qm::app {
namespace {

using shell::AppHandle;
using shell::Invocation;
using StatePtr = std::shared_ptr<state::AppState>;
using AppPtr = std::shared_ptr<AppHandle>;
constexpr auto Sync = CommandMode::Sync;
constexpr auto Async = CommandMode::Async;

constexpr std::array<CommandName, kCommandCount> kNames{{
    {"api_base", Sync},
    {"recent_audit", Sync},
    {"export_audit_json", Sync},
    {"is_online", Sync},
    {"sync_activity", Sync},
    {"session_activity", Sync},
    {"sync_online_silent", Sync},
    {"hide_window", Sync},
    {"toggle_widget", Sync},
    {"set_tray_detached", Sync},
    {"open_url", Sync},
    {"notify_update_ready", Sync},
    {"open_dashboard", Sync},
    {"set_tray_locale", Sync},
    {"is_tray_detached", Sync},
    {"sign_out", Async},
    {"is_signed_in", Async},
    {"sign_in_with_password", Async},
    {"sign_in_with_provider", Async},
    {"request_password_reset", Async},
    {"set_online", Async},
    {"clear_task", Async},
    {"set_locale", Async},
    {"select_task", Async},
    {"resume_task", Async},
    {"unpause_task", Async},
    {"save_standup", Async},
    {"fetch_standup", Async},
    {"search_tasks", Async},
    {"list_suggested_tasks", Async},
    {"list_assigned_tasks", Async},
    {"current_status", Async},
    {"fetch_bootstrap", Async},
    {"set_manual_status", Async},
    {"force_presence_beat", Async},
    {"get_realtime_bootstrap", Async},
    {"fetch_transition_config", Async},
    {"import_and_select_task", Async},
    {"create_and_select_manual_task", Async},
}};

// Table indices grouped by name length, so a name is compared only with names as long as it.
struct LengthIndex {
  std::array<std::uint8_t, kCommandCount> order{};
  std::array<std::uint8_t, kLongestCommand + 2> start{};  // [len, len + 1) in `order`
};

constexpr LengthIndex make_length_index() {
  LengthIndex index;
  std::size_t next = 0;
  for (std::size_t len = 0; len <= kLongestCommand; ++len) {
    index.start[len] = static_cast<std::uint8_t>(next);
    for (std::size_t i = 0; i < kCommandCount; ++i)
      if (kNames[i].name.size() == len) index.order[next++] = static_cast<std::uint8_t>(i);
  }
  index.start[kLongestCommand + 1] = static_cast<std::uint8_t>(next);
  return index;
}

constexpr LengthIndex kByLength = make_length_index();

constexpr bool lengths_in_bounds() {
  for (const auto& c : kNames)
    if (c.name.size() < kShortestCommand || c.name.size() > kLongestCommand) return false;
  return true;
}
static_assert(lengths_in_bounds());
static_assert(kByLength.start[kLongestCommand + 1] == kCommandCount);

// ---- arguments --------------------------------------------------------------------------

template <class T>
struct Req {
  std::string_view key;
  using type = T;
};
template <class T>
struct Opt {
  std::string_view key;
  using type = std::optional<T>;
};

template <class T>
Result<T> read_one(const Invocation& inv, std::string_view cmd, Req<T> spec) {
  auto value = payload_value(inv, cmd, spec.key);
  if (!value) return fail(value.error());
  if (!*value)
    return fail(
        invalid_args(cmd, spec.key, fmt::format("command {} missing required key {}", cmd, spec.key)));
  auto read = wire::read_arg<T>(***value);
  if (!read) return fail(invalid_args(cmd, spec.key, read.error().text()));
  return read;
}

template <class T>
Result<std::optional<T>> read_one(const Invocation& inv, std::string_view cmd, Opt<T> spec) {
  auto value = payload_value(inv, cmd, spec.key);
  if (!value) return fail(value.error());
  if (!*value || (**value)->is_null()) return std::optional<T>{};
  auto read = wire::read_arg<T>(***value);
  if (!read) return fail(invalid_args(cmd, spec.key, read.error().text()));
  return std::optional<T>(std::move(*read));
}

// Reads the arguments in order and stops at the first failure.
template <class... Specs>
Result<std::tuple<typename Specs::type...>> read_args(const Invocation& inv, std::string_view cmd,
                                                      Specs... specs) {
  std::optional<Error> failure;
  auto one = [&](auto spec) -> typename decltype(spec)::type {
    if (failure) return {};
    auto r = read_one(inv, cmd, spec);
    if (!r) {
      failure = std::move(r.error());
      return {};
    }
    return std::move(*r);
  };
  std::tuple<typename Specs::type...> values{one(specs)...};  // braced: evaluated left to right
  (void)one;                                                  // unused for commands without arguments
  if (failure) return fail(std::move(*failure));
  return values;
}

// ---- answers ----------------------------------------------------------------------------

// The audit row as the pages receive it.
struct AuditRowRecord {
  std::string event_type;
  std::string created_at;
  static constexpr std::string_view wire_name = "AuditRow";
  static constexpr auto fields() {
    return std::tuple{wire::required("event_type", &AuditRowRecord::event_type),
                      wire::required("created_at", &AuditRowRecord::created_at)};
  }
};

template <class T>
std::string answer_json(const T& value) {
  if constexpr (std::is_same_v<T, std::vector<audit::AuditRow>>) {
    std::vector<AuditRowRecord> rows;
    rows.reserve(value.size());
    for (const auto& r : value) rows.push_back({r.event_type, r.created_at});
    return wire::write_compact(rows);
  } else {
    return wire::write_compact(value);
  }
}

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<std::expected<T, Error>> : std::true_type {};

template <class T>
void answer(const shell::Resolver& resolver, T&& outcome) {
  using V = std::remove_cvref_t<T>;
  if constexpr (is_result<V>::value) {
    if (!outcome) return resolver.reject_text(outcome.error().text());
    if constexpr (std::is_void_v<typename V::value_type>)
      resolver.resolve("null");
    else
      resolver.resolve(answer_json(*outcome));
  } else {
    resolver.resolve(answer_json(outcome));
  }
}

void answer_null(const shell::Resolver& resolver) {
  resolver.resolve("null");
}

// ---- running a body ---------------------------------------------------------------------

template <class F, class... Specs>
void run_sync(Invocation& inv, std::string_view cmd, F&& body, Specs... specs) {
  auto args = read_args(inv, cmd, specs...);
  if (!args) return inv.resolver.reject_text(args.error().text());
  using R = decltype(std::apply(body, std::move(*args)));
  if constexpr (std::is_void_v<R>) {
    std::apply(body, std::move(*args));
    answer_null(inv.resolver);
  } else {
    answer(inv.resolver, std::apply(body, std::move(*args)));
  }
}

// The task of one asynchronous command: reads its arguments, awaits its body, answers. It is
// never cancelled; an escaping exception still answers the page.
template <class F, class... Specs>
asio::awaitable<void> async_task(Invocation inv, std::string cmd, F body, Specs... specs) {
  try {
    auto args = read_args(inv, cmd, specs...);
    if (!args) {
      inv.resolver.reject_text(args.error().text());
      co_return;
    }
    auto outcome = co_await std::apply(body, std::move(*args));
    answer(inv.resolver, std::move(outcome));
  } catch (const std::exception& e) {
    log::error("quillmarsh_agent_lib::commands", "invoke_handler: command failed",
               {{"cmd", cmd}, {"e", e.what()}});
    inv.resolver.reject_text(e.what());
  }
}

StatePtr require_state(AppHandle& app, Invocation& inv) {
  auto state = app.try_state<state::AppState>();
  if (!state)
    inv.resolver.reject_text(
        fmt::format("state not managed for field `state` on command `{}`. You must call `.manage()` before "
                    "using this command",
                    inv.cmd));
  return state;
}

template <class F, class... Specs>
void run_async(const StatePtr& state, Invocation& inv, F body, Specs... specs) {
  std::string cmd = inv.cmd;
  state->runtime->spawn(async_task(std::move(inv), std::move(cmd), std::move(body), specs...));
}

AppPtr handle_of(AppHandle& app) {
  return app.shared_from_this();
}

// ---- the commands -----------------------------------------------------------------------

using Handler = void (*)(AppHandle&, Invocation&);

#define QM_STATE_OR_RETURN(app, inv)     \
  auto st = require_state((app), (inv)); \
  if (!st) return

void h_api_base(AppHandle& app, Invocation& inv) {
  QM_STATE_OR_RETURN(app, inv);
  run_sync(inv, inv.cmd, [&] { return state::api_base(*st); });
}
void h_recent_audit(AppHandle& app, Invocation& inv) {
  QM_STATE_OR_RETURN(app, inv);
  run_sync(inv, inv.cmd, [&] { return audit::recent_audit(*st->audit); });
}
void h_export_audit_json(AppHandle& app, Invocation& inv) {
  QM_STATE_OR_RETURN(app, inv);
  run_sync(inv, inv.cmd, [&] { return audit::export_audit_json(*st->audit); });
}
void h_is_online(AppHandle& app, Invocation& inv) {
  QM_STATE_OR_RETURN(app, inv);
  run_sync(inv, inv.cmd, [&] { return presence::is_online(st); });
}
void h_sync_activity(AppHandle& app, Invocation& inv) {
  QM_STATE_OR_RETURN(app, inv);
  run_sync(
      inv, inv.cmd,
      [&](std::uint32_t today_active, std::uint32_t today_idle, std::optional<std::uint32_t> task_active,
          std::optional<std::uint32_t> task_idle) {
        presence::sync_activity(st, today_active, today_idle, task_active, task_idle);
      },
      Req<std::uint32_t>{"todayActive"}, Req<std::uint32_t>{"todayIdle"}, Opt<std::uint32_t>{"taskActive"},
      Opt<std::uint32_t>{"taskIdle"});
}
void h_session_activity(AppHandle& app, Invocation& inv) {
  QM_STATE_OR_RETURN(app, inv);
  run_sync(inv, inv.cmd, [&] { return presence::session_activity(st); });
}
void h_sync_online_silent(AppHandle& app, Invocation& inv) {
  QM_STATE_OR_RETURN(app, inv);
  run_sync(
      inv, inv.cmd, [&](bool online) { return presence::sync_online_silent(st, online); },
      Req<bool>{"online"});
}
void h_hide_window(AppHandle& app, Invocation& inv) {
  run_sync(
      inv, inv.cmd, [&](std::string label) { hide_window(app, label); }, Req<std::string>{"label"});
}
void h_toggle_widget(AppHandle& app, Invocation& inv) {
  run_sync(inv, inv.cmd, [&] { toggle_widget(app); });
}
void h_set_tray_detached(AppHandle& app, Invocation& inv) {
  run_sync(
      inv, inv.cmd, [&](bool detached) { set_tray_detached(app, detached); }, Req<bool>{"detached"});
}
void h_open_url(AppHandle& app, Invocation& inv) {
  run_sync(
      inv, inv.cmd, [&](std::string url) { return open_url(app, url); }, Req<std::string>{"url"});
}
void h_notify_update_ready(AppHandle& app, Invocation& inv) {
  run_sync(
      inv, inv.cmd, [&](std::string title, std::string body) { notify_update_ready(app, title, body); },
      Req<std::string>{"title"}, Req<std::string>{"body"});
}
void h_open_dashboard(AppHandle& app, Invocation& inv) {
  run_sync(
      inv, inv.cmd, [&](std::optional<std::string> path) { open_dashboard(app, path); },
      Opt<std::string>{"path"});
}
void h_set_tray_locale(AppHandle& app, Invocation& inv) {
  run_sync(
      inv, inv.cmd, [&](std::string locale) { return set_tray_locale(app, locale); },
      Req<std::string>{"locale"});
}
void h_is_tray_detached(AppHandle& app, Invocation& inv) {
  run_sync(inv, inv.cmd, [&] { return is_tray_detached(app); });
}

void h_sign_out(AppHandle& app, Invocation& inv) {
  QM_STATE_OR_RETURN(app, inv);
  run_async(st, inv, [app = handle_of(app), st] { return auth::sign_out(app, st); });
}
void h_is_signed_in(AppHandle& app, Invocation& inv) {
  QM_STATE_OR_RETURN(app, inv);
  run_async(st, inv, [st] { return auth::is_signed_in(st); });
}
void h_sign_in_with_password(AppHandle& app, Invocation& inv) {
  QM_STATE_OR_RETURN(app, inv);
  run_async(
      st, inv,
      [app = handle_of(app), st](wire::LoginArgs args) {
        return auth::sign_in_with_password(app, st, std::move(args));
      },
      Req<wire::LoginArgs>{"args"});
}
void h_sign_in_with_provider(AppHandle& app, Invocation& inv) {
  QM_STATE_OR_RETURN(app, inv);
  run_async(
      st, inv,
      [app = handle_of(app), st](std::string provider) {
        return oauth::sign_in_with_provider(app, st, std::move(provider));
      },
      Req<std::string>{"provider"});
}
void h_request_password_reset(AppHandle& app, Invocation& inv) {
  QM_STATE_OR_RETURN(app, inv);
  run_async(
      st, inv, [st](std::string email) { return auth::request_password_reset(st, std::move(email)); },
      Req<std::string>{"email"});
}
void h_set_online(AppHandle& app, Invocation& inv) {
  QM_STATE_OR_RETURN(app, inv);
  run_async(
      st, inv, [st](bool online) { return presence::set_online(st, online); }, Req<bool>{"online"});
}
void h_clear_task(AppHandle& app, Invocation& inv) {
  QM_STATE_OR_RETURN(app, inv);
  run_async(
      st, inv,
      [st](std::optional<std::string> stop_transition) {
        return presence::clear_task(st, std::move(stop_transition));
      },
      Opt<std::string>{"stopTransition"});
}
void h_set_locale(AppHandle& app, Invocation& inv) {
  QM_STATE_OR_RETURN(app, inv);
  run_async(
      st, inv, [st](std::string locale) { return presence::set_locale(st, std::move(locale)); },
      Req<std::string>{"locale"});
}
void h_select_task(AppHandle& app, Invocation& inv) {
  QM_STATE_OR_RETURN(app, inv);
  run_async(
      st, inv, [st](std::string id) { return presence::select_task(st, std::move(id)); },
      Req<std::string>{"externalTaskId"});
}
void h_resume_task(AppHandle& app, Invocation& inv) {
  QM_STATE_OR_RETURN(app, inv);
  run_async(
      st, inv, [st](bool keep) { return presence::resume_task(st, keep); }, Req<bool>{"keep"});
}
void h_unpause_task(AppHandle& app, Invocation& inv) {
  QM_STATE_OR_RETURN(app, inv);
  run_async(st, inv, [st] { return presence::unpause_task(st); });
}
void h_save_standup(AppHandle& app, Invocation& inv) {
  QM_STATE_OR_RETURN(app, inv);
  run_async(
      st, inv,
      [st](std::string yesterday, std::string today, std::string blockers) {
        return presence::save_standup(st, std::move(yesterday), std::move(today), std::move(blockers));
      },
      Req<std::string>{"yesterday"}, Req<std::string>{"today"}, Req<std::string>{"blockers"});
}
void h_fetch_standup(AppHandle& app, Invocation& inv) {
  QM_STATE_OR_RETURN(app, inv);
  run_async(st, inv, [st] { return presence::fetch_standup(st); });
}
void h_search_tasks(AppHandle& app, Invocation& inv) {
  QM_STATE_OR_RETURN(app, inv);
  run_async(
      st, inv, [st](std::string query) { return presence::search_tasks(st, std::move(query)); },
      Req<std::string>{"query"});
}
void h_list_suggested_tasks(AppHandle& app, Invocation& inv) {
  QM_STATE_OR_RETURN(app, inv);
  run_async(st, inv, [st] { return presence::list_suggested_tasks(st); });
}
void h_list_assigned_tasks(AppHandle& app, Invocation& inv) {
  QM_STATE_OR_RETURN(app, inv);
  run_async(st, inv, [st] { return presence::list_assigned_tasks(st); });
}
void h_current_status(AppHandle& app, Invocation& inv) {
  QM_STATE_OR_RETURN(app, inv);
  run_async(st, inv, [st] { return presence::current_status(st); });
}
void h_fetch_bootstrap(AppHandle& app, Invocation& inv) {
  QM_STATE_OR_RETURN(app, inv);
  run_async(st, inv, [st] { return presence::fetch_bootstrap(st); });
}
void h_set_manual_status(AppHandle& app, Invocation& inv) {
  QM_STATE_OR_RETURN(app, inv);
  run_async(
      st, inv,
      [st](std::optional<std::string> status, std::optional<std::string> away_reason) {
        return presence::set_manual_status(st, std::move(status), std::move(away_reason));
      },
      Opt<std::string>{"status"}, Opt<std::string>{"awayReason"});
}
void h_force_presence_beat(AppHandle& app, Invocation& inv) {
  QM_STATE_OR_RETURN(app, inv);
  run_async(st, inv, [st] { return presence::force_presence_beat(st); });
}
void h_get_realtime_bootstrap(AppHandle& app, Invocation& inv) {
  QM_STATE_OR_RETURN(app, inv);
  run_async(st, inv, [st] { return presence::get_realtime_bootstrap(st); });
}
void h_fetch_transition_config(AppHandle& app, Invocation& inv) {
  QM_STATE_OR_RETURN(app, inv);
  run_async(st, inv, [st] { return presence::fetch_transition_config(st); });
}
void h_import_and_select_task(AppHandle& app, Invocation& inv) {
  QM_STATE_OR_RETURN(app, inv);
  run_async(
      st, inv,
      [st](wire::TaskSearchResult result, bool assign) {
        return presence::import_and_select_task(st, std::move(result), assign);
      },
      Req<wire::TaskSearchResult>{"result"}, Req<bool>{"assign"});
}
void h_create_and_select_manual_task(AppHandle& app, Invocation& inv) {
  QM_STATE_OR_RETURN(app, inv);
  run_async(
      st, inv,
      [st](std::string title) { return presence::create_and_select_manual_task(st, std::move(title)); },
      Req<std::string>{"title"});
}

#undef QM_STATE_OR_RETURN

// In the order of kNames.
constexpr std::array<Handler, kCommandCount> kHandlers{
    h_api_base,
    h_recent_audit,
    h_export_audit_json,
    h_is_online,
    h_sync_activity,
    h_session_activity,
    h_sync_online_silent,
    h_hide_window,
    h_toggle_widget,
    h_set_tray_detached,
    h_open_url,
    h_notify_update_ready,
    h_open_dashboard,
    h_set_tray_locale,
    h_is_tray_detached,
    h_sign_out,
    h_is_signed_in,
    h_sign_in_with_password,
    h_sign_in_with_provider,
    h_request_password_reset,
    h_set_online,
    h_clear_task,
    h_set_locale,
    h_select_task,
    h_resume_task,
    h_unpause_task,
    h_save_standup,
    h_fetch_standup,
    h_search_tasks,
    h_list_suggested_tasks,
    h_list_assigned_tasks,
    h_current_status,
    h_fetch_bootstrap,
    h_set_manual_status,
    h_force_presence_beat,
    h_get_realtime_bootstrap,
    h_fetch_transition_config,
    h_import_and_select_task,
    h_create_and_select_manual_task,
};

}  // namespace

const std::array<CommandName, kCommandCount>& command_names() {
  return kNames;
}

std::optional<std::size_t> find_command(std::string_view name) {
  const std::size_t len = name.size();
  if (len < kShortestCommand || len > kLongestCommand) return std::nullopt;
  for (std::size_t k = kByLength.start[len]; k < kByLength.start[len + 1]; ++k)
    if (kNames[kByLength.order[k]].name == name) return kByLength.order[k];
  return std::nullopt;
}

Error invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

Result<std::optional<const nlohmann::json*>> payload_value(const shell::Invocation& invocation,
                                                           std::string_view command, std::string_view key) {
  const auto* json = std::get_if<nlohmann::json>(&invocation.payload);
  if (!json)
    return fail(invalid_args(
        command, key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command,
                    key)));
  if (!json->is_object()) return std::optional<const nlohmann::json*>{};
  auto it = json->find(key);
  if (it == json->end()) return std::optional<const nlohmann::json*>{};
  return std::optional<const nlohmann::json*>(&*it);
}

bool invoke_handler(shell::AppHandle& app, shell::Invocation& invocation) {
  auto index = find_command(invocation.cmd);
  if (!index) return false;
  kHandlers[*index](app, invocation);
  return true;
}

}  // namespace qm::app
