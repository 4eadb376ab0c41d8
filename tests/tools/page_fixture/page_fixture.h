#pragma once
// Page files for tests, stored as the build embeds them: Brotli-compressed, with the MIME type of
// their name. The compressed bytes live until the process ends.
#include <string_view>

#include "shell/shell.h"

namespace qm::test {

shell::Asset page_file(std::string_view path, std::string_view content);

}  // namespace qm::test
