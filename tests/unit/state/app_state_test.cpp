#include "state/app_state.h"

#include <gtest/gtest.h>

#include "audit/audit_log.h"
#include "common/runtime.h"
#include "platform/probes/probes.h"
#include "shell/fake/fake_shell.h"
#include "state/persisted_config.h"
#include "test_support.h"

namespace qm::state {
namespace {

using test::read_file;
using test::write_file;

class AppStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", (root.path() / "home").string());
    env.set("XDG_DATA_HOME", (root.path() / "data").string());
    env.set("TMPDIR", (root.path() / "tmp").string());
    env.set("QUILLMARSH_API_URL", "http://127.0.0.1:1/");
    app = shell::fake::FakeApp::create({}, context());
  }

  static shell::AppContext context() {
    shell::AppContext c;
    c.config.identifier = "app.quillmarsh.agent";
    return c;
  }

  // As the set-up step builds it.
  Result<std::shared_ptr<AppState>> create() {
    TRY_LET(dir, prepare_data_folder(app->app_data_dir()));
    return AppState::create(std::move(dir), {.clock = std::make_shared<ManualClock>(),
                                             .runtime = runtime,
                                             .probes = std::make_shared<platform::FixedProbes>(
                                                 std::chrono::milliseconds(0), "")});
  }

  std::filesystem::path data_dir() const { return root.path() / "data" / "app.quillmarsh.agent"; }

  test::TempDir root;
  test::ScopedEnv env;
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(1);
  std::shared_ptr<shell::fake::FakeApp> app;
};

TEST_F(AppStateTest, BuildsInTheAppDataFolderWithStartValues) {
  auto state = create();
  ASSERT_TRUE(state) << state.error().text();
  auto& s = **state;
  EXPECT_EQ(s.data_dir, data_dir());
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "audit.sqlite"));
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "state.json"));  // read, never written
  EXPECT_EQ(api_base(s), "http://127.0.0.1:1/");
  const auto p = s.presence.copy();
  EXPECT_EQ(p.team_id, std::nullopt);
  EXPECT_EQ(p.manual_status, std::nullopt);
  EXPECT_EQ(p.away_reason, std::nullopt);
  EXPECT_EQ(p.last_manual_online_change, std::nullopt);
  EXPECT_TRUE(p.connected);
  EXPECT_TRUE(p.online);
  const auto a = s.activity.copy();
  EXPECT_EQ(a.session_active_seconds + a.session_idle_seconds + a.today_active_seconds +
                a.today_idle_seconds + a.task_active_seconds + a.task_idle_seconds,
            0u);
  EXPECT_FALSE(a.task_present);
  auto auth = s.auth.try_lock();
  ASSERT_TRUE(auth);
  EXPECT_EQ((*auth)->access_token, std::nullopt);
  EXPECT_EQ((*auth)->expires_at, std::nullopt);
  auto realtime = s.realtime.try_lock();
  ASSERT_TRUE(realtime);
  EXPECT_EQ((*realtime)->token, std::nullopt);
  EXPECT_TRUE(s.audit->record("signed_in"));

  // The base URL is the one read at construction.
  env.set("QUILLMARSH_API_URL", "http://127.0.0.1:2");
  EXPECT_EQ(api_base(s), "http://127.0.0.1:1/");
}

TEST_F(AppStateTest, TeamAndOnlineComeFromTheSettings) {
  write_file(data_dir() / "state.json", R"({"team_id":"team-9","online":false,"tray_detached":true})");
  auto state = create();
  ASSERT_TRUE(state) << state.error().text();
  const auto p = (*state)->presence.copy();
  EXPECT_EQ(p.team_id, "team-9");
  EXPECT_FALSE(p.online);
  EXPECT_TRUE(p.connected);
}

