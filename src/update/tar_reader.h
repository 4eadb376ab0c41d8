#pragma once
// Unpacking a release archive (.tar.gz, ustar with GNU and pax long names) without trusting it:
// an absolute name, a ".." component, a hard link, a device or a link whose target leaves the
// destination refuses the whole archive, and so does an entry below an unpacked link.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace qm::update {

// Unpacks the entries under `prefix` (a folder inside the archive, "" for all; the prefix itself
// is dropped) into `dest`, a folder that exists and is empty. Every entry of the archive is checked,
// also those outside `prefix`, which are skipped. Fails with the archive partly unpacked: the
// caller removes `dest`.
Result<void> extract_tar_gz(const std::filesystem::path& archive, std::string_view prefix,
                            const std::filesystem::path& dest, std::uint64_t max_unpacked_bytes);

}  // namespace qm::update
