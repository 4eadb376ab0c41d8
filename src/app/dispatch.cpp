#include "app/dispatch.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <iterator>
#include <tuple>
#include <type_traits>
#include <utility>

#include "app/app.h"
#include "app/commands.h"
#include "app/tray_texts.h"
#include "audit/audit_log.h"
#include "auth/session.h"
#include "auth/store/refresh_token_store.h"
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

// ---- arguments --------------------------------------------------------------------------

template <class T>
struct Req {
  std::string_view key;
  using type = T;
  static constexpr bool required = true;
};
template <class T>
struct Opt {
  std::string_view key;
  using type = std::optional<T>;
  static constexpr bool required = false;
};

// The keys a command's argument specs read, for its row of the table.
template <const auto& Specs>
constexpr auto kArgKeys = std::apply(
    [](auto... spec) {
      return std::array<ArgKey, sizeof...(spec)>{ArgKey{spec.key, decltype(spec)::required}...};
    },
    Specs);

template <class T>
Result<T> read_one(const Invocation& inv, std::string_view cmd, Req<T> spec) {
  TRY_LET(value, payload_value(inv, cmd, spec.key));
  if (!value)
    return fail(
        invalid_args(cmd, spec.key, fmt::format("command {} missing required key {}", cmd, spec.key)));
  auto read = wire::read_arg<T>(**value);
  if (!read) return fail(invalid_args(cmd, spec.key, read.error().text()));
  return read;
}

template <class T>
Result<std::optional<T>> read_one(const Invocation& inv, std::string_view cmd, Opt<T> spec) {
  TRY_LET(value, payload_value(inv, cmd, spec.key));
  if (!value || (*value)->is_null()) return std::optional<T>{};
  auto read = wire::read_arg<T>(**value);
  if (!read) return fail(invalid_args(cmd, spec.key, read.error().text()));
  return std::optional<T>(std::move(*read));
}

// Reads the arguments in order and stops at the first failure.
template <class... Specs>
Result<std::tuple<typename Specs::type...>> read_args(const Invocation& inv, std::string_view cmd,
                                                      std::tuple<Specs...> specs) {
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
  // Braced: evaluated left to right.
  auto values = std::apply([&](auto... s) { return std::tuple<typename Specs::type...>{one(s)...}; }, specs);
  (void)one;  // unused for commands without arguments
  if (failure) return fail(std::move(*failure));
  return values;
}

// ---- answers ----------------------------------------------------------------------------

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};

template <class T>
void answer(const shell::Resolver& resolver, T&& outcome) {
  using V = std::remove_cvref_t<T>;
  if constexpr (is_result<V>::value) {
    if (!outcome) return resolver.reject_text(outcome.error().text());
    if constexpr (std::is_void_v<typename V::value_type>)
      resolver.resolve("null");
    else
      resolver.resolve(wire::write_compact(*outcome));
  } else {
    resolver.resolve(wire::write_compact(outcome));
  }
}

void answer_null(const shell::Resolver& resolver) {
  resolver.resolve("null");
}

// ---- running a body ---------------------------------------------------------------------

