#include "auth/store/refresh_token_store.h"

#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/credential_store.h"
#include "test_support.h"

extern char** environ;

namespace qm::auth {
namespace {

using test::read_file;
using test::write_file;

std::string login_name() {
  return getpwuid(geteuid())->pw_name;
}

class RefreshTokenStore : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", home.path().string());
    auto cleared = delete_refresh_token();
    ASSERT_TRUE(cleared) << cleared.error().text();
  }
  void TearDown() override { (void)delete_refresh_token(); }

  std::filesystem::path folder() const {
    return home.path() / "Library" / "Application Support" / "app.quillmarsh.agent";
  }
  std::filesystem::path legacy_file() const { return folder() / "refresh-token"; }

  test::TempDir home;
  test::ScopedEnv env;
};

TEST_F(RefreshTokenStore, WriteThenReadGivesTheTokenFromTheSecretService) {
  ASSERT_TRUE(write_refresh_token("rt-1.abc"));
  auto read = read_refresh_token();
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, "rt-1.abc");
  // One entry for the application and user, nothing in the clear on disk.
  auto entry = platform::CredentialStore("app.quillmarsh.agent", login_name()).get();
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, "rt-1.abc");
  EXPECT_FALSE(std::filesystem::exists(home.path() / "Library"));

  ASSERT_TRUE(write_refresh_token("rt-2"));
  EXPECT_EQ(*read_refresh_token(), "rt-2");
}

TEST_F(RefreshTokenStore, StoresUnchangedAndTrimsOnRead) {
  ASSERT_TRUE(write_refresh_token(" \tspaced token\r\n"));
  EXPECT_EQ(*platform::CredentialStore("app.quillmarsh.agent", login_name()).get(), " \tspaced token\r\n");
  EXPECT_EQ(*read_refresh_token(), "spaced token");
}

// Reading creates no folder, whatever the folder rule picks.
TEST_F(RefreshTokenStore, ReadingCreatesNoFolder) {
  test::TempDir data, tmp;
  env.set("TMPDIR", tmp.path().string());
  for (int rule = 0; rule < 3; ++rule) {
    if (rule == 1) {
      env.unset("HOME");
      env.set("XDG_DATA_HOME", data.path().string());
    }
    if (rule == 2) env.unset("XDG_DATA_HOME");
    auto read = read_refresh_token();
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, std::nullopt);
  }
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
  EXPECT_TRUE(std::filesystem::is_empty(data.path()));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// The first read that finds the service empty moves the plain file's token into it and deletes
// the file; a file of blanks is simply deleted.
TEST_F(RefreshTokenStore, LegacyPlainFileIsMovedIntoTheSecretServiceOnce) {
  struct Case {
    std::string content;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"legacy-token\n", "legacy-token"},
      {"\r\n  legacy-token \r\n", "legacy-token"},
      {"\xC2\xA0\xE3\x80\x80legacy\xE2\x80\xA8", "legacy"},  // U+00A0, U+3000, U+2028
      {" \n\t\r\n ", std::nullopt},
      {"", std::nullopt},
  };
  const platform::CredentialStore entry("app.quillmarsh.agent", login_name());
  for (const auto& c : cases) {
    ASSERT_TRUE(entry.remove());
    write_file(legacy_file(), c.content);
    auto read = read_refresh_token();
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, c.expected) << "content: " << c.content;
    EXPECT_FALSE(std::filesystem::exists(legacy_file())) << "content: " << c.content;
    EXPECT_EQ(entry.get().value_or("?"), c.expected) << "content: " << c.content;
    auto again = read_refresh_token();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, c.expected);
  }

  // A plain file beside a stored token is stale: the stored token wins and the file goes.
  ASSERT_TRUE(write_refresh_token("stored"));
  write_file(legacy_file(), "stale\n");
  EXPECT_EQ(read_refresh_token().value_or(std::nullopt), "stored");
  EXPECT_FALSE(std::filesystem::exists(legacy_file()));
}

// Under the shared temporary folder a planted "quillmarsh" folder of another user is never read:
// its token would become this user's session.
TEST_F(RefreshTokenStore, PlantedTemporaryFolderOfAnotherUserIsNotTakenIn) {
  test::TempDir tmp;
  env.unset("HOME");
  env.unset("XDG_DATA_HOME");
  env.set("TMPDIR", tmp.path().string());
  const auto planted = tmp.path() / "quillmarsh" / "refresh-token";
  write_file(planted, "attacker-token");
  if (::chown(planted.parent_path().c_str(), 65534, 65534) != 0)
    GTEST_SKIP() << "cannot hand a folder to another user here (needs root)";
  auto read = read_refresh_token();
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(planted));
  EXPECT_EQ(platform::CredentialStore("app.quillmarsh.agent", login_name()).get().value_or("?"),
            std::nullopt);

  // This user's own folder there is honoured.
  ASSERT_EQ(::chown(planted.parent_path().c_str(), ::geteuid(), ::getegid()), 0);
  EXPECT_EQ(read_refresh_token().value_or(std::nullopt), "attacker-token");
  EXPECT_FALSE(std::filesystem::exists(planted));
}

