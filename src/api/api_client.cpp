#include "api/api_client.h"

#include "api/service_reply.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "common/log.h"
#include "common/runtime.h"
#include "common/text.h"
#include "wire/json.h"

namespace qm::api {

namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kBearer = "Bearer ";

bool success_range(const Response& r) {
  return r.status >= 200 && r.status <= 299;
}

Request get(std::string url, std::string_view token) {
  Request req;
  req.method = "GET";
  req.url = std::move(url);
  req.headers.emplace_back("Authorization", fmt::format("{}{}", kBearer, token));
  return req;
}

// The bearer header of a request, when it has one.
Header* bearer_header(Request& req) {
  for (auto& h : req.headers)
    if (h.first == "Authorization" && h.second.starts_with(kBearer)) return &h;
  return nullptr;
}

Request with_body(std::string method, std::string url, std::string json,
                  std::optional<std::string_view> token) {
  Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  if (token) req.headers.emplace_back("Authorization", fmt::format("{}{}", kBearer, *token));
  req.headers.emplace_back("Content-Type", std::string(kJson));
  req.body = std::move(json);
  return req;
}

// Built outside the coroutines: GCC 12 mishandles braced lists of string literals inside them.
QueryPairs team_query(std::string_view team_id) {
  return {{"teamId", std::string(team_id)}};
}
QueryPairs search_query(std::string_view team_id, std::string_view q) {
  return {{"teamId", std::string(team_id)}, {"q", std::string(q)}};
}

template <class T>
Result<T> read_reply(const Response& r) {
  TRY_LET(bytes, r.bytes());
  auto value = wire::read_document<T>(bytes);
  if (!value) return fail(decode_error(value.error()));
  return value;
}

Result<void> status_check(const Response& r) {
  if (r.status >= 400 && r.status <= 599) return fail(status_error(r));
  return {};
}

// Status check, reply record read on success.
template <class T>
asio::awaitable<Result<T>> checked(const ApiClient& client, Request req) {
  CO_TRY_LET(r, co_await client.send(std::move(req)));
  CO_TRY(status_check(r));
  co_return read_reply<T>(r);
}

// Status check, reply body never read; a success must still look like the service's.
asio::awaitable<Result<void>> checked_no_reply(const ApiClient& client, Request req) {
  CO_TRY_LET(r, co_await client.send(std::move(req)));
  co_return status_only_check(r);
}

// Success-range check: outside 200-299 the endpoint's own text, made from the reply.
template <class OnFailure>
asio::awaitable<Result<Response>> ranged_reply(const ApiClient& client, Request req, OnFailure on_failure) {
  CO_TRY_LET(r, co_await client.send(std::move(req)));
  if (!success_range(r)) co_return fail(on_failure(r).with_code(reply_code(r)));
  co_return r;
}

// The same, the reply record read. `adopt` takes what the record needs from the reply beyond its
// body.
template <class T, class OnFailure, class Adopt = void (*)(const Response&, T&)>
asio::awaitable<Result<T>> ranged(
    const ApiClient& client, Request req, OnFailure on_failure, Adopt adopt = [](const Response&, T&) {}) {
  CO_TRY_LET(r, co_await ranged_reply(client, std::move(req), std::move(on_failure)));
  auto value = read_reply<T>(r);
  if (value) adopt(r, *value);
  co_return value;
}

}  // namespace

RefreshError RefreshError::unauthorized(std::string body) {
  return {Kind::Unauthorized, std::move(body), {}};
}
RefreshError RefreshError::rotation_conflict(std::string body) {
  return {Kind::RotationConflict, std::move(body), {}};
}
RefreshError RefreshError::other(Error error) {
  return {Kind::Other, {}, std::move(error)};
}

std::string import_failure_text(std::string_view body_text) {
  if (auto message = wire::api_error_message(body_text)) return *message;
  // The first 200 characters (code points) of the text, which is valid UTF-8.
  return std::string(text::first_chars(body_text, 200));
}

std::string withheld_body(std::string_view body_text) {
  auto code = api_error_code(body_text);
  const bool plain =
      code && !code->empty() && code->size() <= 64 && std::all_of(code->begin(), code->end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
      });
  return plain ? fmt::format("[withheld: {} bytes, error code {}]", body_text.size(), *code)
               : fmt::format("[withheld: {} bytes]", body_text.size());
}

