#pragma once
// Secrets protected for the current user by the desktop's Secret Service (libsecret). One entry
// per (service, account); texts are UTF-8. Errors carry the service's own message.
#include <optional>
#include <string>

#include "common/error.h"

namespace qm::platform {

class CredentialStore {
 public:
  CredentialStore(std::string service, std::string account);

  // None when there is no entry.
  Result<std::optional<std::string>> get() const;
  // Creates or replaces the entry.
  Result<void> set(const std::string& secret) const;
  // No entry is success.
  Result<void> remove() const;

 private:
  std::string service_;
  std::string account_;
};

}  // namespace qm::platform
