// The strict reader: syntax failures, number classes, nesting, keys and positions.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "wire/json.h"
#include "wire/records.h"
#include "wire_test_util.h"

namespace qm::wire {
namespace {

using test::bare;
using test::read_then_write;

std::string read_error(std::string_view bytes) {
  auto r = read_value(bytes);
  return r ? std::string("OK") : r.error().text();
}

struct SyntaxCase {
  std::string input;
  std::string text;
  // Whether the same failure also stops the skipping of an undeclared key's value (skipping
  // decodes no text and converts no number).
  bool when_skipped = true;
};

class Syntax : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(Syntax, FailsWithItsText) {
  const auto& c = GetParam();
  EXPECT_EQ(bare(read_error(c.input)), c.text) << c.input;
}

TEST_P(Syntax, SkippedValueFailsTheSameWay) {
  const auto& c = GetParam();
  const std::string doc = "{\"tasks\":[],\"undeclared\":" + c.input;
  const auto got = read_then_write<TaskSearchResponse>(doc);
  if (c.when_skipped) {
    EXPECT_EQ(bare(got), "ERR " + c.text) << doc;
  } else {
    EXPECT_EQ(got.rfind("ERR ", 0), 0u) << "the document is still unterminated: " << doc;
    EXPECT_NE(bare(got), "ERR " + c.text) << doc;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Reader, Syntax,
    ::testing::Values(
        SyntaxCase{"", "EOF while parsing a value"}, SyntaxCase{" \t\r\n", "EOF while parsing a value"},
        SyntaxCase{"[1,", "EOF while parsing a value"}, SyntaxCase{"{\"a\":", "EOF while parsing a value"},
        SyntaxCase{"{\"a\":1,", "EOF while parsing a value"}, SyntaxCase{"[", "EOF while parsing a list"},
        SyntaxCase{"[1", "EOF while parsing a list"}, SyntaxCase{"{", "EOF while parsing an object"},
        SyntaxCase{"{\"a\"", "EOF while parsing an object"},
        SyntaxCase{"{\"a\":1", "EOF while parsing an object"},
        SyntaxCase{"\"abc", "EOF while parsing a string"}, SyntaxCase{"\"ab\\", "EOF while parsing a string"},
        SyntaxCase{"\"\\u12", "EOF while parsing a string"}, SyntaxCase{"{\"a\" 1}", "expected `:`"},
        SyntaxCase{"[1 2]", "expected `,` or `]`"}, SyntaxCase{"{\"a\":1 \"b\":2}", "expected `,` or `}`"},
        SyntaxCase{"[nul]", "expected ident"}, SyntaxCase{"[tru]", "expected ident"},
        SyntaxCase{"[fals]", "expected ident"}, SyntaxCase{"[True]", "expected value"},
        SyntaxCase{"x", "expected value"}, SyntaxCase{"[+1]", "expected value"},
        SyntaxCase{"{1:2}", "key must be a string"}, SyntaxCase{"{\"a\":1,2:3}", "key must be a string"},
        SyntaxCase{"\"\\x\"", "invalid escape"}, SyntaxCase{"\"\\u12G4\"", "invalid escape"},
        SyntaxCase{"[01]", "invalid number"}, SyntaxCase{"[-]", "invalid number"},
        SyntaxCase{"[-a]", "invalid number"}, SyntaxCase{"[1.]", "invalid number"},
        SyntaxCase{"[1.e5]", "invalid number"}, SyntaxCase{"[1e]", "invalid number"},
        SyntaxCase{"[1e+]", "invalid number"}, SyntaxCase{"[1e400]", "number out of range", false},
        SyntaxCase{"[-1e400]", "number out of range", false},
        SyntaxCase{"\"\xff\"", "invalid unicode code point", false},
        SyntaxCase{"\"\xc3\x28\"", "invalid unicode code point", false},
        SyntaxCase{"\"\xed\xa0\x80\"", "invalid unicode code point", false},
        SyntaxCase{"\"\xc0\xaf\"", "invalid unicode code point", false},
        SyntaxCase{"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string"},
        SyntaxCase{"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string"},
        SyntaxCase{"\"\\udc00\"", "lone leading surrogate in hex escape", false},
        SyntaxCase{"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape", false},
        SyntaxCase{"\"\\ud800x\"", "unexpected end of hex escape", false},
        SyntaxCase{"\"\\ud800\\n\"", "unexpected end of hex escape", false},
        SyntaxCase{"[1,]", "trailing comma"}, SyntaxCase{"{\"a\":1,}", "trailing comma"},
        SyntaxCase{"[] x", "trailing characters", false}, SyntaxCase{"{}{}", "trailing characters", false},
        SyntaxCase{std::string(128, '[') + std::string(128, ']'), "recursion limit exceeded", false}));

TEST(Reader, PositionCountsLinesFromOneAndBytesOfTheLine) {
  EXPECT_EQ(read_then_write<TaskSearchResponse>(""), "ERR EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(read_then_write<TaskSearchResponse>("{\"tasks\":[]}x"),
            "ERR trailing characters at line 1 column 13");
  EXPECT_EQ(read_then_write<TaskSearchResponse>("{\n  \"tasks\": 5\n}"),
            "ERR invalid type: integer `5`, expected a sequence at line 2 column 12");
  EXPECT_EQ(read_then_write<TaskSearchResponse>("{\n\"partial\":true\n}"),
            "ERR missing field `tasks` at line 3 column 1");
}

TEST(Reader, WhitespaceAroundTheDocumentIsAccepted) {
  EXPECT_EQ(read_then_write<TaskSearchResponse>(" \r\n\t{\"tasks\":[]} \n\n"),
            "{\"tasks\":[],\"partial\":false}");
  EXPECT_EQ(bare(read_then_write<TaskSearchResponse>("{\"tasks\":[]}\n{\"tasks\":[]}")),
            "ERR trailing characters");
}

TEST(Reader, NestingLimitCountsOnlyWhatIsRead) {
  std::string deep127 = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(read_error(deep127), "OK");
  // An undeclared key's value is skipped without a limit (and without recursion).
  const std::string skipped = "{\"tasks\":[],\"x\":" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_EQ(read_then_write<TaskSearchResponse>(skipped), "{\"tasks\":[],\"partial\":false}");
  const std::string huge =
      "{\"tasks\":[],\"x\":" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}";
  EXPECT_EQ(read_then_write<TaskSearchResponse>(huge), "{\"tasks\":[],\"partial\":false}");
  const std::string mixed = "{\"tasks\":[],\"x\":" + std::string(300, '[') +
                            "{\"k\":" + std::string(300, '[') + std::string(300, ']') + "}" +
                            std::string(299, ']') + "}}";
  EXPECT_EQ(bare(read_then_write<TaskSearchResponse>(mixed)), "ERR expected `,` or `]`");
}

struct TypeCase {
  const char* name;
  test::Reader read;
  std::string input;
  std::string expected;
};

class Values : public ::testing::TestWithParam<TypeCase> {};

TEST_P(Values, ReadAsTheirTypeSays) {
  const auto& c = GetParam();
  EXPECT_EQ(bare(c.read(c.input)), c.expected) << c.input;
}

// Tiny records, one member of each type, to reach each value reader alone.
struct U32Box {
  std::uint32_t v = 0;
  static constexpr std::string_view wire_name = "U32Box";
  static constexpr auto fields() { return std::tuple{required("v", &U32Box::v)}; }
};
struct U64Box {
  std::uint64_t v = 0;
  static constexpr std::string_view wire_name = "U64Box";
  static constexpr auto fields() { return std::tuple{required("v", &U64Box::v)}; }
};
struct I64Box {
  std::int64_t v = 0;
  static constexpr std::string_view wire_name = "I64Box";
  static constexpr auto fields() { return std::tuple{required("v", &I64Box::v)}; }
};
struct FlagBox {
  bool v = false;
  static constexpr std::string_view wire_name = "FlagBox";
  static constexpr auto fields() { return std::tuple{required("v", &FlagBox::v)}; }
};
struct TextBox {
  std::string v;
  static constexpr std::string_view wire_name = "TextBox";
  static constexpr auto fields() { return std::tuple{required("v", &TextBox::v)}; }
};

const auto u32 = &read_then_write<U32Box>;
const auto u64 = &read_then_write<U64Box>;
const auto i64 = &read_then_write<I64Box>;
const auto flag = &read_then_write<FlagBox>;
const auto text = &read_then_write<TextBox>;
const auto u32_arg = &test::arg_then_write<U32Box>;
const auto i64_arg = &test::arg_then_write<I64Box>;
const auto text_arg = &test::arg_then_write<TextBox>;

INSTANTIATE_TEST_SUITE_P(
    Reader, Values,
    ::testing::Values(
        TypeCase{"u32_max", u32, R"({"v":4294967295})", R"({"v":4294967295})"},
        TypeCase{"u32_over", u32, R"({"v":4294967296})",
                 "ERR invalid value: integer `4294967296`, expected u32"},
        TypeCase{"u32_negative", u32, R"({"v":-1})", "ERR invalid value: integer `-1`, expected u32"},
        TypeCase{"u32_fraction", u32, R"({"v":1.5})", "ERR invalid type: floating point `1.5`, expected u32"},
        TypeCase{"u32_point_zero", u32, R"({"v":5.0})",
                 "ERR invalid type: floating point `5.0`, expected u32"},
        TypeCase{"u32_exponent", u32, R"({"v":5e0})", "ERR invalid type: floating point `5.0`, expected u32"},
        TypeCase{"u32_minus_zero", u32, R"({"v":-0})",
                 "ERR invalid type: floating point `-0.0`, expected u32"},
        TypeCase{"u32_string", u32, R"({"v":"5"})", "ERR invalid type: string \"5\", expected u32"},
        TypeCase{"u32_null", u32, R"({"v":null})", "ERR invalid type: null, expected u32"},
        TypeCase{"u32_beyond_u64", u32, R"({"v":18446744073709551616})",
                 "ERR invalid type: floating point `18446744073709551616.0`, expected u32"},
        TypeCase{"u64_max", u64, R"({"v":18446744073709551615})", R"({"v":18446744073709551615})"},
        TypeCase{"u64_negative", u64, R"({"v":-1})", "ERR invalid value: integer `-1`, expected u64"},
        TypeCase{"i64_max", i64, R"({"v":9223372036854775807})", R"({"v":9223372036854775807})"},
        TypeCase{"i64_min", i64, R"({"v":-9223372036854775808})", R"({"v":-9223372036854775808})"},
        TypeCase{"i64_over", i64, R"({"v":9223372036854775808})",
                 "ERR invalid value: integer `9223372036854775808`, expected i64"},
        TypeCase{"i64_below", i64, R"({"v":-9223372036854775809})",
                 "ERR invalid type: floating point `-9223372036854775808.0`, expected i64"},
        TypeCase{"flag_string", flag, R"({"v":"true"})",
                 "ERR invalid type: string \"true\", expected a boolean"},
        TypeCase{"flag_number", flag, R"({"v":1})", "ERR invalid type: integer `1`, expected a boolean"},
        TypeCase{"text_null", text, R"({"v":null})", "ERR invalid type: null, expected a string"},
        TypeCase{"text_array", text, R"({"v":[1]})", "ERR invalid type: sequence, expected a string"},
        TypeCase{"text_object", text, R"({"v":{}})", "ERR invalid type: map, expected a string"},
        TypeCase{"text_flag", text, R"({"v":false})", "ERR invalid type: boolean `false`, expected a string"},
        TypeCase{"text_escapes_resolved", text, R"({"v":"a\"b\\c\/\u00e9\ud83d\ude00"})",
                 "{\"v\":\"a\\\"b\\\\c/\xc3\xa9\xf0\x9f\x98\x80\"}"},
        TypeCase{"found_string_quoted", u32, R"({"v":"say \"hi\" \\ there"})",
                 "ERR invalid type: string \"say \\\"hi\\\" \\\\ there\", expected u32"},
        TypeCase{"record_not_an_object", u32, "5", "ERR invalid type: integer `5`, expected struct U32Box"},
        TypeCase{"record_as_array", u32, "[1]", "ERR invalid type: sequence, expected struct U32Box"},
        TypeCase{"key_escape_matches", u32, R"({"\u0076":7})", R"({"v":7})"},
        TypeCase{"key_case_differs", u32, R"({"V":7})", "ERR missing field `v`"},
        TypeCase{"duplicate_equal", u32, R"({"v":1,"v":1})", "ERR duplicate field `v`"},
        TypeCase{"duplicate_after_null", text, R"({"v":null,"v":"x"})",
                 "ERR invalid type: null, expected a string"},
        TypeCase{"undeclared_twice", u32, R"({"x":1,"v":2,"x":[]})", R"({"v":2})"},
        TypeCase{"undeclared_bad_utf8_skipped", u32, "{\"x\":\"\xff\",\"v\":2}", R"({"v":2})"},
        TypeCase{"undeclared_big_number_skipped", u32, R"({"x":1e999,"v":2})", R"({"v":2})"},
        // Arguments: the same failures, without a position.
        TypeCase{"arg_u32_over", u32_arg, R"({"v":4294967296})",
                 "ERR invalid value: integer `4294967296`, expected u32"},
        TypeCase{"arg_u32_negative", u32_arg, R"({"v":-1})", "ERR invalid value: integer `-1`, expected u32"},
        TypeCase{"arg_u32_float", u32_arg, R"({"v":5.0})",
                 "ERR invalid type: floating point `5.0`, expected u32"},
        TypeCase{"arg_i64_min", i64_arg, R"({"v":-9223372036854775808})", R"({"v":-9223372036854775808})"},
        TypeCase{"arg_text_null", text_arg, R"({"v":null})", "ERR invalid type: null, expected a string"},
        TypeCase{"arg_missing", text_arg, R"({})", "ERR missing field `v`"},
        TypeCase{"arg_not_object", text_arg, R"("x")",
                 "ERR invalid type: string \"x\", expected struct TextBox"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Reader, DuplicateKeyFailsEvenWhenTheFirstWasNull) {
  EXPECT_EQ(bare(read_then_write<TaskRef>(
                R"({"title":null,"title":"x","id":"1","provider":"p","external_id":"e"})")),
            "ERR duplicate field `title`");
}