template <class F, class... Specs>
void run_sync(Invocation& inv, std::string_view cmd, F&& body, std::tuple<Specs...> specs = {}) {
  auto args = read_args(inv, cmd, specs);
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
asio::awaitable<void> async_task(Invocation inv, std::string cmd, F body, std::tuple<Specs...> specs) {
  try {
    auto args = read_args(inv, cmd, specs);
    if (!args) {
      inv.resolver.reject_text(args.error().text());
      co_return;
    }
    auto outcome = co_await std::apply(body, std::move(*args));
    answer(inv.resolver, std::move(outcome));
  } catch (const std::exception& e) {
    log::error(log::kCommands, "invoke_handler: command failed", {{"cmd", cmd}, {"e", e.what()}});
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

// The preamble of every command that needs the shared state: without it the page receives the
// shell's own text and the body never runs.
template <void (*Body)(AppHandle&, const StatePtr&, Invocation&)>
void with_state(AppHandle& app, Invocation& inv) {
  if (auto st = require_state(app, inv)) Body(app, st, inv);
}

template <class F, class... Specs>
void run_async(const StatePtr& state, Invocation& inv, F body, std::tuple<Specs...> specs = {}) {
  std::string cmd = inv.cmd;
  state->runtime->spawn(async_task(std::move(inv), std::move(cmd), std::move(body), specs));
}

AppPtr handle_of(AppHandle& app) {
  return app.shared_from_this();
}

// ---- the commands -----------------------------------------------------------------------

// Each body reads its arguments and answers; those given the state are wrapped in with_state.

void h_api_base(AppHandle&, const StatePtr& st, Invocation& inv) {
  run_sync(inv, inv.cmd, [&] { return state::api_base(*st); });
}
void h_recent_audit(AppHandle&, const StatePtr& st, Invocation& inv) {
  run_sync(inv, inv.cmd, [&] { return audit::recent_audit(*st->audit); });
}
void h_export_audit_json(AppHandle&, const StatePtr& st, Invocation& inv) {
  run_sync(inv, inv.cmd, [&] { return audit::export_audit_json(*st->audit); });
}
void h_is_online(AppHandle&, const StatePtr& st, Invocation& inv) {
  run_sync(inv, inv.cmd, [&] { return presence::is_online(st); });
}
constexpr std::tuple kSyncActivityArgs{Req<std::uint32_t>{"todayActive"}, Req<std::uint32_t>{"todayIdle"},
                                       Opt<std::uint32_t>{"taskActive"}, Opt<std::uint32_t>{"taskIdle"}};
void h_sync_activity(AppHandle&, const StatePtr& st, Invocation& inv) {
  run_sync(
      inv, inv.cmd,
      [&](std::uint32_t today_active, std::uint32_t today_idle, std::optional<std::uint32_t> task_active,
          std::optional<std::uint32_t> task_idle) {
        presence::sync_activity(st, today_active, today_idle, task_active, task_idle);
      },
      kSyncActivityArgs);
}
void h_session_activity(AppHandle&, const StatePtr& st, Invocation& inv) {
  run_sync(inv, inv.cmd, [&] { return presence::session_activity(st); });
}
constexpr std::tuple kSyncOnlineSilentArgs{Req<bool>{"online"}};
void h_sync_online_silent(AppHandle&, const StatePtr& st, Invocation& inv) {
  run_sync(
      inv, inv.cmd, [&](bool online) { return presence::sync_online_silent(st, online); },
      kSyncOnlineSilentArgs);
}
constexpr std::tuple kHideWindowArgs{Req<std::string>{"label"}};
void h_hide_window(AppHandle& app, Invocation& inv) {
  run_sync(
      inv, inv.cmd, [&](std::string label) { hide_window(app, label); }, kHideWindowArgs);
}
void h_toggle_widget(AppHandle& app, Invocation& inv) {
  run_sync(inv, inv.cmd, [&] { toggle_widget(app); });
}
constexpr std::tuple kSetTrayDetachedArgs{Req<bool>{"detached"}};
void h_set_tray_detached(AppHandle& app, Invocation& inv) {
  run_sync(
      inv, inv.cmd, [&](bool detached) { set_tray_detached(app, detached); }, kSetTrayDetachedArgs);
}
constexpr std::tuple kOpenUrlArgs{Req<std::string>{"url"}};
void h_open_url(AppHandle& app, Invocation& inv) {
  run_sync(
      inv, inv.cmd, [&](std::string url) { return open_url(app, url); }, kOpenUrlArgs);
}
constexpr std::tuple kNotifyUpdateReadyArgs{Req<std::string>{"title"}, Req<std::string>{"body"}};
void h_notify_update_ready(AppHandle& app, Invocation& inv) {
  run_sync(
      inv, inv.cmd, [&](std::string title, std::string body) { notify_update_ready(app, title, body); },
      kNotifyUpdateReadyArgs);
}
constexpr std::tuple kOpenDashboardArgs{Opt<std::string>{"path"}};
void h_open_dashboard(AppHandle& app, Invocation& inv) {
  run_sync(
      inv, inv.cmd, [&](std::optional<std::string> path) { open_dashboard(app, path); }, kOpenDashboardArgs);
}
// A locale outside the pages' own is refused before it is stored or sent; the text names
// neither it nor its size, which may be anything a page sent.
Result<void> known_locale(std::string_view cmd, std::string_view locale) {
  if (is_known_locale(locale)) return {};
  return fail(invalid_args(cmd, "locale", "not a locale the agent knows (en, pt-BR)"));
}

constexpr std::tuple kSetTrayLocaleArgs{Req<std::string>{"locale"}};
void h_set_tray_locale(AppHandle& app, Invocation& inv) {
  run_sync(
      inv, inv.cmd,
      [&](std::string locale) -> Result<void> {
        if (auto known = known_locale(inv.cmd, locale); !known) return known;
        return set_tray_locale(app, locale);
      },
      kSetTrayLocaleArgs);
}
void h_is_tray_detached(AppHandle& app, Invocation& inv) {
  run_sync(inv, inv.cmd, [&] { return is_tray_detached(app); });
}

void h_sign_out(AppHandle&, const StatePtr& st, Invocation& inv) {
  run_async(st, inv, [st] { return auth::sign_out(st); });
}
constexpr std::tuple kIsSignedInArgs{Opt<bool>{"unlock"}};
void h_is_signed_in(AppHandle&, const StatePtr& st, Invocation& inv) {
  run_async(
      st, inv,
      [st](std::optional<bool> unlock) {
        // The member chose to try again: a keyring prompt they dismissed may show once more.
        if (unlock.value_or(false)) auth::allow_unlock_prompt();
        return auth::is_signed_in(st);
      },
      kIsSignedInArgs);
}
constexpr std::tuple kSignInWithPasswordArgs{Req<wire::LoginArgs>{"args"}};
void h_sign_in_with_password(AppHandle&, const StatePtr& st, Invocation& inv) {
  run_async(
      st, inv, [st](wire::LoginArgs args) { return auth::sign_in_with_password(st, std::move(args)); },
      kSignInWithPasswordArgs);
}
constexpr std::tuple kSignInWithProviderArgs{Req<std::string>{"provider"}};
void h_sign_in_with_provider(AppHandle& app, const StatePtr& st, Invocation& inv) {
  run_async(
      st, inv,
      [app = handle_of(app), st](std::string provider) {
        return oauth::sign_in_with_provider(app, st, std::move(provider));
      },
      kSignInWithProviderArgs);
}
constexpr std::tuple kRequestPasswordResetArgs{Req<std::string>{"email"}};
void h_request_password_reset(AppHandle&, const StatePtr& st, Invocation& inv) {
  run_async(
      st, inv, [st](std::string email) { return auth::request_password_reset(st, std::move(email)); },
      kRequestPasswordResetArgs);
}
constexpr std::tuple kSetOnlineArgs{Req<bool>{"online"}};
void h_set_online(AppHandle&, const StatePtr& st, Invocation& inv) {
  run_async(
      st, inv, [st](bool online) { return presence::set_online(st, online); }, kSetOnlineArgs);
}
constexpr std::tuple kClearTaskArgs{Opt<std::string>{"stopTransition"}};
void h_clear_task(AppHandle&, const StatePtr& st, Invocation& inv) {
  run_async(
      st, inv,
      [st](std::optional<std::string> stop_transition) {
        return presence::clear_task(st, std::move(stop_transition));
      },
      kClearTaskArgs);
}
constexpr std::tuple kSetLocaleArgs{Req<std::string>{"locale"}};
void h_set_locale(AppHandle&, const StatePtr& st, Invocation& inv) {
  run_async(
      st, inv,
      [st](std::string locale) -> asio::awaitable<Result<void>> {
        if (auto known = known_locale("set_locale", locale); !known) co_return known;
        co_return co_await presence::set_locale(st, std::move(locale));
      },
      kSetLocaleArgs);
}
constexpr std::tuple kSelectTaskArgs{Req<std::string>{"externalTaskId"}};
void h_select_task(AppHandle&, const StatePtr& st, Invocation& inv) {
  run_async(
      st, inv, [st](std::string id) { return presence::select_task(st, std::move(id)); }, kSelectTaskArgs);
}
constexpr std::tuple kResumeTaskArgs{Req<bool>{"keep"}};
void h_resume_task(AppHandle&, const StatePtr& st, Invocation& inv) {
  run_async(
      st, inv, [st](bool keep) { return presence::resume_task(st, keep); }, kResumeTaskArgs);
}
void h_unpause_task(AppHandle&, const StatePtr& st, Invocation& inv) {
  run_async(st, inv, [st] { return presence::unpause_task(st); });
}
constexpr std::tuple kSaveStandupArgs{Req<std::string>{"yesterday"}, Req<std::string>{"today"},
                                      Req<std::string>{"blockers"}};
void h_save_standup(AppHandle&, const StatePtr& st, Invocation& inv) {
  run_async(
      st, inv,
      [st](std::string yesterday, std::string today, std::string blockers) {
        return presence::save_standup(st, std::move(yesterday), std::move(today), std::move(blockers));
      },
      kSaveStandupArgs);
}
void h_fetch_standup(AppHandle&, const StatePtr& st, Invocation& inv) {
  run_async(st, inv, [st] { return presence::fetch_standup(st); });
}
constexpr std::tuple kSearchTasksArgs{Req<std::string>{"query"}};
void h_search_tasks(AppHandle&, const StatePtr& st, Invocation& inv) {
  run_async(
      st, inv, [st](std::string query) { return presence::search_tasks(st, std::move(query)); },
      kSearchTasksArgs);
}
void h_list_suggested_tasks(AppHandle&, const StatePtr& st, Invocation& inv) {
  run_async(st, inv, [st] { return presence::list_suggested_tasks(st); });
}
void h_list_assigned_tasks(AppHandle&, const StatePtr& st, Invocation& inv) {
  run_async(st, inv, [st] { return presence::list_assigned_tasks(st); });
}
void h_current_status(AppHandle&, const StatePtr& st, Invocation& inv) {
  run_async(st, inv, [st] { return presence::current_status(st); });
}
void h_fetch_bootstrap(AppHandle&, const StatePtr& st, Invocation& inv) {
  run_async(st, inv, [st] { return presence::fetch_bootstrap(st); });
}
constexpr std::tuple kSetManualStatusArgs{Opt<std::string>{"status"}, Opt<std::string>{"awayReason"}};
void h_set_manual_status(AppHandle&, const StatePtr& st, Invocation& inv) {
  run_async(
      st, inv,
      [st](std::optional<std::string> status, std::optional<std::string> away_reason) {
        return presence::set_manual_status(st, std::move(status), std::move(away_reason));
      },
      kSetManualStatusArgs);
}
void h_force_presence_beat(AppHandle&, const StatePtr& st, Invocation& inv) {
  run_async(st, inv, [st] { return presence::force_presence_beat(st); });
}
void h_get_realtime_bootstrap(AppHandle&, const StatePtr& st, Invocation& inv) {
  run_async(st, inv, [st] { return presence::get_realtime_bootstrap(st); });
}
void h_fetch_transition_config(AppHandle&, const StatePtr& st, Invocation& inv) {
  run_async(st, inv, [st] { return presence::fetch_transition_config(st); });
}
constexpr std::tuple kImportAndSelectTaskArgs{Req<wire::TaskSearchResult>{"result"}, Req<bool>{"assign"}};
void h_import_and_select_task(AppHandle&, const StatePtr& st, Invocation& inv) {
  run_async(
      st, inv,
      [st](wire::TaskSearchResult result, bool assign) {
        return presence::import_and_select_task(st, std::move(result), assign);
      },
      kImportAndSelectTaskArgs);
}
constexpr std::tuple kCreateAndSelectManualTaskArgs{Req<std::string>{"title"}};
void h_create_and_select_manual_task(AppHandle&, const StatePtr& st, Invocation& inv) {
  run_async(
      st, inv,
      [st](std::string title) { return presence::create_and_select_manual_task(st, std::move(title)); },
      kCreateAndSelectManualTaskArgs);
}

// Grouped for the reader: the commands answered before the call returns first, then those whose
// body runs on the state's runtime. Nothing depends on the order.
constexpr Command kCommands[] = {
    {"api_base", with_state<h_api_base>},
    {"recent_audit", with_state<h_recent_audit>},
    {"export_audit_json", with_state<h_export_audit_json>},
    {"is_online", with_state<h_is_online>},
    {"sync_activity", with_state<h_sync_activity>, kArgKeys<kSyncActivityArgs>},
    {"session_activity", with_state<h_session_activity>},
    {"sync_online_silent", with_state<h_sync_online_silent>, kArgKeys<kSyncOnlineSilentArgs>},
    {"hide_window", h_hide_window, kArgKeys<kHideWindowArgs>},
    {"toggle_widget", h_toggle_widget},
    {"set_tray_detached", h_set_tray_detached, kArgKeys<kSetTrayDetachedArgs>},
    {"open_url", h_open_url, kArgKeys<kOpenUrlArgs>},
    {"notify_update_ready", h_notify_update_ready, kArgKeys<kNotifyUpdateReadyArgs>},
    {"open_dashboard", h_open_dashboard, kArgKeys<kOpenDashboardArgs>},
    {"set_tray_locale", h_set_tray_locale, kArgKeys<kSetTrayLocaleArgs>},
    {"is_tray_detached", h_is_tray_detached},
    {"sign_out", with_state<h_sign_out>},
    {"is_signed_in", with_state<h_is_signed_in>, kArgKeys<kIsSignedInArgs>},
    {"sign_in_with_password", with_state<h_sign_in_with_password>, kArgKeys<kSignInWithPasswordArgs>},
    {"sign_in_with_provider", with_state<h_sign_in_with_provider>, kArgKeys<kSignInWithProviderArgs>},
    {"request_password_reset", with_state<h_request_password_reset>, kArgKeys<kRequestPasswordResetArgs>},
    {"set_online", with_state<h_set_online>, kArgKeys<kSetOnlineArgs>},
    {"clear_task", with_state<h_clear_task>, kArgKeys<kClearTaskArgs>},
    {"set_locale", with_state<h_set_locale>, kArgKeys<kSetLocaleArgs>},
    {"select_task", with_state<h_select_task>, kArgKeys<kSelectTaskArgs>},
    {"resume_task", with_state<h_resume_task>, kArgKeys<kResumeTaskArgs>},
    {"unpause_task", with_state<h_unpause_task>},
    {"save_standup", with_state<h_save_standup>, kArgKeys<kSaveStandupArgs>},
    {"fetch_standup", with_state<h_fetch_standup>},
    {"search_tasks", with_state<h_search_tasks>, kArgKeys<kSearchTasksArgs>},
    {"list_suggested_tasks", with_state<h_list_suggested_tasks>},
    {"list_assigned_tasks", with_state<h_list_assigned_tasks>},
    {"current_status", with_state<h_current_status>},
    {"fetch_bootstrap", with_state<h_fetch_bootstrap>},
    {"set_manual_status", with_state<h_set_manual_status>, kArgKeys<kSetManualStatusArgs>},
    {"force_presence_beat", with_state<h_force_presence_beat>},
    {"get_realtime_bootstrap", with_state<h_get_realtime_bootstrap>},
    {"fetch_transition_config", with_state<h_fetch_transition_config>},
    {"import_and_select_task", with_state<h_import_and_select_task>, kArgKeys<kImportAndSelectTaskArgs>},
    {"create_and_select_manual_task", with_state<h_create_and_select_manual_task>,
     kArgKeys<kCreateAndSelectManualTaskArgs>},
};

}  // namespace

std::span<const Command> commands() {
  return kCommands;
}

const Command* find_command(std::string_view name) {
  const auto it = std::ranges::find(kCommands, name, &Command::name);
  return it == std::end(kCommands) ? nullptr : it;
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
  const Command* command = find_command(invocation.cmd);
  if (!command) return false;
  command->handler(app, invocation);
  return true;
}

}  // namespace qm::app
