#include "reporting/log_pipeline.h"

#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

namespace qm::reporting {
namespace {

using log::Level;
constexpr std::string_view kAuth = "quillmarsh_agent_lib::auth";
constexpr std::string_view kApi = "quillmarsh_agent_lib::api";

TEST(LogFilter, DirectiveTable) {
  struct Probe {
    Level level;
    std::string_view target;
    bool enabled;
  };
  struct Case {
    std::string_view spec;
    std::vector<std::string> bad;
    std::vector<Probe> probes;
  } cases[] = {
      // Unset or nothing usable: errors only.
      {"", {}, {{Level::Error, kAuth, true}, {Level::Warn, kAuth, false}, {Level::Info, "glib", false}}},
      {" , ,", {}, {{Level::Error, kAuth, true}, {Level::Warn, kAuth, false}}},
      {"loud", {"loud"}, {{Level::Error, kAuth, true}, {Level::Warn, kAuth, false}}},
      {"info", {}, {{Level::Info, kAuth, true}, {Level::Warn, "glib", true}, {Level::Debug, kAuth, false}}},
      {"DEBUG", {}, {{Level::Debug, kApi, true}, {Level::Trace, kApi, false}}},
      {"off", {}, {{Level::Error, kAuth, false}}},
      // The longest matching target prefix wins.
      {"warn,quillmarsh_agent_lib::auth=trace",
       {},
       {{Level::Trace, kAuth, true}, {Level::Info, kApi, false}, {Level::Warn, kApi, true}}},
      {"quillmarsh_agent_lib=debug,quillmarsh_agent_lib::api=error",
       {},
       {{Level::Debug, kAuth, true},
        {Level::Warn, kApi, false},
        {Level::Error, kApi, true},
        // A target that no directive names is off once any directive parsed.
        {Level::Error, "glib", false}}},
      {" info , quillmarsh_agent_lib::auth = off ",
       {},
       {{Level::Error, kAuth, false}, {Level::Info, kApi, true}}},
      // Bad directives are dropped, good ones kept.
      {"auth=loud,=info,a b=info,x=y=z,info",
       {"auth=loud", "=info", "a b=info", "x=y=z"},
       {{Level::Info, kAuth, true}, {Level::Debug, kAuth, false}}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> bad;
    auto f = LogFilter::parse(c.spec, &bad);
    EXPECT_EQ(bad, c.bad) << c.spec;
    for (const auto& p : c.probes)
      EXPECT_EQ(f.enabled(p.level, p.target), p.enabled)
          << "spec '" << c.spec << "' " << log::level_name(p.level) << " " << p.target;
  }
}

TEST(LogFilter, MaxLevelBoundsForwardedLibraryRecords) {
  EXPECT_EQ(LogFilter::parse("").max_level(), Level::Error);
  EXPECT_EQ(LogFilter::parse("info,quillmarsh_agent_lib=trace").max_level(), Level::Trace);
  EXPECT_EQ(LogFilter::parse("off").max_level(), std::nullopt);
}

TEST(LogColors, NoColorTable) {
  struct Case {
    const char* value;
    bool colors;
  } cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"0", false}, {"yes", false}};
  for (const auto& c : cases) EXPECT_EQ(colors_enabled(c.value), c.colors) << (c.value ? c.value : "(unset)");
}

TEST(LogFormat, DefaultLineWithAndWithoutColour) {
  log::Field fields[] = {{"status", "503"}, {"url", "http://127.0.0.1/x"}};
  log::Record r{Level::Warn, kAuth, "refresh: service unavailable", fields};
  auto when = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + std::chrono::hours(3) +
              std::chrono::minutes(4) + std::chrono::seconds(5) + std::chrono::microseconds(6);
  EXPECT_EQ(format_line(r, when, false),
            "2026-01-02T03:04:05.000006Z  WARN quillmarsh_agent_lib::auth: refresh: service unavailable "
            "status=503 url=http://127.0.0.1/x");
  auto colored = format_line(r, when, true);
  EXPECT_NE(colored.find("\x1b[33m WARN\x1b[0m"), std::string::npos) << colored;
  EXPECT_NE(colored.find("refresh: service unavailable"), std::string::npos);
  r.level = Level::Error;
  EXPECT_NE(format_line(r, when, false).find("Z ERROR quillmarsh_agent_lib::auth: "), std::string::npos);
}

// A reply body logged as a field cannot forge a line, move the terminal's cursor or flood the
// log; secrets in it are filtered before it is cut.
TEST(LogFormat, ValuesCannotForgeLinesOrEscapeSequences) {
  const std::string forged =
      "oops\n2026-01-02T03:04:05.000006Z ERROR quillmarsh_agent_lib::auth: forged\r\x1b[2K\x1b]0;t\x07"
      "\xC2\x9B"
      "31m\xFF\x7F\tend caf\xC3\xA9";
  log::Field fields[] = {{"body", forged}};
  log::Record r{Level::Warn, kApi, "search_tasks failed\nERROR fake", fields};
  const auto when = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2};
  for (bool color : {false, true}) {
    const std::string line = format_line(r, when, color);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.find('\r'), std::string::npos);
    EXPECT_EQ(line.find("\x1b]"), std::string::npos);
    EXPECT_EQ(line.find("\x1b[2K"), std::string::npos);
    EXPECT_NE(line.find("search_tasks failed\\nERROR fake"), std::string::npos) << line;
    EXPECT_NE(
        line.find("oops\\n2026-01-02T03:04:05.000006Z ERROR quillmarsh_agent_lib::auth: forged\\r\\x1b[2K"
                  "\\x1b]0;t\\x07\\u{9b}31m\\xff\\x7f\\tend caf\xC3\xA9"),
        std::string::npos)
        << line;
  }

  const std::string long_body = "token=" + std::string(3000, 's') + " tail";
  log::Field long_fields[] = {{"body", long_body}, {"text", std::string(5000, 'a')}};
  r.fields = long_fields;
  const std::string line = format_line(r, when, false);
  EXPECT_EQ(line.find("sss"), std::string::npos) << "scrubbed before it is cut";
  EXPECT_NE(line.find("body=token=[Filtered] tail"), std::string::npos);
  EXPECT_NE(line.find(" text=" + std::string(2048, 'a') + "...(2952 more bytes)"), std::string::npos);
  EXPECT_LT(line.size(), 2300u);
  // A header written out in a library's message or in a value is a secret like the others.
  log::Field header_fields[] = {{"request", "GET / HTTP/1.1\r\nCookie: sid=abc; theme=dark\r\n"}};
  const log::Record header{Level::Debug, "libsoup", "< Set-Cookie: sid=abc; HttpOnly", header_fields};
  const std::string header_line = format_line(header, when, false);
  EXPECT_EQ(header_line.find("sid"), std::string::npos) << header_line;
  EXPECT_NE(header_line.find(
                "libsoup: < Set-Cookie: [Filtered] request=GET / HTTP/1.1\\r\\nCookie: [Filtered]\\r\\n"),
            std::string::npos)
      << header_line;
  // The agent's own lines filter every form the scrubber knows, in the message and in the fields.
  log::Field body_fields[] = {{"body", R"({"refresh_token":"rt-77","access_token": "at-77"})"},
                              {"url", "https://mia:pw-77@host.example/?state=st-77"}};
  const log::Record body{Level::Warn, kApi, "refresh: sent bearer\tbt-77", body_fields};
  const std::string body_line = format_line(body, when, false);
  EXPECT_EQ(body_line.find("-77"), std::string::npos) << body_line;
  EXPECT_NE(body_line.find("refresh: sent bearer\\t[Filtered]"), std::string::npos) << body_line;
  // A cut never splits a character.
  EXPECT_EQ(log::escape_value("ab\xC3\xA9", 3), "ab...(2 more bytes)");
}

TEST(LogPipeline, PrintsWhatTheFilterAdmits) {
  std::ostringstream out;
  auto logger = std::make_shared<spdlog::logger>("t", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  auto sink = make_log_pipeline(nullptr, {LogFilter::parse("info"), false, logger});
  auto emit = [&](Level l, std::string_view msg) {
    if (sink->enabled(l, kAuth)) sink->write(log::Record{l, kAuth, msg, {}});
  };
  emit(Level::Info, "shown: info");
  emit(Level::Debug, "hidden: debug");
  emit(Level::Error, "shown: error");
  auto text = out.str();
  EXPECT_NE(text.find("INFO quillmarsh_agent_lib::auth: shown: info\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ERROR quillmarsh_agent_lib::auth: shown: error\n"), std::string::npos);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_EQ(text.find("\x1b["), std::string::npos);
}

}  // namespace
}  // namespace qm::reporting
