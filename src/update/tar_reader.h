#pragma once
// Unpacking a release archive (.tar.gz, ustar with GNU and pax long names) without trusting it.
// The installed version folder needs no links, so any link inside it, a hard link anywhere, a
// device, an absolute name, a ".." component, a name with a control byte (NUL included) or more
// than kMaxArchiveEntries entries refuses the whole archive. Every file and folder is created
// beneath the destination without following a link, whatever the destination already holds.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace qm::update {

// A release holds a few dozen entries; the cap keeps a signed but broken archive from creating
// files without end.
inline constexpr std::uint64_t kMaxArchiveEntries = 10'000;

// Unpacks the entries under `prefix` (a folder inside the archive, "" for all; the prefix itself
// is dropped) into `dest`, a folder that exists and is empty. Every entry of the archive is checked,
// also those outside `prefix`, which are skipped (a link there is never created). Fails with the
// archive partly unpacked: the caller removes `dest`.
Result<void> extract_tar_gz(const std::filesystem::path& archive, std::string_view prefix,
                            const std::filesystem::path& dest, std::uint64_t max_unpacked_bytes);

namespace detail {
// Where the kernel has openat2, each step is resolved with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
// tests turn it off to run the O_NOFOLLOW walk that older kernels get.
void allow_openat2(bool allowed);
}  // namespace detail

}  // namespace qm::update
