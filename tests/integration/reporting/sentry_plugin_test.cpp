// The page bridge "sentry" on the display-less shell, forwarding to the loopback ingest.
#include <gtest/gtest.h>

#include "ingest.h"
#include "reporting/sentry_plugin.h"
#include "shell/fake/fake_shell.h"

namespace qm::reporting {
namespace {

using test::payloads;

struct Answer {
  bool ok = false;
  std::string text;
};

class SentryPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mock_.on("POST", test::kIngestPath, mock::Reply::json(200, "{}"));
    auto o = test::ingest_options(mock_);
    o.auto_session_tracking = false;
    client_ = Client::create(o);
    shell::AppContext ctx;
    ctx.config.identifier = "app.quillmarsh.agent";
    for (const char* cmd : {"plugin:sentry|breadcrumb", "plugin:sentry|envelope"})
      ctx.config.permissions.allowed[cmd] = {
          shell::CommandGrant{.local = true, .windows = {"*"}, .webviews = {"*"}}};
    shell::Builder builder;
    builder.plugins.push_back(build_sentry_plugin(client_, true, false));
    app_ = shell::fake::FakeApp::create(std::move(builder), std::move(ctx));
    ASSERT_TRUE(app_->start());
  }

  Answer invoke(const std::string& cmd, nlohmann::json args) {
    Answer a;
    bool answered = false;
    app_->invoke("tray", cmd, std::move(args), [&](bool ok, std::string text) {
      a = {ok, std::move(text)};
      answered = true;
    });
    app_->run_pending();
    EXPECT_TRUE(answered) << cmd;
    return a;
  }

  mock::MockService mock_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<shell::fake::FakeApp> app_;
};

// What the browser SDK makes of an error with one attachment: no length on the event item.
std::string page_event_envelope() {
  nlohmann::json event = {
      {"event_id", "0f1e2d3c4b5a69788796a5b4c3d2e1f0"},
      {"platform", "other"},
      {"release", "page@9"},
      {"dist", "7"},
      {"environment", "production"},
      {"exception", {{"values", {{{"type", "TypeError"}, {"value", "x is undefined"}}}}}},
      {"request",
       {{"url", "qm://localhost/tray"}, {"headers", {{"User-Agent", "Mozilla/5.0"}, {"Referer", "r"}}}}},
  };
  return R"({"event_id":"0f1e2d3c4b5a69788796a5b4c3d2e1f0","sent_at":"2026-01-01T00:00:00.000Z","sdk":{"name":"sentry.javascript.browser","version":"10.8.0"}})"
         "\n{\"type\":\"event\"}\n" +
         event.dump() +
         "\n{\"type\":\"attachment\",\"length\":5,\"filename\":\"notes.txt\",\"content_type\":\"text/"
         "plain\"}\nhello";
}

TEST_F(SentryPluginTest, PageEventIsCapturedAgainNatively) {
  auto crumb =
      invoke("plugin:sentry|breadcrumb",
             {{"breadcrumb", {{"timestamp", 1.7e9}, {"category", "ui.click"}, {"message", "button#save"}}}});
  EXPECT_TRUE(crumb.ok);
  EXPECT_EQ(crumb.text, "null");

  // Once as text, once as the bytes of the same envelope.
  std::string text = page_event_envelope();
  nlohmann::json bytes = nlohmann::json::array();
  for (unsigned char c : text) bytes.push_back(c);
  for (const auto& arg : {nlohmann::json(text), bytes}) {
    mock_.clear_requests();
    auto a = invoke("plugin:sentry|envelope", {{"envelope", arg}});
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.text, "null");
    ASSERT_TRUE(client_->flush(std::chrono::seconds(10)));

    auto envs = test::envelopes(mock_);
    ASSERT_EQ(envs.size(), 1u);
    const auto* item = envs[0].find("event");
    ASSERT_NE(item, nullptr);
    auto e = nlohmann::json::parse(item->payload);
    EXPECT_EQ(e["platform"], "javascript");
    EXPECT_EQ(e["release"], release_name());
    EXPECT_FALSE(e.contains("dist"));
    EXPECT_FALSE(e.contains("environment"));
    EXPECT_FALSE(e["request"]["headers"].contains("User-Agent"));
    EXPECT_EQ(e["request"]["headers"]["Referer"], "r");
    EXPECT_EQ(e["exception"]["values"][0]["type"], "TypeError");
    ASSERT_TRUE(e.contains("breadcrumbs"));
    EXPECT_EQ(e["breadcrumbs"]["values"].back()["message"], "button#save");
    const auto* att = envs[0].find("attachment");
    ASSERT_NE(att, nullptr);
    EXPECT_EQ(att->payload, "hello");
    EXPECT_EQ(Attachment::from_item(*att).filename, "notes.txt");
    EXPECT_EQ(Attachment::from_item(*att).content_type, "text/plain");
  }
}