Result<ApiClient> ApiClient::create(std::string base_url, Runtime& runtime) {
  return create(std::move(base_url), runtime.context());
}

Result<ApiClient> ApiClient::create(std::string base_url, asio::io_context& context) {
  // Passwords and tokens go to the base: never in the clear beyond this machine.
  TRY(check_secure_url(base_url));
  TRY_LET(client, HttpClient::create(context, HttpOptions{}));
  return ApiClient(std::move(base_url), std::move(client));
}

ApiClient::ApiClient(std::string base_url, HttpClient client)
    : base_url_(std::move(base_url)), client_(std::move(client)) {}

asio::awaitable<Result<Response>> ApiClient::send(Request req) const {
  Header* bearer = bearer_header(req);
  if (bearer == nullptr || !renewal_) co_return co_await client_.send(std::move(req));
  auto first = co_await client_.send(req);
  if (!first || first->status != 401) co_return first;
  // A token the agent still counts as valid can be refused (a suspend, a revocation): renew it
  // once and send once more; a second 401 is the request's own failure.
  CO_TRY_LET(renewed, co_await renewal_(bearer->second.substr(kBearer.size())));
  if (co_await cancelled()) co_return fail("cancelled");
  bearer->second = fmt::format("{}{}", kBearer, renewed);
  co_return co_await client_.send(std::move(req));
}

// ---- sign-in and session --------------------------------------------------------------------

asio::awaitable<Result<wire::LoginResponse>> ApiClient::login(const wire::LoginBody& body) const {
  co_return co_await checked<wire::LoginResponse>(
      *this,
      with_body("POST", base_url_ + "/api/auth/device/login", wire::write_compact(body), std::nullopt));
}

asio::awaitable<Result<void>> ApiClient::password_reset(std::string email) const {
  co_return co_await checked_no_reply(
      *this, with_body("POST", base_url_ + "/api/auth/device/password-reset",
                       wire::write_compact(wire::password_reset_body(std::move(email))), std::nullopt));
}

asio::awaitable<std::expected<wire::RefreshResponse, RefreshError>> ApiClient::refresh_device_token(
    const wire::RefreshBody& body) const {
  auto r = co_await client_.send(
      with_body("POST", base_url_ + "/api/auth/device/refresh", wire::write_compact(body), std::nullopt));
  if (!r) co_return std::unexpected(RefreshError::other(r.error()));
  if (r->status == 401) co_return std::unexpected(RefreshError::unauthorized(r->text()));
  if (r->status == 409) {
    auto text = r->text();
    if (api_error_code(text) == "rotation_conflict")
      co_return std::unexpected(RefreshError::rotation_conflict(std::move(text)));
    co_return std::unexpected(
        RefreshError::other(Error(fmt::format("refresh 409 (unexpected code): {}", withheld_body(text)))));
  }
  if (success_range(*r)) {
    auto reply = read_reply<wire::RefreshResponse>(*r);
    if (!reply) co_return std::unexpected(RefreshError::other(reply.error()));
    co_return std::move(*reply);
  }
  co_return std::unexpected(
      RefreshError::other(Error(fmt::format("refresh {}: {}", r->status_text(), withheld_body(r->text())))));
}

asio::awaitable<Result<wire::LoginResponse>> ApiClient::exchange_supabase(
    const wire::ExchangeSupabaseBody& body) const {
  auto reply = co_await checked<wire::LoginResponse>(
      *this, with_body("POST", base_url_ + "/api/auth/device/exchange-supabase", wire::write_compact(body),
                       std::nullopt));
  if (!reply) co_return fail(reply.error().wrap("exchange supabase session"));
  co_return reply;
}

// ---- agent ----------------------------------------------------------------------------------

asio::awaitable<Result<void>> ApiClient::post_heartbeat(std::string_view access_token,
                                                        const wire::HeartbeatBody& body) const {
  CO_TRY_LET(r, co_await post_heartbeat_reply(*this, access_token, body));
  co_return status_only_check(r);
}

asio::awaitable<Result<void>> ApiClient::post_audit_summary(std::string_view access_token,
                                                            const wire::AuditSummaryBody& body) const {
  co_return co_await checked_no_reply(*this, with_body("POST", base_url_ + "/api/agent/audit-summary",
                                                       wire::write_compact(body), access_token));
}

