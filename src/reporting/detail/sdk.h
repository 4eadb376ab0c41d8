#pragma once
// How the client names itself to the reporting service.
#include <string_view>

#include "common/product.h"

namespace qm::reporting {

inline constexpr std::string_view kSdkName = "quillmarsh.native";
inline constexpr std::string_view kSdkVersion = product::kPackageVersion;

}  // namespace qm::reporting
