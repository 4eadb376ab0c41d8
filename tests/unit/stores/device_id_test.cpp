#include "auth/device_id.h"

#include <unistd.h>

#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace qm::auth {
namespace {

using test::read_all;
using test::write_all;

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
  EXPECT_EQ(read_all(file()), *id);  // no line end
  auto again = get_or_create_device_id();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(read_all(file()), *id);
}

TEST_F(DeviceId, ExistingFileIsTrimmedAndNeverRewritten) {
  const std::pair<std::string, std::string> cases[] = {
      {"0123456789abcdef-00000042\n", "0123456789abcdef-00000042"},
      {"  custom id \r\n", "custom id"},
      {"", ""},
      {"\n\n", ""},
  };
  for (const auto& [content, expected] : cases) {
    write_all(file(), content);
    auto id = get_or_create_device_id();
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_EQ(*id, expected);
    EXPECT_EQ(read_all(file()), content);
  }
}

TEST_F(DeviceId, FolderBaseRules) {
  // HOME that is not valid text counts as unset: the local data folder is used.
  env.set("HOME", "/nonexistent/\xFF");
  auto id = get_or_create_device_id();
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(read_all(data.path() / "xdg" / "quillmarsh" / "device-id"), *id);

  // A start with HOME finds another folder, so another id.
  env.set("HOME", home.path().string());
  auto with_home = get_or_create_device_id();
  ASSERT_TRUE(with_home);
  EXPECT_EQ(read_all(file()), *with_home);

  env.unset("HOME");
  env.unset("XDG_DATA_HOME");
  auto none = get_or_create_device_id();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "could not resolve a local data directory");
}

TEST_F(DeviceId, FolderThatCannotBeCreatedFailsWithTheWriteErrorAndTheNextCallRetries) {
  const auto blocker = home.path() / ".local" / "share" / "quillmarsh";
  write_all(blocker, "not a folder");
  auto id = get_or_create_device_id();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text(), "Not a directory");

  std::filesystem::remove(blocker);
  id = get_or_create_device_id();
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(read_all(file()), *id);
}

}  // namespace
}  // namespace qm::auth