asio::awaitable<Result<wire::Bootstrap>> ApiClient::fetch_bootstrap(std::string_view access_token,
                                                                    std::string_view team_id) const {
  co_return co_await ranged<wire::Bootstrap>(
      *this, get(with_query(base_url_ + "/api/agent/bootstrap", team_query(team_id)), access_token),
      [](const Response& r) {
        return Error(fmt::format("bootstrap {} {}: {}", r.status_text(), r.url, r.text()));
      },
      [](const Response& r, wire::Bootstrap& boot) {
        auto date = r.header("date");
        boot.served_at.reset();
        if (date) boot.served_at.emplace(std::string(*date));
      });
}

asio::awaitable<Result<wire::RealtimeTokenResponse>> ApiClient::realtime_token(
    std::string_view access_token) const {
  CO_TRY_LET(reply, co_await realtime_token_reply(*this, access_token));
  co_return std::move(reply.token);
}

asio::awaitable<Result<void>> ApiClient::set_locale(std::string_view access_token, std::string locale) const {
  co_return co_await checked_no_reply(
      *this, with_body("PATCH", base_url_ + "/api/agent/me",
                       wire::write_compact(wire::locale_body(std::move(locale))), access_token));
}

// ---- tasks ----------------------------------------------------------------------------------

asio::awaitable<Result<wire::SelectTaskResponse>> ApiClient::select_task(
    std::string_view access_token, const wire::SelectTaskBody& body) const {
  co_return co_await checked<wire::SelectTaskResponse>(
      *this, with_body("POST", base_url_ + "/api/tasks/select", wire::write_compact(body), access_token));
}

asio::awaitable<Result<void>> ApiClient::clear_task(std::string_view access_token,
                                                    const wire::ClearTaskBody& body) const {
  co_return co_await checked_no_reply(
      *this, with_body("POST", base_url_ + "/api/tasks/clear", wire::write_compact(body), access_token));
}

asio::awaitable<Result<void>> ApiClient::resume_task(std::string_view access_token,
                                                     const wire::ResumeTaskBody& body) const {
  co_return co_await checked_no_reply(
      *this, with_body("POST", base_url_ + "/api/tasks/resume", wire::write_compact(body), access_token));
}

asio::awaitable<Result<wire::UnpauseTaskResponse>> ApiClient::unpause_task(
    std::string_view access_token, const wire::UnpauseTaskBody& body) const {
  co_return co_await checked<wire::UnpauseTaskResponse>(
      *this, with_body("POST", base_url_ + "/api/tasks/unpause", wire::write_compact(body), access_token));
}

asio::awaitable<Result<wire::TransitionConfigResponse>> ApiClient::transition_config(
    std::string_view access_token, std::string_view team_id) const {
  co_return co_await checked<wire::TransitionConfigResponse>(
      *this,
      get(with_query(base_url_ + "/api/integrations/auto-transition", team_query(team_id)), access_token));
}

asio::awaitable<Result<wire::SuggestedTasksResponse>> ApiClient::suggested_tasks(
    std::string_view access_token, std::string_view team_id) const {
  co_return co_await ranged<wire::SuggestedTasksResponse>(
      *this, get(with_query(base_url_ + "/api/tasks/suggested", team_query(team_id)), access_token),
      [](const Response& r) {
        log::warn(log::kApi, "suggested_tasks failed",
                  {{"status", std::to_string(r.status)}, {"body", r.text()}});
        return Error(fmt::format("suggested_tasks: {}", r.status_text()));
      });
}

asio::awaitable<Result<wire::TaskSearchResponse>> ApiClient::search_tasks(std::string_view access_token,
                                                                          std::string_view team_id,
                                                                          std::string_view query) const {
  co_return co_await ranged<wire::TaskSearchResponse>(
      *this, get(with_query(base_url_ + "/api/tasks/search", search_query(team_id, query)), access_token),
      [](const Response& r) {
        log::warn(log::kApi, "search_tasks failed",
                  {{"status", std::to_string(r.status)}, {"body", r.text()}});
        return Error(fmt::format("search_tasks: {}", r.status_text()));
      });
}

