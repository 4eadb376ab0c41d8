#include "common/error.h"

#include <system_error>

namespace qm {

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

Error errno_error(int err, std::string_view context) {
  std::string text = errno_text(err);
  if (!context.empty()) text = std::string(context) + ": " + text;
  return Error(std::move(text), ErrorCode::system_error(err));
}

}  // namespace qm
