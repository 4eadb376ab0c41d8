#include <gtest/gtest.h>

#include <fstream>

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

TEST(Downloads, AnExistingFileIsNeverReplaced) {
  const fs::path dir = fs::path(::testing::TempDir()) / "qm-downloads-test";
  fs::remove_all(dir);
  fs::create_directories(dir);
  EXPECT_EQ(free_download_path(dir, "log.json"), dir / "log.json");
  std::ofstream(dir / "log.json") << "[]";
  EXPECT_EQ(free_download_path(dir, "log.json"), dir / "log (1).json");
  std::ofstream(dir / "log (1).json") << "[]";
  // A dangling link counts as taken too: writing through it would land elsewhere.
  fs::create_symlink(dir / "nowhere", dir / "log (2).json");
  EXPECT_EQ(free_download_path(dir, "log.json"), dir / "log (3).json");
  EXPECT_EQ(free_download_path(dir, "README"), dir / "README");
  std::ofstream(dir / "README") << "x";
  EXPECT_EQ(free_download_path(dir, "README"), dir / "README (1)");
  std::ofstream(dir / "archive.tar.gz") << "x";
  EXPECT_EQ(free_download_path(dir, "archive.tar.gz"), dir / "archive.tar (1).gz");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qm::shell::detail
