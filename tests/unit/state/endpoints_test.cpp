#include "state/endpoints.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace qm::state {
namespace {

TEST(Endpoints, EnvironmentOverridesTheBuiltInValueWhenSetValidAndNotEmpty) {
  struct Endpoint {
    const char* variable;
    std::string (*read)();
    const char* built_in;
  };
  const Endpoint endpoints[] = {
      {"QUILLMARSH_API_URL", api_base_url, QM_TEST_API_URL},
      {"QUILLMARSH_SUPABASE_URL", supabase_url, QM_TEST_SUPABASE_URL},
      {"QUILLMARSH_SUPABASE_ANON_KEY", supabase_anon_key, QM_TEST_SUPABASE_ANON_KEY},
  };
  for (const auto& e : endpoints) {
    test::ScopedEnv env;
    env.unset(e.variable);
    EXPECT_EQ(e.read(), e.built_in) << e.variable;
    env.set(e.variable, "");
    EXPECT_EQ(e.read(), e.built_in) << e.variable;
    env.set(e.variable, "bad \xFF text");
    EXPECT_EQ(e.read(), e.built_in) << e.variable;
    // Used as given: no trimming, no check of its form.
    env.set(e.variable, " http://127.0.0.1:8123/ ");
    EXPECT_EQ(e.read(), " http://127.0.0.1:8123/ ") << e.variable;
  }
}

}  // namespace
}  // namespace qm::state
