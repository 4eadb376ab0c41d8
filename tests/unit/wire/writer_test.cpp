// The compact and indented writers, and the query strings of GET requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/json.h"
#include "wire/query.h"
#include "wire/records.h"

namespace qm::wire {
namespace {

TEST(Writer, EscapesOnlyWhatJsonNeeds) {
  const std::string text = "q\" b\\ n\n \x01 \x1f t\t r\r f\f b\b / \x7f \xc3\xa9";
  EXPECT_EQ(write_compact(text), "\"q\\\" b\\\\ n\\n \\u0001 \\u001f t\\t r\\r f\\f b\\b / \x7f \xc3\xa9\"");
  // What is written reads back as the same text.
  EXPECT_EQ(read_document<std::string>(write_compact(text)).value(), text);
}

TEST(Writer, GenericValueKeysInAscendingByteOrder) {
  nlohmann::json v = nlohmann::json::object();
  v["b"] = 1;
  v["a"] = nlohmann::json::array({true, nullptr, -3, 2.5});
  v["B"] = "x";
  v["\xc3\xa9"] = nlohmann::json::object();
  EXPECT_EQ(write_compact(v), "{\"B\":\"x\",\"a\":[true,null,-3,2.5],\"b\":1,\"\xc3\xa9\":{}}");
}

struct Flags {
  std::optional<std::string> team_id;
  bool widget_visible = false;
  bool online = true;
  static constexpr std::string_view wire_name = "Flags";
  static constexpr auto fields() {
    return std::tuple{optional("team_id", &Flags::team_id),
                      defaulted("widget_visible", &Flags::widget_visible),
                      defaulted("online", &Flags::online)};
  }
};

TEST(Writer, IndentedRecordOneKeyALine) {
  EXPECT_EQ(write_indented(Flags{}),
            "{\n  \"team_id\": null,\n  \"widget_visible\": false,\n  \"online\": true\n}");
  EXPECT_EQ(read_document<Flags>(write_indented(Flags{"t", true, false})).value().team_id, "t");
}

struct Row {
  std::string event_type;
  std::string created_at;
  static constexpr std::string_view wire_name = "Row";
  static constexpr auto fields() {
    return std::tuple{required("event_type", &Row::event_type), required("created_at", &Row::created_at)};
  }
};

TEST(Writer, IndentedListOfRecords) {
  const std::vector<Row> rows = {{"signed_in", "2026-01-01 10:00:00"}, {"sign_out", "2026-01-01 11:00:00"}};
  EXPECT_EQ(write_indented(rows),
            "[\n"
            "  {\n"
            "    \"event_type\": \"signed_in\",\n"
            "    \"created_at\": \"2026-01-01 10:00:00\"\n"
            "  },\n"
            "  {\n"
            "    \"event_type\": \"sign_out\",\n"
            "    \"created_at\": \"2026-01-01 11:00:00\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(write_indented(std::vector<Row>{}), "[]");
  EXPECT_EQ(write_indented(nlohmann::json::parse(R"({"b":[],"a":{"x":[1]}})")),
            "{\n  \"a\": {\n    \"x\": [\n      1\n    ]\n  },\n  \"b\": []\n}");
}

TEST(Writer, FloatsInShortestFormWithAFraction) {
  EXPECT_EQ(write_compact(nlohmann::json::array({5.0, -0.0, 0.1, 1e300})), "[5.0,-0.0,0.1,1e+300]");
}

TEST(Query, FormUrlEncodedPairsInOrder) {
  EXPECT_EQ(query_string({{"teamId", "t 1"}, {"q", "a b&c\xc3\xa9*-._~"}}),
            "teamId=t+1&q=a+b%26c%C3%A9*-._%7E");
  EXPECT_EQ(query_string({{"teamId", "t"}, {"q", ""}}), "teamId=t&q=");
  EXPECT_EQ(query_string({}), "");
}

}  // namespace
}  // namespace qm::wire
