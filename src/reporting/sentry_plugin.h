#pragma once
// The shell plugin "sentry": injects the service's browser SDK into every page with a bridge that
// hands each page envelope and breadcrumb to the native client through two plugin commands,
// "plugin:sentry|breadcrumb" and "plugin:sentry|envelope".
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "shell/shell.h"

namespace qm::reporting {

class Client;

// The native client in the shell's shared state (the page bridge's `sentryClient`).
struct SentryClient {
  std::shared_ptr<Client> client;
};

// The plugin with its command handler, its shared-state registration and, when inject_script is
// on, its page script with "__DEBUG__" replaced by `debug`.
shell::Plugin build_sentry_plugin(std::shared_ptr<Client> client, bool inject_script, bool debug);

// Handles "breadcrumb" and "envelope"; false for any other name (the shell answers not found).
bool handle_sentry_command(shell::AppHandle& app, const std::string& command, shell::Invocation& invocation);

// A page event is captured again natively (platform "javascript", release, dist and environment
// cleared, no "User-Agent" request header, attachments kept); any other envelope goes out
// unchanged; bytes that do not parse are dropped.
void forward_js_envelope(Client& client, std::string_view bytes);

// The bundled page script as built, holding the placeholder "__DEBUG__" once.
std::string_view sentry_page_script_template();
std::string sentry_page_script(bool debug);

}  // namespace qm::reporting
