#include "reporting/sentry_plugin.h"

#include <fmt/format.h>

#include "reporting/client.h"

// The bundled page script, compiled in by page_script.S.
extern "C" const char qm_sentry_page_script[];
extern "C" const char qm_sentry_page_script_end[];

namespace qm::reporting {

namespace {

constexpr std::string_view kPlaceholder = "__DEBUG__";

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// The argument `key` of a JSON-object payload, or the reason it is missing.
Result<const nlohmann::json*> argument(const shell::Invocation& inv, std::string_view key,
                                       std::string_view command) {
  const auto* args = std::get_if<nlohmann::json>(&inv.payload);
  if (!args || !args->is_object())
    return qm::fail(invalid_args(key, command, "expected an object of arguments"));
  auto it = args->find(key);
  if (it == args->end() || it->is_null())
    return qm::fail(
        invalid_args(key, command, fmt::format("command {} missing required key {}", command, key)));
  return &*it;
}

std::shared_ptr<Client> shared_client(shell::AppHandle& app) {
  auto state = app.try_state<SentryClient>();
  return state ? state->client : nullptr;
}

// A string is the envelope text; an array holds its bytes.
Result<std::string> envelope_bytes(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array()) {
    std::string out;
    out.reserve(v.size());
    for (const auto& b : v) {
      if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255)
        return qm::fail(invalid_args("envelope", "envelope", "expected an array of bytes 0 to 255"));
      out += static_cast<char>(b.get<std::uint8_t>());
    }
    return out;
  }
  return qm::fail(invalid_args("envelope", "envelope", "expected a string or an array of bytes"));
}

}  // namespace

std::string_view sentry_page_script_template() {
  return {qm_sentry_page_script, static_cast<std::size_t>(qm_sentry_page_script_end - qm_sentry_page_script)};
}

std::string sentry_page_script(bool debug) {
  std::string script(sentry_page_script_template());
  if (auto at = script.find(kPlaceholder); at != std::string::npos)
    script.replace(at, kPlaceholder.size(), debug ? "true" : "false");
  return script;
}

void forward_js_envelope(Client& client, std::string_view bytes) {
  auto env = Envelope::parse(bytes);
  if (!env) return;
  const EnvelopeItem* event_item = env->find("event");
  if (!event_item) {
    client.send_raw_envelope(std::string(bytes));
    return;
  }
  auto event = nlohmann::json::parse(event_item->payload, nullptr, false);
  if (!event.is_object()) return;
  event["platform"] = "javascript";
  // The native client fills in its own release and environment.
  event.erase("release");
  event.erase("dist");
  event.erase("environment");
  if (auto req = event.find("request"); req != event.end() && req->is_object()) {
    if (auto h = req->find("headers"); h != req->end() && h->is_object()) h->erase("User-Agent");
  }
  std::vector<Attachment> attachments;
  for (const auto& item : env->items)
    if (item.type() == "attachment") attachments.push_back(Attachment::from_item(item));
  client.capture_event(std::move(event), std::move(attachments));
}

bool handle_sentry_command(shell::AppHandle& app, const std::string& command, shell::Invocation& inv) {
  if (command == "breadcrumb") {
    auto arg = argument(inv, "breadcrumb", command);
    if (!arg) {
      inv.resolver.reject_text(arg.error().text());
      return true;
    }
    auto crumb = Breadcrumb::from_json(**arg);
    if (!crumb) {
      inv.resolver.reject_text(invalid_args("breadcrumb", command, crumb.error().text()));
      return true;
    }
    if (auto client = shared_client(app)) client->add_breadcrumb(std::move(*crumb));
    inv.resolver.resolve("null");
    return true;
  }
  if (command == "envelope") {
    auto client = shared_client(app);
    auto arg = argument(inv, "envelope", command);
    if (!arg) {
      inv.resolver.reject_text(arg.error().text());
      return true;
    }
    auto bytes = envelope_bytes(**arg);
    if (!bytes) {
      inv.resolver.reject_text(bytes.error().text());
      return true;
    }
    if (client) forward_js_envelope(*client, *bytes);
    inv.resolver.resolve("null");
    return true;
  }
  return false;
}

shell::Plugin build_sentry_plugin(std::shared_ptr<Client> client, bool inject_script, bool debug) {
  shell::Plugin p;
  p.name = "sentry";
  if (inject_script) p.page_script = sentry_page_script(debug);
  p.on_command = &handle_sentry_command;
  p.setup = [client = std::move(client)](shell::AppHandle& app) -> Result<void> {
    app.manage(std::make_shared<SentryClient>(SentryClient{client}));
    return {};
  };
  return p;
}

}  // namespace qm::reporting
