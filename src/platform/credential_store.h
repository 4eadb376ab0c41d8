#pragma once
// Secrets protected for the current user by the desktop's Secret Service (libsecret). One entry
// per (service, account); texts are UTF-8. Errors carry the service's own message, except the
// two below, which the pages recognise and explain to the member.
//
// Every call is answered when the service answers, however slow it is, so no call may be made
// from the GTK loop's thread. Calls reach the service one at a time, in the order they were
// made: a removal always lands after a store asked for before it. A locked collection asks the
// member to unlock it once; while that prompt is open, or after the member dismissed it, calls
// fail with `kStoreLocked` at once instead of waiting. Only `allow_prompt` (the member asked to
// try again) lets a dismissed prompt show again.
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qm::platform {

// The collection is locked: its unlock prompt is open, or was dismissed.
inline constexpr std::string_view kStoreLocked = "credential_store_locked";
// No Secret Service can be reached (no provider on the session bus, or no session bus).
inline constexpr std::string_view kStoreUnavailable = "credential_store_unavailable";
// A Secret Service runs but refused to open a session with the agent.
inline constexpr std::string_view kStoreRefusedText =
    "The desktop keyring answered but refused the agent's request. Check its set-up, then try again.";

class CredentialStore {
 public:
  CredentialStore(std::string service, std::string account);

  // None when there is no entry.
  Result<std::optional<std::string>> get() const;
  // Creates or replaces the entry.
  Result<void> set(const std::string& secret) const;
  // No entry is success. The entry's secret is blanked before it goes, for keyrings that keep
  // removed entries.
  Result<void> remove() const;

  // The member asked to try again: the next call may show the unlock prompt once more.
  static void allow_prompt();
  // The agent is ending: an open prompt is dismissed, its callers are answered at once, and no
  // later call asks the member anything.
  static void end_prompts();

 private:
  std::string service_;
  std::string account_;
};

}  // namespace qm::platform
