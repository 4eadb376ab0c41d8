// The credential store on the freedesktop Secret Service. The sync calls run a private main
// context of their own, so they are safe from any thread.
#include <libsecret/secret.h>

#include <memory>

#include "common/text.h"
#include "platform/credential_store.h"

namespace qm::platform {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {"app.quillmarsh.agent.Credential",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  return &s;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

Error from_gerror(GError* raw) {
  std::unique_ptr<GError, ErrorFree> e(raw);
  return Error(e && e->message ? e->message : "secret service request failed");
}

}  // namespace

CredentialStore::CredentialStore(std::string service, std::string account)
    : service_(std::move(service)), account_(std::move(account)) {}

Result<std::optional<std::string>> CredentialStore::get() const {
  GError* err = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &err, "service", service_.c_str(), "account",
                                              account_.c_str(), nullptr);
  if (err != nullptr) return fail(from_gerror(err));
  if (secret == nullptr) return std::optional<std::string>();
  std::string out(secret);
  secret_password_free(secret);
  return std::optional<std::string>(std::move(out));
}

Result<void> CredentialStore::set(const std::string& secret) const {
  // The service's text API takes NUL-terminated UTF-8; anything else would be silently altered.
  if (secret.find('\0') != std::string::npos || !text::is_valid_utf8(secret))
    return fail("the secret is not valid UTF-8 text");
  const std::string label = service_ + " (" + account_ + ")";
  GError* err = nullptr;
  const gboolean ok =
      secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
                                 &err, "service", service_.c_str(), "account", account_.c_str(), nullptr);
  if (err != nullptr) return fail(from_gerror(err));
  if (!ok) return fail("secret service refused to store the secret");
  return {};
}

Result<void> CredentialStore::remove() const {
  GError* err = nullptr;
  // FALSE without an error means there was nothing to remove.
  secret_password_clear_sync(schema(), nullptr, &err, "service", service_.c_str(), "account",
                             account_.c_str(), nullptr);
  if (err != nullptr) return fail(from_gerror(err));
  return {};
}

}  // namespace qm::platform
