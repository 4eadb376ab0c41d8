#include "app/dispatch.h"

#include <gtest/gtest.h>

#include <set>

#include "app/app.h"
#include "app/context.h"
#include "shell/fake/fake_shell.h"

namespace qm::app {
namespace {

using nlohmann::json;

TEST(CommandTable, EveryNameIsFoundAtItsOwnRow) {
  std::set<std::string_view> unique;
  for (const auto& c : commands()) {
    EXPECT_EQ(find_command(c.name), &c) << c.name;
    unique.insert(c.name);
  }
  EXPECT_EQ(unique.size(), commands().size());
}

// The app-only commands run on the display-less shell without set-up.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override { app = shell::fake::FakeApp::create(make_builder(), build_app_context({})); }

  struct Answer {
    bool ok;
    std::string json;
  };

  Answer call(const std::string& cmd, json args) { return call_with(cmd, std::move(args)); }
  Answer call_bytes(const std::string& cmd, std::vector<uint8_t> bytes) {
    return call_with(cmd, std::move(bytes));
  }

  Answer call_with(const std::string& cmd, std::variant<json, std::vector<uint8_t>> payload) {
    std::optional<Answer> answer;
    shell::Invocation inv{cmd, std::move(payload), "tray", true,
                          shell::Resolver([&](bool ok, std::string text) {
                            answer = Answer{ok, std::move(text)};
                          })};
    app->invoke(std::move(inv));
    EXPECT_TRUE(answer.has_value()) << cmd;
    return answer.value_or(Answer{false, ""});
  }

  std::shared_ptr<shell::fake::FakeApp> app;
};

TEST_F(DispatchTest, ArgumentFailureTexts) {
  struct Case {
    const char* cmd;
    json args;
    const char* error;
  };
  const Case cases[] = {
      {"set_tray_detached", json::object(),
       "invalid args `detached` for command `set_tray_detached`: command set_tray_detached missing required "
       "key "
       "detached"},
      {"set_tray_detached",
       {{"detached", "true"}},
       "invalid args `detached` for command `set_tray_detached`: invalid type: string \"true\", expected a "
       "boolean"},
      {"set_tray_detached",
       {{"detached", nullptr}},
       "invalid args `detached` for command `set_tray_detached`: invalid type: null, expected a boolean"},
      {"open_url",
       {{"url", 5}},
       "invalid args `url` for command `open_url`: invalid type: integer `5`, expected a string"},
      {"notify_update_ready",
       {{"title", "t"}},
       "invalid args `body` for command `notify_update_ready`: command notify_update_ready missing required "
       "key "
       "body"},
      // Arguments are read in order: the first failure is the one reported.
      {"notify_update_ready",
       {{"title", 1}},
       "invalid args `title` for command `notify_update_ready`: invalid type: integer `1`, expected a "
       "string"},
      {"hide_window",
       {{"Label", "tray"}},
       "invalid args `label` for command `hide_window`: command hide_window missing required key label"},
      {"open_dashboard",
       {{"path", false}},
       "invalid args `path` for command `open_dashboard`: invalid type: boolean `false`, expected a string"},
  };
  for (const auto& c : cases) {
    const auto answer = call(c.cmd, c.args);
    EXPECT_FALSE(answer.ok) << c.cmd << " " << c.args.dump();
    EXPECT_EQ(answer.json, json(c.error).dump()) << c.cmd << " " << c.args.dump();
  }
}

TEST_F(DispatchTest, BytesPayload) {
  const auto answer = call_bytes("hide_window", {1, 2, 3});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json,
            json("invalid args `label` for command `hide_window`: command hide_window expected a value "
                 "for key label but the IPC call used a bytes payload")
                .dump());
  // A command without payload arguments does not look at the payload.
  EXPECT_EQ(call_bytes("is_tray_detached", {1}).json, "false");
}

TEST_F(DispatchTest, OptionalArgumentsAndExtraKeys) {
  EXPECT_EQ(call("open_dashboard", json::object()).json, "null");
  EXPECT_EQ(call("open_dashboard", {{"path", nullptr}}).json, "null");
  EXPECT_EQ(call("is_tray_detached", {{"anything", 1}}).json, "false");
  const auto opened = app->records();
  EXPECT_EQ(std::count_if(opened.begin(), opened.end(),
                          [](const std::string& r) { return r.rfind("{\"open\":", 0) == 0; }),
            2);
}

TEST_F(DispatchTest, UnknownNamesAreNotHandled) {
  for (const char* name : {"Sign_out", "is_onli", "create_and_select_manual_task_", "plugin_like"}) {
    shell::Invocation inv{name, json::object(), "tray", true, shell::Resolver([](bool, std::string) {})};
    EXPECT_FALSE(invoke_handler(*app, inv)) << name;
    EXPECT_EQ(call(name, json::object()).json, json(std::string("Command ") + name + " not found").dump());
  }
}

TEST_F(DispatchTest, StateCommandsBeforeSetUp) {
  const auto answer = call("is_online", json::object());
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.json.find("state not managed"), std::string::npos) << answer.json;
  EXPECT_NE(answer.json.find("is_online"), std::string::npos) << answer.json;
}

TEST_F(DispatchTest, OpenUrlAnswersItsCheckTexts) {
  EXPECT_EQ(call("open_url", {{"url", "ftp://x.example.com"}}).json, json("unsupported url scheme").dump());
  EXPECT_EQ(call("open_url", {{"url", " https://x.example.com/a "}}).json, "null");
  EXPECT_EQ(app->records().back(), R"({"open":"https://x.example.com/a"})");
  const std::size_t opened = app->records().size();
  EXPECT_EQ(call("open_url", {{"url", "ht\ttps://x.example.com/"}}).json, json("invalid url").dump());
  EXPECT_EQ(call("open_url", {{"url", "https://x.example.com/b"}}).json, "null");
  // Only the later, clean link reached the opener.
  EXPECT_EQ(app->records().size(), opened + 1);
  EXPECT_EQ(app->records().back(), R"({"open":"https://x.example.com/b"})");
  app->fail_open_url("no handler for https");
  EXPECT_EQ(call("open_url", {{"url", "https://x.example.com/a"}}).json, json("no handler for https").dump());
}

}  // namespace
}  // namespace qm::app