TEST_F(RefreshTokenStore, LegacyFileThatIsNotUtf8FailsTheRead) {
  write_file(legacy_file(), "tok\xFF\xFE");
  auto read = read_refresh_token();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "stream did not contain valid UTF-8");
}

TEST_F(RefreshTokenStore, WriteRemovesTheLegacyFileSoItNoLongerDecides) {
  write_file(legacy_file(), "old-plain-token\n");
  ASSERT_TRUE(write_refresh_token("new-token"));
  EXPECT_FALSE(std::filesystem::exists(legacy_file()));
  EXPECT_EQ(*read_refresh_token(), "new-token");
}

TEST_F(RefreshTokenStore, DeleteRemovesEntryAndLegacyFileAndSucceedsWithNothingStored) {
  ASSERT_TRUE(delete_refresh_token());
  EXPECT_EQ(*read_refresh_token(), std::nullopt);

  ASSERT_TRUE(write_refresh_token("tok"));
  write_file(legacy_file(), "plain\n");
  ASSERT_TRUE(delete_refresh_token());
  EXPECT_FALSE(std::filesystem::exists(legacy_file()));
  auto read = read_refresh_token();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, std::nullopt);
}

TEST_F(RefreshTokenStore, FolderRules) {
  test::TempDir data;
  test::TempDir tmp;
  env.set("XDG_DATA_HOME", data.path().string());
  env.set("TMPDIR", tmp.path().string());
  EXPECT_EQ(refresh_token_path(), legacy_file());

  // A HOME that is not valid text counts as unset: the roaming data folder is next.
  env.set("HOME", "/nonexistent/\xFF\xFE");
  EXPECT_EQ(refresh_token_path(), data.path() / "app.quillmarsh.agent" / "refresh-token");

  // Neither HOME nor a data folder: "quillmarsh" under the temporary folder.
  env.unset("HOME");
  env.unset("XDG_DATA_HOME");
  EXPECT_EQ(refresh_token_path(), tmp.path() / "quillmarsh" / "refresh-token");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// No operation needs the folder, so one that cannot exist fails none of them.
TEST_F(RefreshTokenStore, FolderThatCannotExistFailsNothing) {
  write_file(home.path() / "Library", "a file where a folder should be");
  EXPECT_EQ(read_refresh_token().value_or("?"), std::nullopt);
  ASSERT_TRUE(write_refresh_token("tok"));
  EXPECT_EQ(read_refresh_token().value_or(std::nullopt), "tok");
  EXPECT_TRUE(delete_refresh_token());
  EXPECT_EQ(test::read_file(home.path() / "Library"), "a file where a folder should be");
}

// Without a Secret Service to serve them the write and the read fail with the text the pages
// explain to the member, and nothing lands on disk: where none runs, and where one runs and
// refuses the agent's session (KWallet without its encryption plugin), which is no "none is
// running" and is said at warning level. Run in a child process: the bus connection is per
// process and cached.
TEST_F(RefreshTokenStore, WithoutAServingSecretServiceTheWriteFailsAndNothingIsWrittenInTheClear) {
  struct Case {
    const char* name;
    std::vector<std::string> command;  // before the probe
    const char* bus;                   // none: the one dbus-run-session makes
    std::string expected;
  };
  const std::string refused(platform::kStoreRefusedText);
  const Case cases[] = {
      {"no service",
       {},
       "unix:path=/nonexistent/qm-bus",
       "credential_store_unavailable\ncredential_store_unavailable"},
      {"a refusing service",
       {"/usr/bin/dbus-run-session", "--", QM_REFUSING_SECRET_SERVICE},
       nullptr,
       refused + "\n" + refused + "\na keyring answered on the session bus and refused the session\n" +
           "a keyring answered on the session bus and refused the session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> vars = {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin"};
    if (c.bus) vars.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + c.bus);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    const auto out = home.path() / "probe-out";
    std::vector<std::string> args = c.command;
    args.push_back(QM_NO_SERVICE_PROBE);
    args.push_back(out.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    const auto text = read_file(out);
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
    EXPECT_EQ(text, c.expected);
    EXPECT_EQ(text.find("secret-token"), std::string::npos) << text;
    EXPECT_FALSE(std::filesystem::exists(home.path() / "Library"));
  }
}

}  // namespace
}  // namespace qm::auth
