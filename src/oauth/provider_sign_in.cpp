// Sign-in through an identity provider in the member's browser (authorization code + PKCE),
// ending in the same stored session as a password sign-in.
#include <sys/socket.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>

#include "api/api_client.h"
#include "audit/audit_log.h"
#include "auth/session.h"
#include "auth/store/device_id.h"
#include "common/deadline.h"
#include "common/log.h"
#include "common/product.h"
#include "common/runtime.h"
#include "oauth/oauth.h"
#include "shell/shell.h"
#include "state/app_state.h"
#include "state/endpoints.h"
#include "wire/records.h"

namespace qm::oauth {
namespace {

using asio::ip::tcp;

constexpr auto kCallbackLimit = std::chrono::seconds(300);

// A listener on 127.0.0.1 with a port of the system's choosing. The socket is made here rather
// than by asio so that it is close-on-exec from its first moment: the browser we start must not
// inherit it.
Result<void> bind_loopback(tcp::acceptor& listener) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("bind loopback");
  std::error_code ec;
  listener.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail("bind loopback");
  }
  listener.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(Error("bind loopback").caused_by(ec.message()));
  return {};
}

// Runs on one strand: the listener, the time limit and the callback server share it.
asio::awaitable<Result<wire::SignInResult>> provider_flow(std::shared_ptr<shell::AppHandle> app,
                                                          std::shared_ptr<state::AppState> state,
                                                          std::string provider) {
  const std::string supabase_base = state::supabase_url();
  const std::string anon_key = state::supabase_anon_key();
  // The code and its verifier go there.
  CO_TRY(api::check_secure_url(supabase_base));

  CO_TRY_LET(device_id, auth::get_or_create_device_id());
  const PkcePair pkce = generate_pkce_pair();

  const auto strand = co_await asio::this_coro::executor;
  Result<std::string> code = fail("accept loopback");
  {
    tcp::acceptor listener(strand);
    CO_TRY(bind_loopback(listener));
    std::error_code ec;
    const auto local = listener.local_endpoint(ec);
    if (ec) co_return fail(ec.message());
    const std::string callback_state = generate_state();
    const std::string redirect_uri = redirect_url(local.port(), callback_state);
    // Logged without the state, which stays between this process and the browser.
    log::info(log::kOauth, "oauth: loopback bound",
              {{"redirect_uri", redirect_uri.substr(0, redirect_uri.find('?'))}});

    // The browser gets the start address: its command line is open to every local user, and the
    // authorize URL holds the state and the challenge.
    std::string authorize_url = build_authorize_url(supabase_base, provider, redirect_uri, pkce.challenge);
    if (auto opened = app->open_url(start_url(local.port())); !opened) {
      co_return fail(Error("open browser").caused_by(opened.error().chain()));
    }
    log::info(log::kOauth, "oauth: browser opened");

    bool timed_out = false;
    asio::cancellation_signal stop_serving;
    Deadline limit(strand, state->clock, kCallbackLimit, [&] {
      timed_out = true;
      stop_serving.emit(asio::cancellation_type::terminal);
      std::error_code ignored;
      listener.close(ignored);
    });
    code = co_await asio::co_spawn(
        strand, serve_oauth_callback(listener, state->clock, callback_state, std::move(authorize_url)),
        asio::bind_cancellation_slot(stop_serving.slot(), asio::use_awaitable));
    limit.disarm();
    listener.close(ec);
    if (timed_out) co_return fail("Sign-in timed out. Try again.");
  }
  if (!code) co_return fail(code.error());
  log::info(log::kOauth, "oauth: code received");

  CO_TRY_LET(token_client, api::HttpClient::create(*state->runtime, api::supabase_token_client_options()));
  CO_TRY_LET(supabase_token, co_await api::supabase_token_exchange(token_client, supabase_base, anon_key,
                                                                   std::move(*code), pkce.verifier));

  const wire::ExchangeSupabaseBody exchange{std::move(supabase_token.access_token), device_id,
                                            std::string(product::kDeviceLabel),
                                            std::string(product::kPackageVersion)};
  CO_TRY_LET(session, co_await state->api->exchange_supabase(exchange));
  log::info(log::kOauth, "oauth: device session minted", {{"team_id", session.team_id}});

  CO_TRY(auth::persist_session(state, session, std::string(product::kDeviceLabel)));
  (void)state->audit->record("signed_in_oauth");
  if (state->session_changed) state->session_changed(state::SessionChange::signed_in);
  co_return wire::SignInResult{true, session.team_id, session.team_slug, session.team_name};
}

}  // namespace

// By the reply's status and the service's error code, never by the text: a URL or a reply body
// may hold any digits or words.
std::string provider_login_error_message(const Error& error) {
  const auto status = error.http_status();
  if (error.service_code() == "invalid_supabase_token" || status == 401)
    return "Sign-in could not be verified. Try again.";
  if (error.service_code() == "no_team" || status == 403)
    return "You're signed in, but not on a team yet. Finish setup in the web app first.";
  if (error.unsent()) return "Couldn't reach the server. Check your connection and try again.";
  return error.text();
}

asio::awaitable<Result<wire::SignInResult>> sign_in_with_provider(std::shared_ptr<shell::AppHandle> app,
                                                                  std::shared_ptr<state::AppState> state,
                                                                  std::string provider) {
  auto strand = asio::make_strand(state->runtime->executor());
  auto result = co_await asio::co_spawn(strand, provider_flow(app, state, provider), asio::use_awaitable);
  if (!result) {
    log::warn(log::kOauth, "oauth: failed", {{"e", result.error().chain()}, {"provider", provider}});
    co_return fail(provider_login_error_message(result.error()));
  }
  co_return result;
}

}  // namespace qm::oauth