TEST(Reader, ArgumentFailuresCarryNoPosition) {
  auto v = read_value(R"({"v":"5"})");
  ASSERT_TRUE(v);
  auto r = read_arg<U32Box>(*v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid type: string \"5\", expected u32");
}

TEST(Reader, GenericValueKeepsNumberClassesAndLastDuplicate) {
  auto v = read_value(R"({"b":[1,-2,1.5,-0,18446744073709551616],"a":1,"a":"last"})");
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)["b"][0].is_number_unsigned());
  EXPECT_TRUE((*v)["b"][1].is_number_integer());
  EXPECT_TRUE((*v)["b"][2].is_number_float());
  EXPECT_TRUE((*v)["b"][3].is_number_float());
  EXPECT_TRUE(std::signbit((*v)["b"][3].get<double>()));
  EXPECT_TRUE((*v)["b"][4].is_number_float());
  EXPECT_EQ((*v)["a"], "last");
  EXPECT_EQ(write_compact(*v), R"({"a":"last","b":[1,-2,1.5,-0.0,18446744073709551616.0]})");
}

TEST(Reader, TinyNumbersUnderflowToZero) {
  auto v = read_value("[1e-400,-1e-400,4.9e-324]");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[0].get<double>(), 0.0);
  EXPECT_TRUE(std::signbit((*v)[1].get<double>()));
  EXPECT_GT((*v)[2].get<double>(), 0.0);
}

