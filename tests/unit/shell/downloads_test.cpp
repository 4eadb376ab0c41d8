#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "shell/detail/downloads.h"

namespace qm::shell::detail {
namespace {

namespace fs = std::filesystem;

TEST(Downloads, OnlyTheAppsOwnBlobAndDataAddresses) {
  const struct {
    const char* uri;
    bool own;
  } cases[] = {
      {"blob:qm://localhost/5f0c-11", true},
      {"data:application/json,%5B%5D", true},
      {"blob:qm://localhost.evil/5f0c", false},
      {"blob:http://127.0.0.1:8765/5f0c", false},
      {"qm://localhost/audit", false},
      {"http://127.0.0.1:8765/export.json", false},
      {"file:///etc/passwd", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_own_download(c.uri), c.own) << c.uri;
}

TEST(Downloads, SuggestedNamesLoseTheirFoldersAndControlCharacters) {
  const struct {
    const char* suggested;
    const char* name;
  } cases[] = {
      {"quillmarsh-audit-1700000000000.json", "quillmarsh-audit-1700000000000.json"},
      {"../../.config/autostart/x.desktop", "x.desktop"},
      {"a\\b\\c.json", "c.json"},
      {".bashrc", "bashrc"},
      {"na\nme\x7f.json", "name.json"},
      {"", "download"},
      {"..", "download"},
      {"dir/", "download"},
  };
  for (const auto& c : cases) EXPECT_EQ(download_file_name(c.suggested), c.name) << c.suggested;
}

class KeptDownloads : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::path(::testing::TempDir()) / ("qm-downloads-test-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // A temporary download holding `content`, as WebKit leaves it.
  fs::path written(const std::string& content) {
    auto temp = temporary_download(dir);
    EXPECT_TRUE(temp) << temp.error().text();
    std::ofstream(*temp, std::ios::binary) << content;
    return *temp;
  }
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path dir;
};

TEST_F(KeptDownloads, AFolderThatIsGoneFailsWithItsErrno) {
  auto temp = temporary_download(dir / "gone");
  ASSERT_FALSE(temp);
  EXPECT_EQ(temp.error().text(),
            "cannot write in " + (dir / "gone").string() + ": No such file or directory");
  EXPECT_EQ(temp.error().system_errno(), ENOENT);
  auto kept = keep_download(dir / "gone.tmp", "log.json", 3);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().system_errno(), ENOENT);
}

TEST_F(KeptDownloads, AnExistingFileIsNeverReplaced) {
  EXPECT_EQ(keep_download(written("[1]"), "log.json", 3).value(), dir / "log.json");
  EXPECT_EQ(keep_download(written("[2]"), "log.json", 3).value(), dir / "log (1).json");
  // A dangling link counts as taken too: writing through it would land elsewhere.
  fs::create_symlink(dir / "nowhere", dir / "log (2).json");
  EXPECT_EQ(keep_download(written("[3]"), "log.json", 3).value(), dir / "log (3).json");
  EXPECT_EQ(keep_download(written("x"), "README", 1).value(), dir / "README");
  EXPECT_EQ(keep_download(written("y"), "README", 1).value(), dir / "README (1)");
  EXPECT_EQ(keep_download(written("z"), "archive.tar.gz", 1).value(), dir / "archive.tar.gz");
  EXPECT_EQ(keep_download(written("w"), "archive.tar.gz", 1).value(), dir / "archive.tar (1).gz");
  EXPECT_EQ(read(dir / "log.json"), "[1]");
  EXPECT_EQ(read(dir / "log (1).json"), "[2]");
  EXPECT_EQ(read(dir / "log (3).json"), "[3]");
  EXPECT_EQ(files().size(), 8u) << "no temporary file is left";
}

// WebKit writes the file anew by the umask: under umask 000 that is 0666, and the kept file must
// still be the member's alone.
TEST_F(KeptDownloads, TheKeptFileIsOwnerOnlyWhateverTheUmask) {
  const auto temp = written("[1]");
  fs::remove(temp);
  const mode_t mask = ::umask(0);
  std::ofstream(temp, std::ios::binary) << "[1]";
  ::umask(mask);
  ASSERT_EQ(fs::status(temp).permissions() & fs::perms::others_write, fs::perms::others_write);
  auto kept = keep_download(temp, "audit.json", 3);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(fs::status(*kept).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(KeptDownloads, AShortFileIsDroppedWithNothingLeft) {
  auto kept = keep_download(written(std::string(4096, 'a')), "big.json", 1 << 20);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().text(), "only 4096 of 1048576 bytes were written (is the disk full?)");
  EXPECT_EQ(files(), std::vector<std::string>{});
}

TEST_F(KeptDownloads, ExportsFinishingTogetherEachKeepAFile) {
  std::vector<fs::path> temps;
  for (int i = 0; i < 10; ++i) temps.push_back(written("[" + std::to_string(i) + "]"));
  std::vector<std::thread> threads;
  std::vector<Result<fs::path>> kept(10, fail("not run"));
  for (int i = 0; i < 10; ++i)
    threads.emplace_back(
        [&, i] { kept[static_cast<std::size_t>(i)] = keep_download(temps[i], "same.json", 3); });
  for (auto& t : threads) t.join();
  std::set<std::string> contents;
  for (const auto& k : kept) {
    ASSERT_TRUE(k) << k.error().text();
    contents.insert(read(*k));
  }
  EXPECT_EQ(contents.size(), 10u);
  EXPECT_EQ(files().size(), 10u);
  EXPECT_TRUE(fs::exists(dir / "same.json"));
  EXPECT_TRUE(fs::exists(dir / "same (9).json"));
}

TEST(Downloads, ANameTooLongIsShortenedToWholeCharactersKeepingItsExtension) {
  struct Case {
    std::string name;
    int n;
    std::size_t max;
    std::string expected;
  } cases[] = {
      {"log.json", 0, 255, "log.json"},
      {"log.json", 12, 255, "log (12).json"},
      {std::string(300, 'x') + ".json", 0, 255, std::string(250, 'x') + ".json"},
      {std::string(300, 'x') + ".json", 3, 255, std::string(246, 'x') + " (3).json"},
      // A two-byte character that does not fit whole is left out.
      {"\xC3\xA9\xC3\xA9\xC3\xA9.json", 0, 11, "\xC3\xA9\xC3\xA9\xC3\xA9.json"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9.json", 0, 10, "\xC3\xA9\xC3\xA9.json"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9.json", 0, 8, "\xC3\xA9.json"},
      // An "extension" too long to be one is cut like the rest of the name.
      {"a." + std::string(300, 'e'), 0, 255, "a." + std::string(253, 'e')},
  };
  for (const auto& c : cases) EXPECT_EQ(download_candidate(c.name, c.n, c.max), c.expected) << c.name;
}

}  // namespace
}  // namespace qm::shell::detail
