// Password sign-in and reset, and storing a sign-in reply as the lasting session.
#include "api/api_client.h"
#include "audit/audit_log.h"
#include "auth/detail/session_internal.h"
#include "auth/session.h"
#include "auth/store/device_id.h"
#include "auth/store/refresh_token_store.h"
#include "common/log.h"
#include "common/product.h"
#include "common/text.h"
#include "state/app_state.h"
#include "state/persisted_config.h"
#include "wire/records.h"

namespace qm::auth {
namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

// By what the failure is, never by its text: a URL or a port may hold any digits.
std::string login_error_message(const Error& error) {
  if (const auto status = error.http_status()) {
    if (*status == 401) return "Wrong email or password.";
    if (*status == 403) return "You're signed in, but not on a team yet. Finish setup in the web app first.";
    if (*status == 429) return "Too many sign-in attempts. Wait a minute and retry.";
  }
  if (error.unsent()) return "Couldn't reach the Quillmarsh server. Check your connection and try again.";
  return error.text();
}

asio::awaitable<Result<bool>> is_signed_in(StatePtr state) {
  CO_TRY_LET(stored, read_refresh_token());
  const bool paired = state->presence.lock()->team_id.has_value();
  const bool signed_in = stored.has_value() && paired;
  // The app learns of a session read now that it did not hold (the keyring unlocked late).
  if (signed_in && state->session_changed) state->session_changed(state::SessionChange::found);
  co_return signed_in;
}

Result<void> persist_session(const StatePtr& state, const wire::LoginResponse& reply,
                             const std::string& device_label) {
  if (!reply.refresh_token) {
    log::error(log::kAuth, "persist_session: server returned no refresh_token");
    return fail("Server did not return a refresh token. Try again.");
  }
  const std::string& token = *reply.refresh_token;

  // The team goes to the settings before the token goes to the keyring. A stop in between then
  // leaves a team without a token, which the next start reads as signed out, rather than a live
  // token that no settings name the team of; a failure of the token puts the settings back.
  std::optional<std::string> earlier_team, earlier_label;
  auto saved = state::modify_persisted(state->data_dir, [&](state::PersistedConfig& config) {
    earlier_team = config.team_id;
    earlier_label = config.device_label;
    config.team_id = reply.team_id;
    config.device_label = device_label;
    return true;
  });
  auto fail_and_restore = [&](std::string text) -> Result<void> {
    if (saved)
      (void)state::modify_persisted(state->data_dir, [&](state::PersistedConfig& config) {
        config.team_id = earlier_team;
        config.device_label = earlier_label;
        return true;
      });
    return fail(std::move(text));
  };

  if (auto written = write_refresh_token(token); !written) {
    const std::string why = written.error().text();
    log::error(log::kAuth, "persist_session: refresh store failed", {{"e", written.error().chain()}});
    (void)state->audit->record("keychain_write_fail:" + why);
    return fail_and_restore("Could not store credentials: " + why);
  }
  log::info(log::kAuth, "persist_session: refresh stored");
  (void)state->audit->record("keychain_write_ok");

  auto read_back = read_refresh_token();
  if (!read_back) {
    const std::string why = read_back.error().text();
    (void)state->audit->record("keychain_readback_err:" + why);
    return fail_and_restore("Could not read credentials: " + why);
  }
  if (!*read_back) {
    (void)state->audit->record("keychain_readback_none");
    return fail_and_restore(
        "Could not read credentials back after writing them. The OS may have blocked access. Quit and reopen "
        "the app, "
        "then retry.");
  }
  if (**read_back != token) {
    (void)state->audit->record("keychain_readback_mismatch");
    return fail_and_restore(
        "Credential storage returned a different value than what we wrote. Try signing out and back in.");
  }
  log::info(log::kAuth, "persist_session: refresh readback ok");
  (void)state->audit->record("keychain_readback_ok");

  state->presence.lock()->team_id = reply.team_id;

  if (!saved) {
    log::error(log::kAuth, "persist_session: save_persisted failed", {{"e", saved.error().chain()}});
    return fail(saved.error());
  }
  log::info(log::kAuth, "persist_session: state.json saved");

  // A refresh under way keeps the cache; it or the next caller fills it from the stored token.
  if (auto cache = state->auth.try_lock()) {
    (*cache)->expires_at = detail::expiry_after(state->clock->boot_now(), reply.expires_in);
    (*cache)->access_token = reply.access_token;
    (*cache)->unsaved_refresh_token.reset();
  }
  // A realtime token of an earlier session must not serve this one.
  detail::forget_realtime_token(state);
  return {};
}

asio::awaitable<Result<wire::SignInResult>> sign_in_with_password(StatePtr state, wire::LoginArgs args) {
  CO_TRY_LET(device_id, get_or_create_device_id());
  log::info(log::kAuth, "sign_in: begin", {{"device_id", device_id}, {"device_label", args.device_label}});

  wire::LoginBody body{std::move(args.email), std::move(args.password), device_id, args.device_label,
                       std::string(product::kPackageVersion)};
  auto reply = co_await state->api->login(body);
  if (!reply) {
    log::warn(log::kAuth, "sign_in: login failed", {{"e", reply.error().chain()}});
    co_return fail(login_error_message(reply.error()));
  }
  log::info(log::kAuth, "sign_in: login ok",
            {{"has_refresh", reply->refresh_token ? "true" : "false"},
             {"expires_in", std::to_string(reply->expires_in)},
             {"team_id", reply->team_id}});

  CO_TRY(persist_session(state, *reply, args.device_label));
  CO_TRY(state->audit->record("signed_in"));
  if (state->session_changed) state->session_changed(state::SessionChange::signed_in);
  co_return wire::SignInResult{true, reply->team_id, reply->team_slug, reply->team_name};
}

asio::awaitable<Result<void>> request_password_reset(StatePtr state, std::string email) {
  const std::string_view trimmed = text::trim_white_space(email);
  if (trimmed.size() < 4 || !contains(trimmed, "@")) co_return fail("Enter a valid email address.");
  auto sent = co_await state->api->password_reset(std::string(trimmed));
  if (!sent) {
    log::warn(log::kAuth, "password_reset: request failed", {{"e", sent.error().chain()}});
    co_return fail("Could not send the reset email. Check your connection and try again.");
  }
  co_return Result<void>{};
}

}  // namespace qm::auth
