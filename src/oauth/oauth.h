#pragma once
// Provider sign-in in the member's browser: the authorization-code flow with PKCE against the
// identity provider, a loopback callback server on 127.0.0.1, and the exchange of the provider's
// token for a device session.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/clock.h"
#include "common/error.h"

namespace qm::shell {
class AppHandle;
}
namespace qm::state {
class AppState;
}
namespace qm::wire {
struct SignInResult;
}

namespace qm::oauth {

// ---- provider sign-in -------------------------------------------------------------------

// The `sign_in_with_provider` command. Waits up to 300 s (of the state's clock) for the browser.
asio::awaitable<Result<wire::SignInResult>> sign_in_with_provider(std::shared_ptr<shell::AppHandle> app,
                                                                  std::shared_ptr<state::AppState> state,
                                                                  std::string provider);

struct PkcePair {
  std::string verifier;   // 64 Base64url characters from 48 random bytes
  std::string challenge;  // 43 characters: Base64url(SHA-256(verifier))
};
PkcePair generate_pkce_pair();
// Unpadded Base64url of SHA-256 of the text.
std::string pkce_challenge(std::string_view verifier);

// A sign-in's own `state`: 32 bytes from a cryptographically secure generator in unpadded
// Base64url (43 characters), so that only the browser sent to the authorize page can end it.
std::string generate_state();

// The browser's way back: "http://127.0.0.1:<port>/callback?state=<state>". The state rides in
// the redirect target because the authentication service keeps the target's query when it adds
// the code, while a `state` of the authorize request itself is passed on to the identity
// provider in place of the service's own.
std::string redirect_url(std::uint16_t port, std::string_view state);

// Where the browser is sent first: "http://127.0.0.1:<port>/start". Every local user can read a
// browser's command line, so this address carries nothing of the sign-in; the callback server
// answers its first visit with a redirect to the authorize URL and stops the sign-in at a second.
inline constexpr std::string_view kStartPath = "/start";
std::string start_url(std::uint16_t port);

std::string build_authorize_url(std::string_view supabase_base, std::string_view provider,
                                std::string_view redirect_url, std::string_view challenge);
// Every byte except ASCII letters, digits and "-._~" as "%XX" (upper-case hex).
std::string percent_encode(std::string_view value);

std::string provider_login_error_message(const Error& error);

// ---- loopback callback server -----------------------------------------------------------

struct CallbackCode {
  std::string code;
};
struct CallbackError {
  std::string message;
};
using CallbackOutcome = std::variant<std::monostate, CallbackCode, CallbackError>;

// Serves connections side by side on an already bound listener until one carries `state` and a
// code (the result) or an error message (the failure) for the path "/callback" exactly. With an
// `authorize_url`, the first request for kStartPath is redirected there and a later one ends the
// wait with a failure (the authorize URL, state included, may then be in other hands). A
// callback without that state, or with another, is answered with the error page under a text of
// our own and the wait goes on: no other process can end the sign-in or choose what it shows.
// Each connection's request head must arrive whole within 2048 bytes and 5 s of `clock`. Fails
// with "accept loopback" when accepting fails, the listener is closed under it or the wait is
// cancelled. Run it on a strand (or a one-thread context): the connections, their read limits
// and the listener share that executor. Connections still open when it returns are closed.
asio::awaitable<Result<std::string>> serve_oauth_callback(asio::ip::tcp::acceptor& listener,
                                                          std::shared_ptr<Clock> clock, std::string state,
                                                          std::string authorize_url = {});

CallbackOutcome parse_callback_query(std::string_view path);
std::string render_error_page(std::string_view message);
std::string render_success_page();

}  // namespace qm::oauth