asio::awaitable<Result<wire::CreateManualTaskResponse>> ApiClient::create_manual_task(
    std::string_view access_token, const wire::CreateManualTaskBody& body) const {
  co_return co_await checked<wire::CreateManualTaskResponse>(
      *this, with_body("POST", base_url_ + "/api/tasks/manual", wire::write_compact(body), access_token));
}

asio::awaitable<Result<wire::ImportTaskResponse>> ApiClient::import_task(
    std::string_view access_token, const wire::ImportTaskBody& body) const {
  co_return co_await ranged<wire::ImportTaskResponse>(
      *this, with_body("POST", base_url_ + "/api/tasks/import", wire::write_compact(body), access_token),
      [](const Response& r) { return Error(import_failure_text(r.text())); });
}

// ---- stand-ups ------------------------------------------------------------------------------

asio::awaitable<Result<wire::StandupGetResponse>> ApiClient::get_standup(std::string_view access_token,
                                                                         std::string_view team_id) const {
  co_return co_await ranged<wire::StandupGetResponse>(
      *this, get(with_query(base_url_ + "/api/standups", team_query(team_id)), access_token),
      [](const Response& r) { return Error(fmt::format("get_standup {}: {}", r.status_text(), r.text())); });
}

asio::awaitable<Result<void>> ApiClient::save_standup(std::string_view access_token,
                                                      const wire::StandupSaveBody& body) const {
  co_return co_await checked_no_reply(
      *this, with_body("PUT", base_url_ + "/api/standups", wire::write_compact(body), access_token));
}

// ---- replies as their senders read them ----------------------------------------------------

Result<void> status_only_check(const Response& r) {
  TRY(status_check(r));
  if (!success_range(r) || (r.body_ok && r.body.empty())) return {};
  const std::string_view type = r.header("content-type").value_or("");
  const std::string media = text::ascii_lower(text::trim(type.substr(0, type.find(';'))));
  if (media == kJson || (media.starts_with("application/") && media.ends_with("+json"))) return {};
  return fail(
      decode_error(Error(fmt::format("the reply is {}, not JSON", media.empty() ? "untyped" : media))));
}

asio::awaitable<Result<Response>> post_heartbeat_reply(const ApiClient& api, std::string_view access_token,
                                                       const wire::HeartbeatBody& body) {
  co_return co_await api.send(
      with_body("POST", api.base_url() + "/api/agent/heartbeat", wire::write_compact(body), access_token));
}

asio::awaitable<Result<RealtimeTokenReply>> realtime_token_reply(const ApiClient& api,
                                                                 std::string_view access_token) {
  CO_TRY_LET(
      r, co_await ranged_reply(
             api, get(api.base_url() + "/api/agent/realtime-token", access_token), [](const Response& r) {
               return Error(fmt::format("realtime_token {}: {}", r.status_text(), withheld_body(r.text())));
             }));
  CO_TRY_LET(token, read_reply<wire::RealtimeTokenResponse>(r));
  RealtimeTokenReply reply;
  reply.token = std::move(token);
  if (const auto date = r.header("date")) reply.date = parse_http_date(*date);
  co_return reply;
}

// ---- identity provider ----------------------------------------------------------------------

HttpOptions supabase_token_client_options() {
  HttpOptions o;
  o.timeout = std::chrono::seconds(15);
  o.user_agent = std::nullopt;
  return o;
}

asio::awaitable<Result<wire::SupabaseTokenResponse>> supabase_token_exchange(const HttpClient& client,
                                                                             std::string_view supabase_base,
                                                                             std::string_view anon_key,
                                                                             std::string auth_code,
                                                                             std::string code_verifier) {
  while (!supabase_base.empty() && supabase_base.back() == '/') supabase_base.remove_suffix(1);
  Request req = with_body(
      "POST", fmt::format("{}/auth/v1/token?grant_type=pkce", supabase_base),
      wire::write_compact(wire::supabase_token_body(std::move(auth_code), std::move(code_verifier))),
      anon_key);
  req.headers.emplace(req.headers.begin(), "apikey", std::string(anon_key));
  auto r = co_await client.send(std::move(req));
  if (!r) co_return fail(r.error().wrap("supabase token request"));
  if (!success_range(*r))
    co_return fail(Error(fmt::format("Supabase token exchange failed ({}): {}", r->status_text(), r->text()),
                         reply_code(*r)));
  co_return read_reply<wire::SupabaseTokenResponse>(*r);
}

}  // namespace qm::api
