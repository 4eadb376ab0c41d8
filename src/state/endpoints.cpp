#include "state/endpoints.h"

#include <cstdlib>

#include "common/text.h"

namespace qm::state {
namespace {

std::string from_env_or(const char* name, const char* built_in) {
  const char* v = std::getenv(name);
  if (v != nullptr && *v != '\0' && text::is_valid_utf8(v)) return v;
  return built_in;
}

}  // namespace

// The built-in values are build settings (QM_API_URL, QM_SUPABASE_URL, QM_SUPABASE_ANON_KEY).
std::string api_base_url() {
  return from_env_or("QUILLMARSH_API_URL", QM_BUILTIN_API_URL);
}
std::string supabase_url() {
  return from_env_or("QUILLMARSH_SUPABASE_URL", QM_BUILTIN_SUPABASE_URL);
}
std::string supabase_anon_key() {
  return from_env_or("QUILLMARSH_SUPABASE_ANON_KEY", QM_BUILTIN_SUPABASE_ANON_KEY);
}

}  // namespace qm::state
