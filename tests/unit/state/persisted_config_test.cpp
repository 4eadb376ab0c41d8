#include "state/persisted_config.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.h"

namespace qm::state {
namespace {

using test::read_file;
using test::write_file;

constexpr const char* kDefaultFile =
    "{\n"
    "  \"team_id\": null,\n"
    "  \"device_label\": null,\n"
    "  \"widget_visible\": false,\n"
    "  \"tray_detached\": false,\n"
    "  \"online\": true,\n"
    "  \"locale\": null\n"
    "}";

PersistedConfig with(std::function<void(PersistedConfig&)> f) {
  PersistedConfig c;
  f(c);
  return c;
}

TEST(PersistedConfigForm, DefaultRecordIsEightLinesWithoutFinalLineFeed) {
  EXPECT_EQ(render_persisted_config(PersistedConfig{}), kDefaultFile);
}

TEST(PersistedConfigForm, ValuesAndEscapes) {
  PersistedConfig c;
  c.team_id = "team-1";
  c.device_label = "Ana's \"laptop\"\n\\ é";
  c.widget_visible = true;
  c.tray_detached = true;
  c.online = false;
  c.locale = "pt-BR";
  EXPECT_EQ(render_persisted_config(c),
            "{\n"
            "  \"team_id\": \"team-1\",\n"
            "  \"device_label\": \"Ana's \\\"laptop\\\"\\n\\\\ é\",\n"
            "  \"widget_visible\": true,\n"
            "  \"tray_detached\": true,\n"
            "  \"online\": false,\n"
            "  \"locale\": \"pt-BR\"\n"
            "}");
  auto back = parse_persisted_config(render_persisted_config(c));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, c);
}

TEST(PersistedConfigForm, ReadingRules) {
  struct Case {
    const char* text;
    std::optional<PersistedConfig> expected;  // none: an error
  };
  const Case cases[] = {
      {"{}", PersistedConfig{}},
      {" \t\r\n{} \t\r\n", PersistedConfig{}},
      {R"({"team_id":"t","extra":{"deep":[1,2,{"x":null}]},"online":false})",
       with([](auto& c) { c.team_id = "t", c.online = false; })},
      {R"({"locale":null})", PersistedConfig{}},
      {R"({"locale":"en","device_label":"d"})", with([](auto& c) { c.locale = "en", c.device_label = "d"; })},
      {R"({"online":null})", std::nullopt},
      {R"({"online":"false"})", std::nullopt},
      {R"({"widget_visible":1})", std::nullopt},
      {R"({"team_id":5})", std::nullopt},
      {R"({"Online":false})", PersistedConfig{}},  // keys are case-sensitive; unknown ones skipped
      {R"({"online":true,"online":false})", std::nullopt},
      {R"({} x)", std::nullopt},
      {R"({"team_id":"t")", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
      // The array form: values in declaration order, the first two required.
      {R"(["t","d"])", with([](auto& c) { c.team_id = "t", c.device_label = "d"; })},
      {R"([null,null,true,true,false,"pt-BR"])", with([](auto& c) {
         c.widget_visible = c.tray_detached = true, c.online = false, c.locale = "pt-BR";
       })},
      {R"([null,"d",true])", with([](auto& c) { c.device_label = "d", c.widget_visible = true; })},
      {R"(["t"])", std::nullopt},
      {R"([])", std::nullopt},
      {R"([null,null,false,false,true,null,7])", std::nullopt},
      {R"([null,null,null])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_persisted_config(c.text);
    if (c.expected) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().text();
      EXPECT_EQ(*got, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

TEST(PersistedConfigForm, ParseErrorsNameWhatAndWhere) {
  auto got = parse_persisted_config("{\n  \"online\": null\n}");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find("line 2 column"), std::string::npos) << got.error().text();
}

class PersistedFile : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir.path() / "state.json"; }
  bool exists() const { return std::filesystem::exists(file()); }
  test::TempDir dir;
};

TEST_F(PersistedFile, LoadMissingUnreadableAndDamaged) {
  auto missing = load_persisted_config(dir.path());
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, PersistedConfig{});

  write_file(file(), "{not json");
  EXPECT_FALSE(load_persisted_config(dir.path()));

  std::filesystem::remove(file());
  std::filesystem::create_directory(file());  // exists, cannot be read as a file
  auto unreadable = load_persisted_config(dir.path());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text(), "Is a directory");
}

// A state.json another user planted, or may write to, or a link in its place, is never read: it
// is set aside as it is, the default record stands, and the next save writes a file of our own.
TEST_F(PersistedFile, ASettingsFileNotOursIsSetAsideUnread) {
  const std::string planted = R"({"team_id":"their-team","online":false})";
  const struct {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"writable by others",
       [&] {
         write_file(file(), planted);
         std::filesystem::permissions(file(), std::filesystem::perms(0666));
       }},
      {"another user's file",
       [&] {
         write_file(file(), planted);
         ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
       }},
      {"a link to a file elsewhere",
       [&] {
         write_file(dir.path() / "elsewhere.json", planted);
         std::filesystem::create_symlink(dir.path() / "elsewhere.json", file());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name) == "another user's file" && ::geteuid() != 0) continue;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove(entry);
    c.plant();
    auto loaded = load_persisted_config(dir.path());
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(*loaded, PersistedConfig{});
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file())));
    int aside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      aside += entry.path().filename().string().starts_with("state.json.untrusted-");
    EXPECT_EQ(aside, 1);
    ASSERT_TRUE(persist_online(dir.path(), false));
    struct stat st {};
    ASSERT_EQ(::lstat(file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
}

// A write cut short between its temporary file and the rename leaves "state.json.XXXXXX": the next
// start clears those, and only those.
TEST_F(PersistedFile, StaleTemporariesAreClearedAtStart) {
  write_file(file(), kDefaultFile);
  for (const char* name : {"state.json.a1B2c3", "state.json.XXXXXX"})
    write_file(dir.path() / name, "{\"team");
  for (const char* name : {"state.json.untrusted-20260101-000000", "state.json.abc", "other.json.a1B2c3"})
    write_file(dir.path() / name, "kept");
  std::filesystem::create_directory(dir.path() / "state.json.Zz9Yy8");  // not a file of ours
  clear_stale_settings_writes(dir.path());
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"state.json", "state.json.untrusted-20260101-000000",
                                         "state.json.abc", "other.json.a1B2c3", "state.json.Zz9Yy8"}));
}