// A record that also reads as an array of its values, as the settings file may be written.
struct Settings {
  std::optional<std::string> team;
  bool shown = false;
  bool on = true;
  static constexpr std::string_view wire_name = "Settings";
  static constexpr bool reads_sequence = true;
  static constexpr auto fields() {
    return std::tuple{optional("team", &Settings::team), defaulted("shown", &Settings::shown),
                      defaulted("on", &Settings::on)};
  }
};

TEST(Reader, SequenceFormTakesValuesInDeclarationOrder) {
  EXPECT_EQ(read_then_write<Settings>(R"(["t",true,false])"), R"({"team":"t","shown":true,"on":false})");
  EXPECT_EQ(read_then_write<Settings>(R"([null])"), R"({"team":null,"shown":false,"on":true})");
  EXPECT_EQ(bare(read_then_write<Settings>(R"([])")),
            "ERR invalid length 0, expected struct Settings with 3 elements");
  EXPECT_EQ(bare(read_then_write<Settings>(R"(["t",true,false,1])")), "ERR trailing characters");
  EXPECT_EQ(bare(read_then_write<Settings>(R"(["t",])")), "ERR trailing comma");
  EXPECT_EQ(bare(read_then_write<Settings>(R"(["t",1])")),
            "ERR invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(test::arg_then_write<Settings>(R"(["t"])"), R"({"team":"t","shown":false,"on":true})");
  EXPECT_EQ(test::arg_then_write<Settings>(R"(["t",true,true,true])"),
            "ERR invalid length 4, expected fewer elements in array");
  EXPECT_EQ(bare(read_then_write<TaskRef>(R"(["1","p","e"])")),
            "ERR invalid type: sequence, expected struct TaskRef");
}

TEST(Reader, GenericArgumentNestsAtMost127Levels) {
  nlohmann::json deep = nlohmann::json::array();
  for (int i = 1; i < 127; ++i) deep = nlohmann::json::array({std::move(deep)});
  EXPECT_TRUE(read_arg<nlohmann::json>(deep));
  deep = nlohmann::json::array({std::move(deep)});
  auto r = read_arg<nlohmann::json>(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "recursion limit exceeded");
}

TEST(Reader, InvalidTextInAGenericValueArgumentIsRefused) {
  nlohmann::json v = {{"v", std::string("\xff")}};
  auto r = read_arg<TextBox>(v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid unicode code point");
}

}  // namespace
}  // namespace qm::wire
