#pragma once
// The three service endpoints: built-in values of the build, each overridden by its environment
// variable when that is set, valid UTF-8 and not empty. Read afresh at every call.
#include <string>

namespace qm::state {

std::string api_base_url();       // QUILLMARSH_API_URL
std::string supabase_url();       // QUILLMARSH_SUPABASE_URL
std::string supabase_anon_key();  // QUILLMARSH_SUPABASE_ANON_KEY

}  // namespace qm::state