TEST_F(PersistedFile, SaveReplacesTheWholeFileAndLeavesNoTemporary) {
  write_file(file(), R"({"team_id":"t","extra":true,"online":false})" + std::string(500, ' '));
  auto loaded = load_persisted_config(dir.path());
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(save_persisted(dir.path(), *loaded));
  EXPECT_EQ(read_file(file()),
            render_persisted_config(with([](auto& c) { c.team_id = "t", c.online = false; })));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "state.json.tmp"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(PersistedFile, DeleteRemovesTheFileAndSucceedsWithoutOne) {
  ASSERT_TRUE(delete_persisted_config(dir.path()));
  ASSERT_TRUE(save_persisted(dir.path(), PersistedConfig{}));
  ASSERT_TRUE(delete_persisted_config(dir.path()));
  EXPECT_FALSE(exists());
  ASSERT_TRUE(delete_persisted_config(dir.path()));
}

// Each setter writes only when its key changes. `before` is the file's content (none: no file);
// `after` the expected content (none: no file).
TEST_F(PersistedFile, SettersWriteOnlyOnChange) {
  using Setter = std::function<Result<void>(const std::filesystem::path&)>;
  const std::string damaged = R"({"team_id":"lost","online":tru)";
  const std::string stored = render_persisted_config(
      with([](auto& c) { c.team_id = "team-7", c.locale = "pt-BR", c.tray_detached = true; }));
  struct Case {
    const char* name;
    std::optional<std::string> before;
    Setter set;
    std::optional<std::string> after;
  };
  auto tray = [](bool v) -> Setter { return [v](auto& d) { return persist_tray_detached(d, v); }; };
  auto widget = [](bool v) -> Setter { return [v](auto& d) { return persist_widget_visible(d, v); }; };
  auto online = [](bool v) -> Setter { return [v](auto& d) { return persist_online(d, v); }; };
  auto locale = [](std::string v) -> Setter { return [v](auto& d) { return persist_locale(d, v); }; };
  const auto default_with = [](std::function<void(PersistedConfig&)> f) {
    return render_persisted_config(with(f));
  };
  const Case cases[] = {
      {"no file, tray false", std::nullopt, tray(false), std::nullopt},
      {"no file, tray true", std::nullopt, tray(true), default_with([](auto& c) { c.tray_detached = true; })},
      {"no file, widget false", std::nullopt, widget(false), std::nullopt},
      {"no file, widget true", std::nullopt, widget(true),
       default_with([](auto& c) { c.widget_visible = true; })},
      {"no file, online true", std::nullopt, online(true), std::nullopt},
      {"no file, online false", std::nullopt, online(false), default_with([](auto& c) { c.online = false; })},
      {"no file, locale en", std::nullopt, locale("en"), default_with([](auto& c) { c.locale = "en"; })},
      {"damaged, online true", damaged, online(true), damaged},
      {"damaged, online false", damaged, online(false), default_with([](auto& c) { c.online = false; })},
      {"damaged, locale", damaged, locale("en"), default_with([](auto& c) { c.locale = "en"; })},
      {"same locale", stored, locale("pt-BR"), stored},
      {"same tray", stored, tray(true), stored},
      {"other locale", stored, locale("pt-br"),
       default_with([](auto& c) { c.team_id = "team-7", c.locale = "pt-br", c.tray_detached = true; })},
      {"tray off keeps the rest", stored, tray(false),
       default_with([](auto& c) { c.team_id = "team-7", c.locale = "pt-BR"; })},
      {"compact file, same value", std::string(R"({"online":false})"), online(false),
       std::string(R"({"online":false})")},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(file());
    if (c.before) write_file(file(), *c.before);
    auto r = c.set(dir.path());
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    if (c.after)
      EXPECT_EQ(read_file(file()), *c.after) << c.name;
    else
      EXPECT_FALSE(exists()) << c.name;
  }
}

TEST_F(PersistedFile, SetterNeverOverwritesAFileItCouldNotRead) {
  std::filesystem::create_directory(file());
  EXPECT_TRUE(persist_online(dir.path(), true));  // the default: nothing to write
  auto r = persist_online(dir.path(), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Is a directory");
  EXPECT_TRUE(std::filesystem::is_directory(file()));
}

TEST_F(PersistedFile, ConcurrentSettersLoseNoUpdate) {
  std::vector<std::thread> writers;
  constexpr int kRounds = 20;
  writers.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(persist_tray_detached(dir.path(), i % 2 == 0));
  });
  writers.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(persist_widget_visible(dir.path(), i % 2 == 0));
  });
  writers.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(persist_locale(dir.path(), "l" + std::to_string(i)));
  });
  writers.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i)
      ASSERT_TRUE(modify_persisted(dir.path(), [&](PersistedConfig& c) {
        c.team_id = "team-" + std::to_string(i);
        return true;
      }));
  });
  for (auto& w : writers) w.join();
  auto final_config = load_persisted_config(dir.path());
  ASSERT_TRUE(final_config) << final_config.error().text();
  EXPECT_EQ(*final_config, with([&](auto& c) {
    c.tray_detached = false, c.widget_visible = false;
    c.locale = "l" + std::to_string(kRounds - 1);
    c.team_id = "team-" + std::to_string(kRounds - 1);
  }));
}

