#pragma once
// The one client of the product API: its base URL and the shared HTTP client, with one operation
// per endpoint. Operations send once (no retry), log nothing except the two search/suggestion
// warnings, and fail with the HTTP client's texts or the endpoint's own text.
//
// An ApiClient never changes after construction; copies share the connection pool, and any number
// of requests may be under way at once.
#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/http_client.h"
#include "common/error.h"
#include "wire/records.h"

namespace qm::api {

// The outcome kinds of a failed token refresh.
struct RefreshError {
  enum class Kind { Unauthorized, RotationConflict, Other };
  Kind kind = Kind::Other;
  std::string body;  // Unauthorized, RotationConflict: the reply body as text
  Error error;       // Other: the failure

  static RefreshError unauthorized(std::string body);
  static RefreshError rotation_conflict(std::string body);
  static RefreshError other(Error error);
};

// `error` . `code` of a failure body when it is a JSON string; none otherwise. Never fails.
using wire::api_error_code;

// What a log line or an error text may tell of a reply body that can carry a token (the refresh
// and realtime-token replies): its size and the service's error code when that is a plain
// identifier, "[withheld: 312 bytes, error code rotation_conflict]", never the body itself.
std::string withheld_body(std::string_view body_text);

// The import failure text: `error` . `message` when it is a JSON string, else the first 200
// characters of the body text.
std::string import_failure_text(std::string_view body_text);

// Asked when the service refuses the bearer token `rejected` (401): forgets it wherever it is
// kept and gives the token to send the request again with, or why there is none.
using TokenRenewal = std::function<asio::awaitable<Result<std::string>>(std::string rejected)>;

class ApiClient {
 public:
  // The HTTP client with the agent's settings (10 s, "quillmarsh-agent/0.1", at most 10
  // redirects). Fails with the client's construction error.
  static Result<ApiClient> create(std::string base_url, Runtime& runtime);
  static Result<ApiClient> create(std::string base_url, asio::io_context& context);
  ApiClient(std::string base_url, HttpClient client);

  const std::string& base_url() const { return base_url_; }
  const HttpClient& client() const { return client_; }

  // From then on a bearer request answered 401 renews its token once and is sent again once;
  // without it a 401 is that request's failure. Set before the client makes its first request.
  void renew_refused_tokens(TokenRenewal renewal) { renewal_ = std::move(renewal); }
  // Sends one request, with the renewal above when it carries a bearer token.
  asio::awaitable<Result<Response>> send(Request req) const;

  // ---- sign-in and session (no bearer) --------------------------------------------------
  asio::awaitable<Result<wire::LoginResponse>> login(const wire::LoginBody& body) const;
  // Status check; the command maps every failure to its own text.
  asio::awaitable<Result<void>> password_reset(std::string email) const;
  asio::awaitable<std::expected<wire::RefreshResponse, RefreshError>> refresh_device_token(
      const wire::RefreshBody& body) const;
  // Every failure is "exchange supabase session" (the cause is kept for logs).
  asio::awaitable<Result<wire::LoginResponse>> exchange_supabase(
      const wire::ExchangeSupabaseBody& body) const;

  // ---- agent ----------------------------------------------------------------------------
  asio::awaitable<Result<void>> post_heartbeat(std::string_view access_token,
                                               const wire::HeartbeatBody& body) const;
  asio::awaitable<Result<void>> post_audit_summary(std::string_view access_token,
                                                   const wire::AuditSummaryBody& body) const;
  // "bootstrap {status} {url}: {body}" outside 200-299.
  asio::awaitable<Result<wire::Bootstrap>> fetch_bootstrap(std::string_view access_token,
                                                           std::string_view team_id) const;
  // "realtime_token {status}: {body}" outside 200-299.
  asio::awaitable<Result<wire::RealtimeTokenResponse>> realtime_token(std::string_view access_token) const;
  // PATCH /api/agent/me with {"locale": ...}.
  asio::awaitable<Result<void>> set_locale(std::string_view access_token, std::string locale) const;

  // ---- tasks ----------------------------------------------------------------------------
  asio::awaitable<Result<wire::SelectTaskResponse>> select_task(std::string_view access_token,
                                                                const wire::SelectTaskBody& body) const;
  asio::awaitable<Result<void>> clear_task(std::string_view access_token,
                                           const wire::ClearTaskBody& body) const;
  asio::awaitable<Result<void>> resume_task(std::string_view access_token,
                                            const wire::ResumeTaskBody& body) const;
  asio::awaitable<Result<wire::UnpauseTaskResponse>> unpause_task(std::string_view access_token,
                                                                  const wire::UnpauseTaskBody& body) const;
  asio::awaitable<Result<wire::TransitionConfigResponse>> transition_config(std::string_view access_token,
                                                                            std::string_view team_id) const;
  // Warns "suggested_tasks failed" and fails with "suggested_tasks: {status}" outside 200-299.
  asio::awaitable<Result<wire::SuggestedTasksResponse>> suggested_tasks(std::string_view access_token,
                                                                        std::string_view team_id) const;
  // Warns "search_tasks failed" and fails with "search_tasks: {status}" outside 200-299.
  asio::awaitable<Result<wire::TaskSearchResponse>> search_tasks(std::string_view access_token,
                                                                 std::string_view team_id,
                                                                 std::string_view query) const;
  asio::awaitable<Result<wire::CreateManualTaskResponse>> create_manual_task(
      std::string_view access_token, const wire::CreateManualTaskBody& body) const;
  // The import failure text outside 200-299.
  asio::awaitable<Result<wire::ImportTaskResponse>> import_task(std::string_view access_token,
                                                                const wire::ImportTaskBody& body) const;

  // ---- stand-ups ------------------------------------------------------------------------
  // "get_standup {status}: {body}" outside 200-299.
  asio::awaitable<Result<wire::StandupGetResponse>> get_standup(std::string_view access_token,
                                                                std::string_view team_id) const;
  asio::awaitable<Result<void>> save_standup(std::string_view access_token,
                                             const wire::StandupSaveBody& body) const;

 private:
  std::string base_url_;
  HttpClient client_;
  TokenRenewal renewal_;
};

// The identity provider's PKCE code exchange: POST {supabase_base without trailing "/"}
// "/auth/v1/token?grant_type=pkce" with `apikey` and a bearer of the anonymous key. Meant for a
// client of the sign-in's own (15 s, no User-Agent). Fails with "supabase token request" when
// not sent, "Supabase token exchange failed ({status}): {body}" outside 200-299, or the body and
// decode errors.
asio::awaitable<Result<wire::SupabaseTokenResponse>> supabase_token_exchange(const HttpClient& client,
                                                                             std::string_view supabase_base,
                                                                             std::string_view anon_key,
                                                                             std::string auth_code,
                                                                             std::string code_verifier);
// The options of that client.
HttpOptions supabase_token_client_options();

}  // namespace qm::api
