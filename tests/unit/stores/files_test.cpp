// The platform's checks of what the agent finds in its folders and beside its program.
#include "platform/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>

#include <gtest/gtest.h>

#include "test_support.h"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

// `path` and its folders up to `top` are the member's and closed to others, or the check names
// the part that is not. Above `top` nothing is asked.
TEST(PrivatePath, EveryFolderUpToTheTopIsTheMembersAndClosed) {
  test::TempDir dir;
  const fs::path top = dir.path() / "version", module = top / "lib/quillmarsh/web-process";
  const auto reset = [&] {
    fs::remove_all(top);
    fs::create_directories(module);
    fs::permissions(dir.path(), fs::perms(0755));
    for (fs::path p = module; p != dir.path(); p = p.parent_path()) fs::permissions(p, fs::perms(0755));
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string error;  // empty: accepted
  } cases[] = {
      {"all closed", [] {}, ""},
      {"the folder itself open", [&] { fs::permissions(module, fs::perms(0777)); },
       module.string() + " is writable by other users"},
      {"a folder between open to the group", [&] { fs::permissions(top / "lib", fs::perms(0775)); },
       (top / "lib").string() + " is writable by other users"},
      {"the top open", [&] { fs::permissions(top, fs::perms(0777)); },
       top.string() + " is writable by other users"},
      {"above the top open", [&] { fs::permissions(dir.path(), fs::perms(0777)); }, ""},
      {"another user's folder between",
       [&] {
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown((top / "lib/quillmarsh").c_str(), 65534, 65534), 0);
         }
       },
       ::geteuid() == 0 ? (top / "lib/quillmarsh").string() + " belongs to another user" : ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.change();
    auto r = check_private_path(module, top);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }

  reset();
  // A link is followed to what it names, which is checked.
  fs::create_directory_symlink(module, dir.path() / "link");
  EXPECT_TRUE(check_private_path(dir.path() / "link", top));
  // A top that is not above the path: every folder up to the root, where the shared temporary
  // folder (open to all) refuses it.
  auto r = check_private_path(module, "/nonexistent");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "/tmp is writable by other users");
  // A failed system call keeps its errno beside the words, so callers can tell why.
  auto missing = check_private_path(top / "missing", top);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().system_errno(), ENOENT);
  EXPECT_EQ(missing.error().text(), (top / "missing").string() + ": No such file or directory");
}

TEST(OwnFiles, OnlySmallRegularFilesOfOursAreRead) {
  test::TempDir dir;
  const fs::path p = dir.path() / "file";
  auto missing = read_own_file(p, 8);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->exists);

  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string untrusted;
    std::string bytes;
  } cases[] = {
      {"at the bound", [&] { test::write_file(p, "12345678"); }, "", "12345678"},
      {"over the bound", [&] { test::write_file(p, "123456789"); }, "it is larger than 8 bytes", ""},
      {"a sparse file claiming 2 GB",
       [&] {
         test::write_file(p, "");
         fs::resize_file(p, 2ull << 30);
       },
       "it is larger than 8 bytes", ""},
      {"a FIFO nobody writes to", [&] { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "it is not a regular file", ""},
      {"a folder", [&] { fs::create_directory(p); }, "it is not a regular file", ""},
      {"a link", [&] { fs::create_symlink("/dev/zero", p); }, "it is a symbolic link", ""},
      {"writable by others",
       [&] {
         test::write_file(p, "x");
         fs::permissions(p, fs::perms(0622));
       },
       "other users may write to it", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(p);
    c.plant();
    auto read = read_own_file(p, 8);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_TRUE(read->exists);
    EXPECT_EQ(read->untrusted, c.untrusted);
    EXPECT_EQ(read->bytes, c.bytes);
    auto seen = inspect_own_file(p);
    ASSERT_TRUE(seen);
    // Only the read applies the bound.
    if (c.untrusted.find("larger") == std::string::npos) {
      EXPECT_EQ(seen->untrusted, c.untrusted);
    }
  }
}

// A folder of the agent's own that an earlier build left open is closed; the folders above it,
// which are not the agent's, stay as they are.
TEST(OwnFiles, AnOwnFolderLeftOpenIsClosedAndItsParentsLeftAlone) {
  test::TempDir dir;
  const fs::path parent = dir.path() / "share", own = parent / "quillmarsh";
  fs::create_directories(own);
  fs::permissions(parent, fs::perms(0755));
  fs::permissions(own, fs::perms(0777));
  ASSERT_TRUE(create_own_dir(own));
  EXPECT_EQ(fs::status(own).permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(parent).permissions(), fs::perms(0755));
  fs::create_directory_symlink(own, dir.path() / "link");
  EXPECT_FALSE(create_own_dir(dir.path() / "link"));
}

}  // namespace
}  // namespace qm::platform
