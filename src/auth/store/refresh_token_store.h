#pragma once
// The device session's refresh token, kept in the user's Secret Service (one entry for the
// application and user). A plain `refresh-token` file left by earlier installations is moved
// into the service by the first read that finds the service empty, and deleted; any read, write
// or delete removes one left beside a stored token. No call creates a folder.
// Nothing is cached: every call asks afresh.
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"

namespace qm::auth {

// Where earlier installations kept the plain `refresh-token` file: $HOME/Library/Application
// Support/app.quillmarsh.agent, else the roaming data folder joined with the identifier, else
// "quillmarsh" under the temporary folder (honoured only when it is this user's own folder).
std::filesystem::path refresh_token_path();

// The stored token trimmed of white space; none when nothing (or only blanks) is stored.
// A failed read is an error, never an absent token.
Result<std::optional<std::string>> read_refresh_token();
// Stores the token unchanged. Without a reachable Secret Service it fails: the token is never
// written anywhere in the clear.
Result<void> write_refresh_token(const std::string& token);
// Nothing to remove is success.
Result<void> delete_refresh_token();

// A locked keyring asks the member to unlock it once; every call is answered within a bound, and
// fails with the store's "locked" or "unavailable" text rather than taking that as no token.
// The member asked to try again: a read may show the unlock prompt once more.
void allow_unlock_prompt();
// The agent is ending: an open unlock prompt goes away and nothing asks the member again.
void end_unlock_prompts();

}  // namespace qm::auth
