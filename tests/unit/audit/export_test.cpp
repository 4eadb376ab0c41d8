#include <gtest/gtest.h>

#include "audit/audit_log.h"
#include "audit_test_support.h"
#include "test_support.h"

namespace qm::audit {
namespace {

class Export : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = AuditLog::open(path());
    ASSERT_TRUE(opened);
    log = *opened;
  }
  std::filesystem::path path() const { return dir.path() / "audit.sqlite"; }
  test::TempDir dir;
  std::shared_ptr<AuditLog> log;
};

TEST_F(Export, EmptyTableIsTheBareBrackets) {
  auto text = export_audit_json(*log);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "[]");
}

TEST_F(Export, IndentedNewestFirstWithEscapes) {
  test::insert_rows(path(),
                    {{"signed_in", "2026-03-01 10:05:00"}, {"say \"hi\"\n\\", "2026-03-01 10:06:00"}});
  auto text = export_audit_json(*log);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "[\n"
            "  {\n"
            "    \"event_type\": \"say \\\"hi\\\"\\n\\\\\",\n"
            "    \"created_at\": \"2026-03-01 10:06:00\"\n"
            "  },\n"
            "  {\n"
            "    \"event_type\": \"signed_in\",\n"
            "    \"created_at\": \"2026-03-01 10:05:00\"\n"
            "  }\n"
            "]");
}

TEST_F(Export, HoldsAtMostTenThousandRows) {
  std::vector<std::pair<std::string, std::string>> rows(10'050, {"heartbeat_sent", "2026-03-01 10:05:00"});
  rows.back().first = "newest";
  rows.front().first = "oldest";
  test::insert_rows(path(), rows);
  auto text = export_audit_json(*log);
  ASSERT_TRUE(text);
  std::size_t objects = 0;
  for (std::size_t at = text->find("\"event_type\""); at != std::string::npos;
       at = text->find("\"event_type\"", at + 1))
    ++objects;
  EXPECT_EQ(objects, 10'000u);
  EXPECT_NE(text->find("\"newest\""), std::string::npos);
  EXPECT_EQ(text->find("\"oldest\""), std::string::npos);
}

}  // namespace
}  // namespace qm::audit
