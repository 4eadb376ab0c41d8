#include "app/page_types.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::app {
namespace {

struct Inner {
  std::string name;
  static constexpr std::string_view wire_name = "Inner";
  static constexpr auto fields() { return std::tuple{wire::required("name", &Inner::name)}; }
};

// One member of each reading.
struct Sample {
  std::string id;
  std::optional<std::uint32_t> count;
  std::vector<Inner> items;
  wire::MaybeAbsent<std::string> note;
  static constexpr std::string_view wire_name = "Sample";
  static constexpr auto fields() {
    return std::tuple{wire::required("id", &Sample::id), wire::optional("count", &Sample::count),
                      wire::defaulted("items", &Sample::items), wire::keep_absent("note", &Sample::note)};
  }
};

struct Request {
  std::optional<std::string> label;
  static constexpr std::string_view wire_name = "Request";
  static constexpr bool omit_none = true;
  static constexpr auto fields() { return std::tuple{wire::optional("label", &Request::label)}; }
};

TEST(PageTypes, ARecordIsWrittenInTheFormItsReaderMeetsIt) {
  struct Case {
    Reader reader;
    const char* sample;
  };
  for (const auto& c : {
           // The core always writes a defaulted key; it may be left out of what the core reads.
           Case{Reader::page,
                "{\n  id: string;\n  count?: number | null;\n  items: Inner[];\n  note?: string | null;\n}"},
           Case{Reader::core,
                "{\n  id: string;\n  count?: number | null;\n  items?: Inner[];\n  note?: string | null;\n}"},
       }) {
    PageTypes types;
    EXPECT_EQ(types.of<Sample>(c.reader), "Sample");
    EXPECT_EQ(types.interfaces().at("Sample"), c.sample);
    EXPECT_EQ(types.interfaces().at("Inner"), "{\n  name: string;\n}");
  }
}

TEST(PageTypes, OneTheCoreWritesAndReadsTakesTheFormThePagesRead) {
  PageTypes types;
  types.of<Sample>(Reader::core);
  types.of<Sample>(Reader::page);
  types.of<Sample>(Reader::core);
  EXPECT_EQ(types.interfaces().at("Sample").find("items?:"), std::string::npos);
}

TEST(PageTypes, ValuesAndRecordsThatOmitNone) {
  PageTypes types;
  EXPECT_EQ(types.of<void>(Reader::page), "null");
  EXPECT_EQ(types.of<bool>(Reader::page), "boolean");
  EXPECT_EQ(types.of<std::optional<std::vector<std::optional<std::string>>>>(Reader::page),
            "(string | null)[] | null");
  EXPECT_EQ(types.of<nlohmann::json>(Reader::page), "unknown");
  // Left out, never null, when the core writes none.
  types.of<Request>(Reader::page);
  EXPECT_EQ(types.interfaces().at("Request"), "{\n  label?: string;\n}");
}

}  // namespace
}  // namespace qm::app
