#include "auth/refresh_token_store.h"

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

using test::read_all;
using test::write_all;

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
  EXPECT_FALSE(std::filesystem::exists(legacy_file()));
  EXPECT_TRUE(std::filesystem::is_directory(folder()));

  ASSERT_TRUE(write_refresh_token("rt-2"));
  EXPECT_EQ(*read_refresh_token(), "rt-2");
}

TEST_F(RefreshTokenStore, StoresUnchangedAndTrimsOnRead) {
  ASSERT_TRUE(write_refresh_token(" \tspaced token\r\n"));
  EXPECT_EQ(*platform::CredentialStore("app.quillmarsh.agent", login_name()).get(), " \tspaced token\r\n");
  EXPECT_EQ(*read_refresh_token(), "spaced token");
}

TEST_F(RefreshTokenStore, LegacyPlainFileIsHonouredWhileTheServiceHoldsNone) {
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
  for (const auto& c : cases) {
    write_all(legacy_file(), c.content);
    auto read = read_refresh_token();
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, c.expected) << "content: " << c.content;
  }
}

TEST_F(RefreshTokenStore, LegacyFileThatIsNotUtf8FailsTheRead) {
  write_all(legacy_file(), "tok\xFF\xFE");
  auto read = read_refresh_token();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "stream did not contain valid UTF-8");
}

TEST_F(RefreshTokenStore, WriteRemovesTheLegacyFileSoItNoLongerDecides) {
  write_all(legacy_file(), "old-plain-token\n");
  ASSERT_TRUE(write_refresh_token("new-token"));
  EXPECT_FALSE(std::filesystem::exists(legacy_file()));
  EXPECT_EQ(*read_refresh_token(), "new-token");
}

TEST_F(RefreshTokenStore, DeleteRemovesEntryAndLegacyFileAndSucceedsWithNothingStored) {
  ASSERT_TRUE(delete_refresh_token());
  EXPECT_EQ(*read_refresh_token(), std::nullopt);

  ASSERT_TRUE(write_refresh_token("tok"));
  write_all(legacy_file(), "plain\n");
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

  auto path = refresh_token_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, legacy_file());

  // A HOME that is not valid text counts as unset: the roaming data folder is next.
  env.set("HOME", "/nonexistent/\xFF\xFE");
  path = refresh_token_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, data.path() / "app.quillmarsh.agent" / "refresh-token");
  EXPECT_TRUE(std::filesystem::is_directory(data.path() / "app.quillmarsh.agent"));

  // Neither HOME nor a data folder: "quillmarsh" under the temporary folder, owner-only.
  env.unset("HOME");
  env.unset("XDG_DATA_HOME");
  path = refresh_token_path();
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, tmp.path() / "quillmarsh" / "refresh-token");
  EXPECT_EQ(std::filesystem::status(tmp.path() / "quillmarsh").permissions(),
            std::filesystem::perms::owner_all);
}

TEST_F(RefreshTokenStore, FolderThatCannotBeCreatedFailsEveryOperation) {
  std::filesystem::remove_all(home.path() / "Library");
  write_all(home.path() / "Library", "a file where a folder should be");
  EXPECT_FALSE(refresh_token_path());
  EXPECT_FALSE(read_refresh_token());
  EXPECT_FALSE(write_refresh_token("tok"));
  EXPECT_FALSE(delete_refresh_token());
}

// Without a reachable Secret Service the write fails with the service's error and nothing lands
// on disk. Run in a child process: the bus connection is per process and cached.
TEST_F(RefreshTokenStore, WithoutSecretServiceTheWriteFailsAndNothingIsWrittenInTheClear) {
  std::vector<std::string> vars = {"HOME=" + home.path().string(),
                                   "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/qm-bus",
                                   "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  auto out = home.path() / "probe-out";
  std::string exe = QM_NO_SERVICE_PROBE, out_s = out.string();
  char* argv[] = {exe.data(), out_s.data(), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << read_all(out);
  const auto text = read_all(out);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find("secret-token"), std::string::npos) << text;
  EXPECT_FALSE(std::filesystem::exists(legacy_file()));
  EXPECT_TRUE(std::filesystem::is_empty(folder()));
}

}  // namespace
}  // namespace qm::auth
