#pragma once
// A stable id for this installation, created on first use in
// $HOME/.local/share/quillmarsh/device-id (else the local data folder) and never rewritten.
#include <string>

#include "common/error.h"

namespace qm::auth {

// 16+ hex digits of the creation time in ns since the epoch, "-", 8 hex digits of the process id.
Result<std::string> get_or_create_device_id();

}  // namespace qm::auth
