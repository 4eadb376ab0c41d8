#pragma once
// The user's known folders on Linux. Roaming and local application data are both
// $XDG_DATA_HOME (default $HOME/.local/share); none when neither is usable.
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"

namespace qm::platform {

std::optional<std::filesystem::path> roaming_app_data_dir();
std::optional<std::filesystem::path> local_app_data_dir();
// $TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_dir();

// $HOME when it is set and valid UTF-8 text.
std::optional<std::filesystem::path> home_dir();

// The login name of the user running the agent; the user id's number when it has none.
std::string user_name();

// "quillmarsh" under the temporary folder, created owner-only (0700). A path there that is a
// symbolic link, not a folder, or owned by another user is refused.
Result<std::filesystem::path> private_temp_dir();

}  // namespace qm::platform
