#include "auth/store/device_id.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace qm::auth {
namespace {

using test::read_file;
using test::write_file;

class DeviceId : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", home.path().string());
    env.set("XDG_DATA_HOME", (data.path() / "xdg").string());
  }
  std::filesystem::path file() const { return home.path() / ".local" / "share" / "quillmarsh" / "device-id"; }

  test::TempDir home, data;
  test::ScopedEnv env;
};

TEST_F(DeviceId, NewIdHasTheFormatAndIsReusedUnchanged) {
  auto id = get_or_create_device_id();
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{16}-[0-9a-f]{8}"))) << *id;
  EXPECT_EQ(id->substr(17), fmt::format("{:08x}", static_cast<unsigned>(getpid())));
  EXPECT_EQ(read_file(file()), *id);  // no line end
  auto again = get_or_create_device_id();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(read_file(file()), *id);
}

TEST_F(DeviceId, ExistingFileIsTrimmedAndNeverRewritten) {
  const std::pair<std::string, std::string> cases[] = {
      {"0123456789abcdef-00000042\n", "0123456789abcdef-00000042"},
      {"  custom id \r\n", "custom id"},
  };
  for (const auto& [content, expected] : cases) {
    write_file(file(), content);
    auto id = get_or_create_device_id();
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_EQ(*id, expected);
    EXPECT_EQ(read_file(file()), content);
  }
}

// A file that holds no usable id (empty, blanks, a torn write, control characters, not UTF-8) is
// never handed out: a new id replaces it, and later calls return that one.
TEST_F(DeviceId, EmptyOrMalformedFileIsReplacedByANewId) {
  for (const std::string content : {"", "\n\n", " \t ", "abc\x1b[2Kdef", "id\nsecond line", "\xFF\xFE"}) {
    write_file(file(), content);
    auto id = get_or_create_device_id();
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{16}-[0-9a-f]{8}"))) << *id;
    EXPECT_EQ(read_file(file()), *id);
    EXPECT_EQ(get_or_create_device_id().value_or(""), *id);
  }
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file().parent_path()), {}), 1);
}

// What stands in the file's place and cannot be read is kept aside, under a name that says so,
// and a new id takes its place, as with bad contents.
TEST_F(DeviceId, UnreadableFileIsSetAsideAndReplacedByANewId) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> plant;
    std::string kept;  // what the set-aside entry still holds
  };
  const std::string planted = "0123456789abcdef-0000beef";
  const std::vector<Case> cases = {
      {"a folder", [](const auto& p) { std::filesystem::create_directories(p / "kept"); }, "kept"},
      {"a link to itself", [](const auto& p) { std::filesystem::create_symlink(p.filename(), p); }, ""},
      // Each of these would hang the sign-in, or fill the memory, if read to its end.
      {"a FIFO", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, ""},
      {"a link to /dev/zero", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); }, ""},
      {"a 2 GB sparse file",
       [](const auto& p) {
         write_file(p, "");
         std::filesystem::resize_file(p, 2ull << 30);
       },
       ""},
      // A file someone else put there, or may change: their id would be sent as ours.
      {"writable by others",
       [&](const auto& p) {
         write_file(p, planted);
         std::filesystem::permissions(p, std::filesystem::perms(0666));
       },
       ""},
      {"another user's file",
       [&](const auto& p) {
         write_file(p, planted);
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         }
       },
       ""},
  };
  for (const auto& [name, plant, kept] : cases) {
    SCOPED_TRACE(name);
    if (name == "another user's file" && ::geteuid() != 0) {
      std::fprintf(stderr, "skipped case \"%s\": needs root to hand a file to another user\n", name.c_str());
      continue;
    }
    std::filesystem::remove_all(file().parent_path());
    std::filesystem::create_directories(file().parent_path());
    // A folder an earlier build left open to everyone is closed again.
    std::filesystem::permissions(file().parent_path(), std::filesystem::perms(0777));
    plant(file());
    auto id = get_or_create_device_id();
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{16}-[0-9a-f]{8}"))) << *id;
    EXPECT_NE(*id, planted);
    EXPECT_EQ(read_file(file()), *id);
    EXPECT_EQ(get_or_create_device_id().value_or(""), *id);
    EXPECT_EQ(std::filesystem::status(file().parent_path()).permissions(), std::filesystem::perms(0700));
    std::vector<std::string> aside;
    for (const auto& entry : std::filesystem::directory_iterator(file().parent_path()))
      if (entry.path() != file()) aside.push_back(entry.path().filename().string());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(aside[0].starts_with("device-id.unreadable-")) << aside[0];
    if (!kept.empty()) {
      EXPECT_TRUE(std::filesystem::exists(file().parent_path() / aside[0] / kept));
    }
  }
}

// Processes that start for the first time together all get one id, never an empty one. Each
// round has a fresh folder; the children are released at once through a pipe.
TEST_F(DeviceId, ConcurrentFirstStartsAgreeOnOneId) {
  constexpr int kRounds = 20, kProcesses = 8;
  for (int round = 0; round < kRounds; ++round) {
    test::TempDir fresh;
    env.set("HOME", fresh.path().string());
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<std::pair<pid_t, int>> children;
    for (int i = 0; i < kProcesses; ++i) {
      int out[2];
      ASSERT_EQ(::pipe(out), 0);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(gate[1]);
        ::close(out[0]);
        char c;
        (void)!::read(gate[0], &c, 1);  // returns once the parent closes its end
        auto id = get_or_create_device_id();
        const std::string text = id ? "ok " + *id : "error " + id.error().text();
        (void)!::write(out[1], text.data(), text.size());
        ::_exit(0);
      }
      ::close(out[1]);
      children.emplace_back(pid, out[0]);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    std::set<std::string> ids;
    for (auto [pid, fd] : children) {
      std::string text;
      char buf[256];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
      ::close(fd);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(text.starts_with("ok ")) << text;
      ids.insert(text.substr(3));
    }
    ASSERT_EQ(ids.size(), 1u) << "round " << round;
    EXPECT_TRUE(std::regex_match(*ids.begin(), std::regex("[0-9a-f]{16}-[0-9a-f]{8}"))) << *ids.begin();
    EXPECT_EQ(read_file(fresh.path() / ".local" / "share" / "quillmarsh" / "device-id"), *ids.begin());
  }
}

TEST_F(DeviceId, FolderBaseRules) {
  // HOME that is not valid text counts as unset: the local data folder is used.
  env.set("HOME", "/nonexistent/\xFF");
  auto id = get_or_create_device_id();
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(read_file(data.path() / "xdg" / "quillmarsh" / "device-id"), *id);

  // A start with HOME finds another folder, so another id.
  env.set("HOME", home.path().string());
  auto with_home = get_or_create_device_id();
  ASSERT_TRUE(with_home);
  EXPECT_EQ(read_file(file()), *with_home);

  env.unset("HOME");
  env.unset("XDG_DATA_HOME");
  auto none = get_or_create_device_id();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "could not resolve a local data directory");
}

TEST_F(DeviceId, FolderThatCannotBeCreatedFailsWithTheWriteErrorAndTheNextCallRetries) {
  const auto blocker = home.path() / ".local" / "share" / "quillmarsh";
  write_file(blocker, "not a folder");
  auto id = get_or_create_device_id();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text(), "Not a directory");

  std::filesystem::remove(blocker);
  id = get_or_create_device_id();
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(read_file(file()), *id);
}

}  // namespace
}  // namespace qm::auth
