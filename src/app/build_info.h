#pragma once
// Values of the build that an executable may set for itself: the application version the updater
// compares and the updater's endpoint and public key. They live in build_info.cpp alone, so a
// program that compiles that file with other settings (the end-to-end test's agents) overrides
// the library's defaults at link time.
#include <string_view>

namespace qm::app {

std::string_view app_version();       // product::kAppVersion unless the program sets its own
std::string_view updater_endpoint();  // QM_UPDATE_URL
// Base64 of the minisign public-key file that release downloads are verified against.
std::string_view updater_pubkey();  // QM_UPDATE_PUBKEY

}  // namespace qm::app
