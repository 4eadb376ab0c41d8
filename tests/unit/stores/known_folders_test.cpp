#include "platform/known_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/text.h"
#include "platform/files.h"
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
  test::write_file(dir(), "x");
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

// Under umask 000 what the agent makes must still keep other users out: each folder it creates,
// the chain above included, is owner-only; a folder that was there keeps its mode; a file is 0600.
TEST(PrivateFolders, CreatedOwnerOnlyWhateverTheUmask) {
  test::TempDir tmp;
  const auto existing = tmp.path() / "existing";
  std::filesystem::create_directory(existing);
  ::chmod(existing.c_str(), 0755);
  const auto made = existing / "a" / "b" / "c";
  const auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0u;
  };
  for (const mode_t umask : {0000, 0022, 0777}) {
    SCOPED_TRACE(umask);
    std::filesystem::remove_all(existing / "a");
    const mode_t old = ::umask(umask);
    const auto created = create_private_dirs(made);
    const auto written = replace_file(made / "state.json", "{}");
    const auto plain = write_file(made / "plain", "x");
    ::umask(old);
    ASSERT_TRUE(created) << created.error().text();
    ASSERT_TRUE(written) << written.error().text();
    ASSERT_TRUE(plain) << plain.error().text();
    for (const auto& folder : {existing / "a", existing / "a" / "b", made})
      EXPECT_EQ(mode(folder), 0700u) << folder;
    EXPECT_EQ(mode(existing), 0755u);
    EXPECT_EQ(mode(made / "state.json"), 0600u);
    EXPECT_EQ(mode(made / "plain"), 0600u);
    EXPECT_TRUE(create_private_dirs(made));  // there already: fine
  }
  auto file_in_the_way = create_private_dirs(made / "state.json" / "x");
  ASSERT_FALSE(file_in_the_way);
  EXPECT_EQ(file_in_the_way.error().system_errno(), ENOTDIR);
}

// A file made where none stands appears whole and owner-only; where one stands, that one stays and
// the failure says so by its code. Neither leaves a temporary file behind.
TEST(PrivateFolders, CreateFileNeverReplacesAndRemoveFileTellsWhatWasWrong) {
  test::TempDir tmp;
  const auto path = tmp / "device-id";
  ASSERT_TRUE(create_file(path, "first"));
  const auto second = create_file(path, "second");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().system_errno(), EEXIST);
  EXPECT_EQ(test::read_file(path), "first");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1);

  ASSERT_TRUE(remove_file(path));
  const auto gone = remove_file(path);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().system_errno(), ENOENT);
  const auto folder = remove_file(tmp.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().system_errno(), EISDIR);
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path()));
}

}  // namespace
}  // namespace qm::platform