// Two processes saving at once (two copies of the agent): every save succeeds, a reader only
// ever sees one whole record, no temporary file is left, and the file has a plain file's mode.
TEST_F(PersistedFile, TwoProcessesSavingNeverLeaveAHalfFile) {
  const PersistedConfig records[] = {
      with([](auto& c) { c.team_id = "team-a", c.device_label = std::string(3000, 'a'); }),
      with([](auto& c) { c.team_id = "team-b", c.online = false; }),
  };
  constexpr int kSaves = 300;
  std::vector<pid_t> writers;
  for (const auto& record : records) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < kSaves && ok; ++i) ok = save_persisted(dir.path(), record).has_value();
      ::_exit(ok ? 0 : 1);
    }
    writers.push_back(pid);
  }
  std::vector<int> statuses(writers.size(), -1);
  std::vector<std::string> torn;
  for (size_t ended = 0; ended < writers.size();) {
    if (auto loaded = load_persisted_config(dir.path());
        !loaded || (*loaded != records[0] && *loaded != records[1] && *loaded != PersistedConfig{}))
      torn.push_back(loaded ? render_persisted_config(*loaded) : loaded.error().text());
    for (size_t i = 0; i < writers.size(); ++i) {
      int status = 0;
      if (statuses[i] == -1 && ::waitpid(writers[i], &status, WNOHANG) == writers[i]) {
        statuses[i] = status;
        ++ended;
      }
    }
  }
  EXPECT_TRUE(torn.empty()) << torn.size() << " torn reads, the first: " << torn.front();
  for (int status : statuses) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a save failed";
  auto final_config = load_persisted_config(dir.path());
  ASSERT_TRUE(final_config) << final_config.error().text();
  EXPECT_TRUE(*final_config == records[0] || *final_config == records[1]);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the member's own, whatever the umask
}

}  // namespace
}  // namespace qm::state
