#include "platform/known_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/text.h"
#include "test_support.h"

namespace qm::platform {
namespace {

TEST(KnownFolders, DataFoldersFollowXdgThenHome) {
  test::ScopedEnv env;
  env.set("HOME", "/home/someone");
  env.set("XDG_DATA_HOME", "/data/xdg");
  EXPECT_EQ(roaming_app_data_dir(), std::filesystem::path("/data/xdg"));
  EXPECT_EQ(local_app_data_dir(), std::filesystem::path("/data/xdg"));
  for (const char* ignored : {"", "relative/data"}) {
    env.set("XDG_DATA_HOME", ignored);
    EXPECT_EQ(roaming_app_data_dir(), std::filesystem::path("/home/someone/.local/share"));
  }
  env.unset("HOME");
  EXPECT_EQ(roaming_app_data_dir(), std::nullopt);

  env.set("TMPDIR", "/var/tmp/x");
  EXPECT_EQ(temp_dir(), std::filesystem::path("/var/tmp/x"));
  env.set("TMPDIR", "");
  EXPECT_EQ(temp_dir(), std::filesystem::path("/tmp"));
}

TEST(KnownFolders, HomeMustBeValidText) {
  test::ScopedEnv env;
  env.set("HOME", "/home/\xC3\xA9");
  EXPECT_EQ(home_dir(), std::filesystem::path("/home/\xC3\xA9"));
  env.set("HOME", "/home/\xC3");
  EXPECT_EQ(home_dir(), std::nullopt);
  env.unset("HOME");
  EXPECT_EQ(home_dir(), std::nullopt);
}

class PrivateTempDir : public ::testing::Test {
 protected:
  void SetUp() override { env.set("TMPDIR", (tmp.path() / "missing" / "parents").string()); }
  std::filesystem::path dir() const { return tmp.path() / "missing" / "parents" / "quillmarsh"; }
  test::TempDir tmp;
  test::ScopedEnv env;
};

TEST_F(PrivateTempDir, CreatedOwnerOnlyWithParentsAndTightenedWhenLoose) {
  auto d = private_temp_dir();
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(*d, dir());
  EXPECT_EQ(std::filesystem::status(dir()).permissions(), std::filesystem::perms::owner_all);

  ::chmod(dir().c_str(), 0777);
  ASSERT_TRUE(private_temp_dir());
  EXPECT_EQ(std::filesystem::status(dir()).permissions(), std::filesystem::perms::owner_all);
}

TEST_F(PrivateTempDir, SymbolicLinkOrFileIsRefused) {
  test::TempDir elsewhere;
  std::filesystem::create_directories(dir().parent_path());
  std::filesystem::create_directory_symlink(elsewhere.path(), dir());
  auto d = private_temp_dir();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), dir().string() + " is a symbolic link; refusing to use it");

  std::filesystem::remove(dir());
  test::write_all(dir(), "x");
  d = private_temp_dir();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), dir().string() + " is not a directory; refusing to use it");
}

TEST_F(PrivateTempDir, FolderOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  std::filesystem::create_directories(dir());
  ASSERT_EQ(::chown(dir().c_str(), 4242, 4242), 0);
  auto d = private_temp_dir();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), dir().string() + " belongs to another user; refusing to use it");
}

TEST(Text, TrimsUnicodeWhiteSpaceAndChecksUtf8) {
  EXPECT_EQ(text::trim_white_space(" \t\r\n\v\f"), "");
  EXPECT_EQ(text::trim_white_space("\xE2\x80\x83x y\xC2\x85"), "x y");  // U+2003, U+0085
  EXPECT_EQ(text::trim_white_space("\xC3\xA9"), "\xC3\xA9");            // é is not white space
  EXPECT_EQ(text::trim_white_space("\xE2\x80\x8B"
                                   "a"),
            "\xE2\x80\x8B"
            "a");  // U+200B is not either
  EXPECT_TRUE(text::is_valid_utf8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
  for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"})
    EXPECT_FALSE(text::is_valid_utf8(bad)) << bad;
}

}  // namespace
}  // namespace qm::platform
