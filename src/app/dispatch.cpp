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
#include "app/page_types.h"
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
Result<T> read_one(const Invocation& inv, std::string_view cmd, std::string_view key) {
  TRY_LET(value, payload_value(inv, cmd, key));
  if constexpr (wire::is_optional<T>::value) {
    if (!value || (*value)->is_null()) return T{};
    auto read = wire::read_arg<typename T::value_type>(**value);
    if (!read) return fail(invalid_args(cmd, key, read.error().text()));
    return T(std::move(*read));
  } else {
    if (!value)
      return fail(invalid_args(cmd, key, fmt::format("command {} missing required key {}", cmd, key)));
    auto read = wire::read_arg<T>(**value);
    if (!read) return fail(invalid_args(cmd, key, read.error().text()));
    return read;
  }
}

// Reads the arguments in order and stops at the first failure.
template <class... Ts, std::size_t... I>
Result<std::tuple<Ts...>> read_args(const Invocation& inv, const Command& row, std::index_sequence<I...>) {
  std::optional<Error> failure;
  auto one = [&]<class T>(std::type_identity<T>, std::string_view key) -> T {
    if (failure) return {};
    auto r = read_one<T>(inv, row.name, key);
    if (!r) {
      failure = std::move(r.error());
      return {};
    }
    return std::move(*r);
  };
  // Braced: evaluated left to right.
  std::tuple<Ts...> values{one(std::type_identity<Ts>{}, row.keys[I].key)...};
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

// The value an answer carries: a result's value, void as null.
template <class T>
struct answered {
  using type = T;
};
template <class T>
struct answered<Result<T>> {
  using type = T;
};
template <class T>
struct answered<asio::awaitable<T>> {
  using type = typename answered<T>::type;
};

template <class T>
struct is_awaitable : std::false_type {};
template <class T>
struct is_awaitable<asio::awaitable<T>> : std::true_type {};

// ---- a body's signature -----------------------------------------------------------------

// A body's leading parameters are its context: the app (`AppHandle&`, or `AppPtr` to keep it in
// an asynchronous body) and the shared state (`StatePtr`, which the command then requires). The
// rest are its arguments, read under the row's keys; a std::optional one may be left out.
template <class P>
constexpr bool is_context =
    std::is_same_v<P, AppHandle&> || std::is_same_v<std::remove_cvref_t<P>, StatePtr> ||
    std::is_same_v<std::remove_cvref_t<P>, AppPtr>;

template <class... P>
constexpr std::size_t context_count() {
  std::size_t n = 0;
  bool leading = true;
  ((leading = leading && is_context<P>, n += leading ? 1 : 0), ...);
  return n;
}

// The parameters from Skip on, as the values they are read into.
template <std::size_t Skip, class... P, std::size_t... I>
auto drop_front(std::index_sequence<I...>)
    -> std::tuple<std::remove_cvref_t<std::tuple_element_t<Skip + I, std::tuple<P...>>>...>;
// The first parameters as written.
template <class... P, std::size_t... I>
auto take_front(std::index_sequence<I...>) -> std::tuple<std::tuple_element_t<I, std::tuple<P...>>...>;

template <class Sig>
struct signature;
template <class B, class R, class... P>
struct signature<R (B::*)(P...) const> {
  static constexpr std::size_t contexts = context_count<P...>();
  using context = decltype(take_front<P...>(std::make_index_sequence<contexts>{}));
  using args = decltype(drop_front<contexts, P...>(std::make_index_sequence<sizeof...(P) - contexts>{}));
  using result = R;
  static constexpr bool needs_state = (std::is_same_v<std::remove_cvref_t<P>, StatePtr> || ...);
  static constexpr bool is_async = is_awaitable<R>::value;
};

template <class Body>
using signature_of = signature<decltype(&Body::operator())>;

template <class T>
struct args_of;
template <class... Ts>
struct args_of<std::tuple<Ts...>> {
  static auto read(const Invocation& inv, const Command& row) {
    return read_args<Ts...>(inv, row, std::index_sequence_for<Ts...>{});
  }
  static std::vector<std::string> types(PageTypes& types) { return {types.of<Ts>(Reader::core)...}; }
  static constexpr std::array<bool, sizeof...(Ts)> required{!wire::is_optional<Ts>::value...};
};

StatePtr require_state(AppHandle& app, Invocation& inv) {
  auto state = app.try_state<state::AppState>();
  if (!state)
    inv.resolver.reject_text(
        fmt::format("state not managed for field `state` on command `{}`. You must call `.manage()` before "
                    "using this command",
                    inv.cmd));
  return state;
}

// The value of one context parameter.
template <class P>
decltype(auto) context_value(AppHandle& app, const StatePtr& state) {
  if constexpr (std::is_same_v<P, AppHandle&>)
    return (app);
  else if constexpr (std::is_same_v<std::remove_cvref_t<P>, StatePtr>)
    return state;
  else
    return AppPtr(app.shared_from_this());
}

template <class... P>
auto context_values(std::type_identity<std::tuple<P...>>, AppHandle& app, const StatePtr& state) {
  return std::tuple<std::conditional_t<std::is_same_v<P, AppHandle&>, AppHandle&, std::remove_cvref_t<P>>...>{
      context_value<P>(app, state)...};
}

// ---- running a body ---------------------------------------------------------------------

// The task of one asynchronous command: reads its arguments, awaits its body, answers. It is
// never cancelled; an escaping exception still answers the page.
template <class Body, class Context>
asio::awaitable<void> async_task(const Command& row, Invocation inv, Context context) {
  using Sig = signature_of<Body>;
  try {
    auto args = args_of<typename Sig::args>::read(inv, row);
    if (!args) {
      inv.resolver.reject_text(args.error().text());
      co_return;
    }
    auto outcome = co_await std::apply(Body{}, std::tuple_cat(context, std::move(*args)));
    answer(inv.resolver, std::move(outcome));
  } catch (const std::exception& e) {
    log::error(log::kCommands, "invoke_handler: command failed", {{"cmd", inv.cmd}, {"e", e.what()}});
    inv.resolver.reject_text(e.what());
  }
}

template <class Body>
void handle(const Command& row, AppHandle& app, Invocation& inv) {
  using Sig = signature_of<Body>;
  StatePtr state;
  if constexpr (Sig::needs_state) {
    state = require_state(app, inv);
    if (!state) return;
  }
  auto context = context_values(std::type_identity<typename Sig::context>{}, app, state);
  if constexpr (Sig::is_async) {
    static_assert(Sig::needs_state, "an asynchronous body runs on the state's runtime");
    static_assert(!std::is_same_v<std::tuple_element_t<0, typename Sig::context>, AppHandle&>,
                  "an asynchronous body keeps the app as AppPtr");
    state->runtime->spawn(async_task<Body>(row, std::move(inv), std::move(context)));
  } else {
    auto args = args_of<typename Sig::args>::read(inv, row);
    if (!args) return inv.resolver.reject_text(args.error().text());
    auto call = std::tuple_cat(std::move(context), std::move(*args));
    if constexpr (std::is_void_v<typename Sig::result>) {
      std::apply(Body{}, std::move(call));
      inv.resolver.resolve("null");
    } else {
      answer(inv.resolver, std::apply(Body{}, std::move(call)));
    }
  }
}

template <class Body>
std::string answer_type(PageTypes& types) {
  return types.of<typename answered<typename signature_of<Body>::result>::type>(Reader::page);
}

// One row of the table: the name, the keys of the body's arguments in order, the body. The
// body is a lambda without captures; what it needs comes as its context parameters.
template <class Body, std::size_t N = 0>
constexpr Command bind(std::string_view name, const std::string_view (&keys)[N], Body) {
  using Args = args_of<typename signature_of<Body>::args>;
  static_assert(N == Args::required.size(), "one key for each argument of the body");
  static_assert(N <= kMaxCommandArgs);
  Command row{.name = name, .handler = &handle<Body>, .arity = N};
  for (std::size_t i = 0; i < N; ++i) row.keys[i] = {keys[i], Args::required[i]};
  row.arg_types = &Args::types;
  row.result_type = &answer_type<Body>;
  return row;
}
template <class Body>
constexpr Command bind(std::string_view name, Body) {
  using Args = args_of<typename signature_of<Body>::args>;
  static_assert(Args::required.empty(), "a body with arguments names their keys");
  Command row{.name = name, .handler = &handle<Body>};
  row.arg_types = &Args::types;
  row.result_type = &answer_type<Body>;
  return row;
}

// A locale outside the pages' own is refused before it is stored or sent; the text names
// neither it nor its size, which may be anything a page sent.
Result<void> known_locale(std::string_view cmd, std::string_view locale) {
  if (is_known_locale(locale)) return {};
  return fail(invalid_args(cmd, "locale", "not a locale the agent knows (en, pt-BR)"));
}

using u32 = std::uint32_t;
template <class T>
using opt = std::optional<T>;

// Grouped for the reader: the commands answered before the call returns first, then those whose
// body returns an awaitable and runs on the state's runtime. Nothing depends on the order.
constexpr Command kCommands[] = {
    bind("api_base", [](StatePtr st) { return state::api_base(*st); }),
    bind("recent_audit", [](StatePtr st) { return audit::recent_audit(*st->audit); }),
    bind("export_audit_json", [](StatePtr st) { return audit::export_audit_json(*st->audit); }),
    bind("is_online", [](StatePtr st) { return presence::is_online(st); }),
    bind("sync_activity", {"todayActive", "todayIdle", "taskActive", "taskIdle"},
         [](StatePtr st, u32 today_active, u32 today_idle, opt<u32> task_active, opt<u32> task_idle) {
           presence::sync_activity(st, today_active, today_idle, task_active, task_idle);
         }),
    bind("session_activity", [](StatePtr st) { return presence::session_activity(st); }),
    bind("sync_online_silent", {"online"},
         [](StatePtr st, bool online) { return presence::sync_online_silent(st, online); }),
    bind("hide_window", {"label"}, [](AppHandle& app, std::string label) { hide_window(app, label); }),
    bind("toggle_widget", [](AppHandle& app) { toggle_widget(app); }),
    bind("set_tray_detached", {"detached"},
         [](AppHandle& app, bool detached) { set_tray_detached(app, detached); }),
    bind("open_url", {"url"}, [](AppHandle& app, std::string url) { return open_url(app, url); }),
    bind("notify_update_ready", {"title", "body"},
         [](AppHandle& app, std::string title, std::string body) { notify_update_ready(app, title, body); }),
    bind("open_dashboard", {"path"},
         [](AppHandle& app, opt<std::string> path) { open_dashboard(app, path); }),
    bind("set_tray_locale", {"locale"},
         [](AppHandle& app, std::string locale) -> Result<void> {
           TRY(known_locale("set_tray_locale", locale));
           return set_tray_locale(app, locale);
         }),
    bind("is_tray_detached", [](AppHandle& app) { return is_tray_detached(app); }),

    bind("sign_out", [](StatePtr st) { return auth::sign_out(st); }),
    bind("is_signed_in", {"unlock"},
         [](StatePtr st, opt<bool> unlock) {
           // The member chose to try again: a keyring prompt they dismissed may show once more.
           if (unlock.value_or(false)) auth::allow_unlock_prompt();
           return auth::is_signed_in(st);
         }),
    bind("sign_in_with_password", {"args"},
         [](StatePtr st, wire::LoginArgs args) { return auth::sign_in_with_password(st, std::move(args)); }),
    bind("sign_in_with_provider", {"provider"},
         [](AppPtr app, StatePtr st, std::string provider) {
           return oauth::sign_in_with_provider(app, st, std::move(provider));
         }),
    bind("request_password_reset", {"email"},
         [](StatePtr st, std::string email) { return auth::request_password_reset(st, std::move(email)); }),
    bind("set_online", {"online"}, [](StatePtr st, bool online) { return presence::set_online(st, online); }),
    bind("clear_task", {"stopTransition"},
         [](StatePtr st, opt<std::string> stop_transition) {
           return presence::clear_task(st, std::move(stop_transition));
         }),
    bind("set_locale", {"locale"},
         [](StatePtr st, std::string locale) -> asio::awaitable<Result<void>> {
           if (auto known = known_locale("set_locale", locale); !known) co_return known;
           co_return co_await presence::set_locale(st, std::move(locale));
         }),
    bind("select_task", {"externalTaskId"},
         [](StatePtr st, std::string id) { return presence::select_task(st, std::move(id)); }),
    bind("resume_task", {"keep"}, [](StatePtr st, bool keep) { return presence::resume_task(st, keep); }),
    bind("unpause_task", [](StatePtr st) { return presence::unpause_task(st); }),
    bind("save_standup", {"yesterday", "today", "blockers"},
         [](StatePtr st, std::string yesterday, std::string today, std::string blockers) {
           return presence::save_standup(st, std::move(yesterday), std::move(today), std::move(blockers));
         }),
    bind("fetch_standup", [](StatePtr st) { return presence::fetch_standup(st); }),
    bind("search_tasks", {"query"},
         [](StatePtr st, std::string query) { return presence::search_tasks(st, std::move(query)); }),
    bind("list_suggested_tasks", [](StatePtr st) { return presence::list_suggested_tasks(st); }),
    bind("list_assigned_tasks", [](StatePtr st) { return presence::list_assigned_tasks(st); }),
    bind("current_status", [](StatePtr st) { return presence::current_status(st); }),
    bind("fetch_bootstrap", [](StatePtr st) { return presence::fetch_bootstrap(st); }),
    bind("set_manual_status", {"status", "awayReason"},
         [](StatePtr st, opt<std::string> status, opt<std::string> away_reason) {
           return presence::set_manual_status(st, std::move(status), std::move(away_reason));
         }),
    bind("force_presence_beat", [](StatePtr st) { return presence::force_presence_beat(st); }),
    bind("get_realtime_bootstrap", [](StatePtr st) { return presence::get_realtime_bootstrap(st); }),
    bind("fetch_transition_config", [](StatePtr st) { return presence::fetch_transition_config(st); }),
    bind("import_and_select_task", {"result", "assign"},
         [](StatePtr st, wire::TaskSearchResult result, bool assign) {
           return presence::import_and_select_task(st, std::move(result), assign);
         }),
    bind("create_and_select_manual_task", {"title"},
         [](StatePtr st, std::string title) {
           return presence::create_and_select_manual_task(st, std::move(title));
         }),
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
  command->handler(*command, app, invocation);
  return true;
}

}  // namespace qm::app
