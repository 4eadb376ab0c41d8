#include "app/build_info.h"

#include "common/product.h"

// A program that builds this file with a version of its own defines it first.
#ifndef QM_BUILTIN_APP_VERSION
#define QM_BUILTIN_APP_VERSION product::kAppVersion
#endif

namespace qm::app {

std::string_view app_version() {
  return QM_BUILTIN_APP_VERSION;
}
std::string_view updater_endpoint() {
  return QM_BUILTIN_UPDATE_URL;
}
std::string_view updater_pubkey() {
  return QM_BUILTIN_UPDATE_PUBKEY;
}

}  // namespace qm::app