TEST_F(SentryPluginTest, OtherEnvelopesPassUnchanged) {
  std::string report =
      "{\"sent_at\":\"2026-01-01T00:00:00.000Z\"}\n{\"type\":\"client_report\"}\n"
      "{\"timestamp\":1.7e9,\"discarded_events\":[{\"reason\":\"sample_rate\",\"category\":\"error\","
      "\"quantity\":1}]}";
  EXPECT_TRUE(invoke("plugin:sentry|envelope", {{"envelope", report}}).ok);
  ASSERT_TRUE(client_->flush(std::chrono::seconds(10)));
  auto reqs = mock_.requests(test::kIngestPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, report);
  EXPECT_TRUE(payloads(mock_, "event").empty());
}

TEST_F(SentryPluginTest, BadArgumentsAndBrokenEnvelopes) {
  struct Case {
    const char* cmd;
    nlohmann::json args;
    bool ok;
  } cases[] = {
      {"plugin:sentry|envelope", {{"envelope", 42}}, false},
      {"plugin:sentry|envelope", {{"envelope", {1, 2, 300}}}, false},
      {"plugin:sentry|envelope", nlohmann::json::object(), false},
      {"plugin:sentry|envelope", {{"envelope", "{not an envelope"}}, true},
      {"plugin:sentry|envelope", {{"envelope", "{}\n{\"type\":\"event\",\"length\":99}\n{}"}}, true},
      {"plugin:sentry|breadcrumb", {{"breadcrumb", "text"}}, false},
      {"plugin:sentry|breadcrumb", {{"breadcrumb", {{"message", 5}}}}, false},
      {"plugin:sentry|breadcrumb", nlohmann::json::object(), false},
      {"plugin:sentry|other", nlohmann::json::object(), false},
  };
  for (const auto& c : cases) {
    auto a = invoke(c.cmd, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.cmd << " " << c.args.dump() << " -> " << a.text;
    if (c.ok) {
      EXPECT_EQ(a.text, "null");
    }
  }
  ASSERT_TRUE(client_->flush(std::chrono::seconds(10)));
  EXPECT_EQ(mock_.count(test::kIngestPath), 0u);  // nothing was sent for any of them
  EXPECT_TRUE(client_->breadcrumbs().empty());
}

TEST(SentryPageScript, HoldsTheDebugPlaceholderOnce) {
  auto tpl = sentry_page_script_template();
  auto count = [](std::string_view s, std::string_view what) {
    std::size_t n = 0;
    for (auto p = s.find(what); p != std::string_view::npos; p = s.find(what, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(tpl, "__DEBUG__"), 1u);
  auto off = sentry_page_script(false);
  EXPECT_EQ(count(off, "__DEBUG__"), 0u);
  EXPECT_NE(off.find("debug:false"), std::string::npos);
  EXPECT_NE(sentry_page_script(true).find("debug:true"), std::string::npos);
  EXPECT_NE(off.find("plugin:sentry|envelope"), std::string::npos);
  EXPECT_NE(off.find("BrowserSession"), std::string::npos);
  EXPECT_NE(off.find("10.8.0"), std::string::npos);  // the SDK's own version

  auto client = Client::create({});
  EXPECT_EQ(build_sentry_plugin(client, true, false).page_script, off);
  EXPECT_TRUE(build_sentry_plugin(client, false, false).page_script.empty());
  EXPECT_EQ(build_sentry_plugin(client, true, false).name, "sentry");
}

}  // namespace
}  // namespace qm::reporting