TEST_F(AppStateTest, DamagedSettingsStartSignedOutAndOnlineAndStayUntouched) {
  const std::string damaged = R"({"team_id":"team-9","online":false)";
  write_file(data_dir() / "state.json", damaged);
  auto state = create();
  ASSERT_TRUE(state) << state.error().text();
  const auto p = (*state)->presence.copy();
  EXPECT_EQ(p.team_id, std::nullopt);
  EXPECT_TRUE(p.online);
  EXPECT_EQ(read_file(data_dir() / "state.json"), damaged);
}

TEST_F(AppStateTest, WithoutAnAppDataFolderTheTemporaryFolderIsUsed) {
  env.unset("HOME");
  env.unset("XDG_DATA_HOME");
  auto state = create();
  ASSERT_TRUE(state) << state.error().text();
  const auto expected = root.path() / "tmp" / "quillmarsh";
  EXPECT_EQ((*state)->data_dir, expected);
  EXPECT_TRUE(std::filesystem::exists(expected / "audit.sqlite"));
  EXPECT_EQ(std::filesystem::status(expected).permissions(), std::filesystem::perms::owner_all);
  ASSERT_TRUE(persist_online(**state, false));
  EXPECT_TRUE(std::filesystem::exists(expected / "state.json"));
}

// A data folder an earlier build left open to everyone is closed at start, and what a write of
// the settings cut short by a kill left in it is gone.
TEST_F(AppStateTest, AnOpenDataFolderIsClosedAndStaleWritesCleared) {
  std::filesystem::create_directories(data_dir());
  std::filesystem::permissions(data_dir(), std::filesystem::perms(0777));
  write_file(data_dir() / "state.json.Ab12Cd", "{\"team_id\":");
  auto state = create();
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(std::filesystem::status(data_dir()).permissions(), std::filesystem::perms(0700));
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "state.json.Ab12Cd"));
}

TEST_F(AppStateTest, ConstructionFailures) {
  {
    // The audit log never stops construction (the audit log's own tests): a folder in its place is
    // set aside and a new log begins.
    std::filesystem::create_directories(data_dir() / "audit.sqlite");
    auto state = create();
    ASSERT_TRUE(state) << state.error().text();
    EXPECT_TRUE(std::filesystem::is_regular_file(data_dir() / "audit.sqlite"));
  }
  {
    std::filesystem::remove_all(root.path() / "data");
    write_file(root.path() / "data", "a file where the data folder should be");
    auto state = create();
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().text(), "Not a directory");
  }
}

// Passwords and tokens go to the API base: an overridden one takes plain HTTP only to this
// machine, and any other stops the start with the reason (the built-in base is not used instead).
TEST_F(AppStateTest, ApiBaseTakesPlainHttpOnlyToThisMachine) {
  for (const char* base :
       {"https://api.example", "http://127.0.0.1:9", "http://localhost:9", "http://[::1]:9/"}) {
    env.set("QUILLMARSH_API_URL", base);
    auto state = create();
    ASSERT_TRUE(state) << base << ": " << state.error().text();
    EXPECT_EQ(api_base(**state), base);
  }
  for (const char* base : {"http://127.0.0.2:9", "http://api.example", "HTTP://10.0.0.1", "ftp://127.0.0.1/",
                           "http://127.0.0.1.example/", "not a url"}) {
    env.set("QUILLMARSH_API_URL", base);
    auto state = create();
    ASSERT_FALSE(state) << base;
    EXPECT_EQ(state.error().text(), "refusing the address " + std::string(base) +
                                        ": plain http goes only to this machine (127.0.0.1, localhost or "
                                        "[::1]); use https");
  }
}

TEST(SharedFlags, StartValuesAndStores) {
  TrayDetached tray(true);
  QuitRequested quit;
  EXPECT_TRUE(tray.get());
  EXPECT_FALSE(quit.get());
  tray.set(false);
  quit.set(true);
  EXPECT_FALSE(tray.get());
  EXPECT_TRUE(quit.get());
}

}  // namespace
}  // namespace qm::state
