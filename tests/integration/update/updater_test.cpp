// The updater against a local release host: versions, manifests, signatures, archives, the
// per-user install and its single-flight plugin commands.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include <gmock/gmock.h>

#include "app/context.h"
#include "release_fixture.h"
#include "shell/fake/fake_shell.h"
#include "update/fetch.h"
#include "update/install.h"
#include "update/manifest.h"
#include "update/minisign.h"
#include "update/semver.h"
#include "update/tar_reader.h"
#include "update/updater.h"

namespace qm::update {
namespace {

using namespace fixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// ---- versions -----------------------------------------------------------------------------

TEST(SemVerTest, OrdersByPrecedenceWithPreReleases) {
  // Each is lower than the next.
  const char* ascending[] = {"0.8.9",      "0.9.0-alpha",  "0.9.0-alpha.1", "0.9.0-alpha.beta",
                             "0.9.0-beta", "0.9.0-beta.2", "0.9.0-beta.11", "0.9.0-rc.1",
                             "0.9.0",      "0.9.1-0",      "0.9.1",         "0.10.0",
                             "1.0.0",      "10.0.0"};
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = parse_semver(ascending[i]), b = parse_semver(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i];
    EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
  }
  EXPECT_EQ(*parse_semver("0.9.0+build.5"), *parse_semver("0.9.0"));
}

TEST(SemVerTest, RefusesMalformedVersions) {
  for (const char* bad : {"", "0.9", "0.9.0.1", "v0.9.0", "01.9.0", "0.9.0-", "0.9.0-01", "0.9.0-a..b",
                          "0.9.x", "0.9.0+", " 0.9.0", "-1.0.0"})
    EXPECT_FALSE(parse_semver(bad)) << "'" << bad << "'";
}

// ---- the release host ---------------------------------------------------------------------

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = make_key_pair(dir_ / "keys", "release");
    other_key_ = make_key_pair(dir_ / "keys", "other");
    data_ = std::make_unique<ScopedEnv>("XDG_DATA_HOME", (dir_ / "data").string());
    url_ = std::make_unique<ScopedEnv>("QUILLMARSH_UPDATE_URL", mock_.base_url() + "/latest.json");
    auto s = read_settings(plugin_settings(), "0.9.0");
    ASSERT_TRUE(s) << s.error().text();
    settings_ = *s;
  }
  void TearDown() override { mock_.stop(); }

  nlohmann::json plugin_settings() const {
    return {{"endpoints", {"https://releases.quillmarsh.com/latest.json"}}, {"pubkey", key_.pubkey_base64()}};
  }
  fs::path root() const { return dir_ / "data" / "quillmarsh"; }

  // Publishes `archive` as version `version` with `signature` (the .minisig text).
  void publish(const std::string& version, const fs::path& archive, const std::string& signature,
               std::string platform = std::string(platform_key())) {
    mock_.on("GET", "/agent.tar.gz", mock::Reply{.status = 200, .body = read_file(archive)});
    mock_.on("GET", "/latest.json",
             mock::Reply::json(
                 200, manifest(version, mock_.base_url() + "/agent.tar.gz", base64(signature), platform)));
  }
  // `archive` signed with the release key as the release of `version` for this platform.
  std::string signed_as(const fs::path& archive, const std::string& version, bool legacy = false) {
    return sign(key_, archive, trusted_comment_of(version, std::string(platform_key())), legacy);
  }
  // A good release of `version`, signed with the release key.
  fs::path good_release(const std::string& version, bool legacy = false) {
    const auto archive = dir_ / ("quillmarsh-" + version + ".tar.gz");
    write_tar_gz(archive, release_entries(version));
    publish(version, archive, signed_as(archive, version, legacy));
    return archive;
  }
  // An installed version folder holding an agent.
  void installed(const std::string& version) {
    write_file(root() / "versions" / version / "bin/quillmarsh-agent", version);
  }
  void make_current(const std::string& version) {
    fs::remove(root() / "current");
    fs::create_directory_symlink("versions/" + version, root() / "current");
  }
  std::vector<std::string> version_folders() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root() / "versions")) out.push_back(e.path().filename());
    std::ranges::sort(out);
    return out;
  }

  Result<void> check_and_install() {
    auto found = check(settings_);
    if (!found) return fail(found.error());
    if (!*found) return fail("no update");
    auto file = download(settings_, **found);
    if (!file) return fail(file.error());
    return install(settings_, **found, *file);
  }

  // Nothing of a refused update is left: no download, no version folder, `current` unchanged.
  void expect_nothing_installed(const std::optional<std::string>& current = std::nullopt) {
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(root() / "downloads", ec) || ec);
    std::vector<std::string> versions;
    for (const auto& e : fs::directory_iterator(root() / "versions", ec))
      versions.push_back(e.path().filename());
    if (current)
      EXPECT_THAT(versions, ElementsAre(*current));
    else
      EXPECT_THAT(versions, IsEmpty());
    EXPECT_EQ(current_version(root()), current);
  }

  test::TempDir tmp_{"qm-update"};
  fs::path dir_ = tmp_.path();
  mock::MockService mock_;
  KeyPair key_, other_key_;
  std::unique_ptr<ScopedEnv> data_, url_;
  UpdaterSettings settings_;
};

TEST_F(UpdaterTest, OffersOnlyANewerVersion) {
  struct Case {
    const char* offered;
    bool update;
  } cases[] = {{"0.9.1", true},  {"1.0.0", true},       {"0.9.1-beta.1", true},  {"0.9.0", false},
               {"0.8.9", false}, {"0.9.0-rc.1", false}, {"0.9.0+build.7", false}};
  for (const auto& c : cases) {
    mock_.on("GET", "/latest.json",
             mock::Reply::json(200, manifest(c.offered, "https://example.invalid/a.tar.gz", "c2ln",
                                             std::string(platform_key()))));
    auto found = check(settings_);
    ASSERT_TRUE(found) << c.offered << ": " << found.error().text();
    EXPECT_EQ(found->has_value(), c.update) << c.offered;
    if (c.update) {
      EXPECT_EQ((*found)->version, c.offered);
      EXPECT_EQ((*found)->url, "https://example.invalid/a.tar.gz");
      EXPECT_EQ((*found)->pub_date, "2026-12-16T10:00:00Z");
    }
  }
}

TEST_F(UpdaterTest, BadManifestsAndFailuresReject) {
  const std::string platform(platform_key());
  struct Case {
    const char* name;
    mock::Reply reply;
    const char* text;
  } cases[] = {
      {"missing platform", mock::Reply::json(200, manifest("0.9.1", "https://x/a", "c2ln", "windows-x86_64")),
       "no entry for the platform linux-"},
      {"not JSON", mock::Reply::json(200, "{\"version\": \"0.9.1\", "), "invalid update manifest"},
      {"no version", mock::Reply::json(200, R"({"platforms": {}})"), "invalid update manifest"},
      {"bad version", mock::Reply::json(200, manifest("0.9.1.2", "https://x/a", "c2ln", platform)),
       "invalid version `0.9.1.2`"},
      {"entry without url",
       mock::Reply::json(200,
                         R"({"version":"0.9.1","platforms":{")" + platform + R"(":{"signature":"c2ln"}}})"),
       "invalid update manifest"},
      {"platforms not an object", mock::Reply::json(200, R"({"version":"0.9.1","platforms":[]})"),
       "invalid update manifest"},
      {"server error", mock::Reply::text(500, "down"), "HTTP status 500"},
      {"not found", mock::Reply::text(404, ""), "HTTP status 404"},
      {"connection dropped", mock::Reply::drop(), "error sending request"},
  };
  for (auto& c : cases) {
    mock_.on("GET", "/latest.json", c.reply);
    auto found = check(settings_);
    ASSERT_FALSE(found) << c.name;
    EXPECT_THAT(found.error().text(), HasSubstr(c.text)) << c.name;
  }
}

TEST_F(UpdaterTest, OnlyHttpsOutsideTheTestEndpoint) {
  EXPECT_TRUE(check_url("https://releases.quillmarsh.com/latest.json", false));
  EXPECT_FALSE(check_url("http://127.0.0.1:8000/latest.json", false));
  EXPECT_TRUE(check_url("http://127.0.0.1:8000/latest.json", true));
  EXPECT_TRUE(check_url("http://localhost/latest.json", true));
  EXPECT_TRUE(check_url("http://[::1]:8000/latest.json", true));
  EXPECT_FALSE(check_url("http://127.0.0.1@releases.quillmarsh.com/latest.json", true));
  EXPECT_FALSE(check_url("http://releases.quillmarsh.com/latest.json", true));
  EXPECT_FALSE(check_url("http://127.0.0.1.example.com/latest.json", true));
  EXPECT_FALSE(check_url("file:///etc/passwd", true));

  // Without the override the built-in endpoint is used and plain HTTP downloads are refused.
  url_.reset();
  ::unsetenv("QUILLMARSH_UPDATE_URL");
  auto s = read_settings(plugin_settings(), "0.9.0");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->endpoint, "https://releases.quillmarsh.com/latest.json");
  EXPECT_FALSE(s->allow_loopback_http);
  Update u{"0.9.1", {}, {}, mock_.base_url() + "/agent.tar.gz", base64("x")};
  auto file = download(*s, u);
  ASSERT_FALSE(file);
  EXPECT_EQ(mock_.count("/agent.tar.gz"), 0u);
}

TEST_F(UpdaterTest, GoodReleaseInstallsIntoANewFolderAndSwitchesCurrent) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "Ed" : "ED");
    fs::remove_all(root());
    // Installed: 0.9.0 (current) and an older 0.8.0 that the next install drops.
    write_file(root() / "versions/0.9.0/bin/quillmarsh-agent", "old");
    write_file(root() / "versions/0.8.0/bin/quillmarsh-agent", "older");
    fs::create_directory_symlink("versions/0.9.0", root() / "current");

    good_release("0.9.1", legacy);
    auto r = check_and_install();
    ASSERT_TRUE(r) << r.error().text();

    EXPECT_EQ(fs::read_symlink(root() / "current"), "versions/0.9.1");
    EXPECT_EQ(read_file(root() / "current/bin/quillmarsh-agent"), "#!/bin/sh\necho 0.9.1\n");
    EXPECT_EQ(::access((root() / "current/bin/quillmarsh-agent").c_str(), X_OK), 0);
    EXPECT_EQ(read_file(root() / "versions/0.9.1/share/icons/app.png"), "png");
    EXPECT_TRUE(fs::exists(root() / "versions/0.9.0"));  // kept for a rollback
    EXPECT_FALSE(fs::exists(root() / "bin"));            // the archive's links outside the folder
    EXPECT_FALSE(fs::exists(root() / "versions/0.8.0"));
    EXPECT_FALSE(fs::exists(root() / "versions/0.9.1/share/quillmarsh"));  // only the version's folder
    EXPECT_TRUE(fs::is_empty(root() / "downloads"));
  }
}

// What a second account of the machine (uid and gid 65534) manages of `steps`, each a system
// call on paths made beforehand: the child only calls the kernel. True when every step succeeded.
bool as_another_user(const std::function<bool()>& steps) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(steps() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Under umask 000 the update leaves nothing another user may change, and a version someone else
// put in place (into a tree an earlier run left open) is never what "Restart now" or the launcher
// starts.
TEST_F(UpdaterTest, AnotherUserCanNeitherPlantAVersionNorHaveOneStarted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as a second user";
  const fs::path prefix = dir_ / "prefix";
  ScopedEnv home("HOME", dir_.string());  // the tree is a home's, not the shared temporary folder's
  ScopedEnv data("XDG_DATA_HOME", (prefix / "share").string());
  const fs::path root = prefix / "share/quillmarsh";
  auto s = read_settings(plugin_settings(), "0.9.0");
  ASSERT_TRUE(s) << s.error().text();
  settings_ = *s;
  const fs::path launcher = prefix / "bin/quillmarsh-agent";
  fs::create_directories(launcher.parent_path());
  fs::copy_file(fs::path(QM_SOURCE_DIR) / "packaging/launcher.sh", launcher);
  fs::permissions(launcher, fs::perms(0755));
  fs::permissions(dir_, fs::perms(0755));  // the second user must reach the tree to try
  const auto launch = [&] {
    return std::system(
        (quoted(launcher) + " >" + quoted(dir_ / "out") + " 2>" + quoted(dir_ / "err")).c_str());
  };

  const mode_t mask = ::umask(0);
  good_release("0.9.1");
  auto installed = check_and_install();
  ::umask(mask);
  ASSERT_TRUE(installed) << installed.error().text();
  for (const auto& folder :
       {prefix / "share", root, root / "versions", root / "versions/0.9.1", root / "downloads"})
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  EXPECT_EQ(mode_of(root / "versions/0.9.1/bin") & 022, 0u);
  EXPECT_EQ(mode_of(root / "versions/0.9.1/bin/quillmarsh-agent") & 022, 0u);
  auto agent = installed_agent();
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->path(), root / "versions/0.9.1/bin/quillmarsh-agent");
  EXPECT_EQ(launch(), 0) << read_file(dir_ / "err");
  EXPECT_EQ(read_file(dir_ / "out"), "0.9.1\n");

  // Another user, who can reach it as any folder of a home, gets nowhere in it.
  fs::permissions(prefix / "share", fs::perms(0755));
  const std::string planted = (root / "versions/6.6.6").string(), link = (root / ".current-x").string();
  EXPECT_FALSE(as_another_user([&] { return ::mkdir(planted.c_str(), 0777) == 0; }));
  EXPECT_FALSE(as_another_user([&] { return ::symlink("versions/6.6.6", link.c_str()) == 0; }));
  EXPECT_EQ(current_version(root), "0.9.1");

  // A tree an earlier run left open to everyone: another user's version behind `current`.
  fs::permissions(root, fs::perms(0777));
  fs::permissions(root / "versions", fs::perms(0777));
  const std::string bin = planted + "/bin", program = bin + "/quillmarsh-agent",
                    current = (root / "current").string();
  const std::string marker = (dir_ / "ran-as-the-member").string();
  const std::string body = "#!/bin/sh\ntouch '" + marker + "'\n";
  ASSERT_TRUE(as_another_user([&] {
    if (::mkdir(planted.c_str(), 0777) != 0 || ::mkdir(bin.c_str(), 0777) != 0) return false;
    const int fd = ::open(program.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0755);
    if (fd < 0 || ::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) return false;
    ::close(fd);
    return ::symlink("versions/6.6.6", link.c_str()) == 0 && ::rename(link.c_str(), current.c_str()) == 0;
  }));
  ASSERT_EQ(current_version(root), "6.6.6");
  EXPECT_EQ(installed_agent(), std::nullopt);
  EXPECT_THAT(trusted_agent(root).error().text(), HasSubstr("writable by other users"));
  EXPECT_NE(launch(), 0);
  EXPECT_THAT(read_file(dir_ / "err"), HasSubstr("other users may write to it"));
  // Closed again, the planted version is still someone else's.
  fs::permissions(root, fs::perms(0700));
  fs::permissions(root / "versions", fs::perms(0700));
  EXPECT_THAT(trusted_agent(root).error().text(), HasSubstr("belongs to another user"));
  EXPECT_NE(launch(), 0);
  EXPECT_THAT(read_file(dir_ / "err"), HasSubstr("belongs to another user"));
  EXPECT_FALSE(fs::exists(marker));
  // And `current` pointing out of the installation is refused too.
  fs::remove(root / "current");
  fs::create_directory_symlink("../../../versions/0.9.1", root / "current");
  EXPECT_EQ(installed_agent(), std::nullopt);
  EXPECT_NE(launch(), 0);
  EXPECT_THAT(read_file(dir_ / "err"), HasSubstr("does not name a version"));
}

// A folder above the installation that others may write to (~/.local/share left open by an
// earlier build) lets another account swap the whole tree for its own between any check and any
// start: the restart and the launcher refuse it, and the launcher's refusal is a notice too, for a
// start from the desktop entry, where nobody reads standard error.
TEST_F(UpdaterTest, AFolderAboveTheInstallationThatOthersMayWriteToStopsEveryStart) {
  const fs::path home = dir_ / "home", prefix = home / ".local", root = prefix / "share/quillmarsh";
  ScopedEnv home_env("HOME", home.string());
  ScopedEnv data("XDG_DATA_HOME", (prefix / "share").string());
  const fs::path tools = dir_ / "tools", notice = dir_ / "notice";
  ScopedEnv path("PATH", tools.string() + ":" + std::getenv("PATH"));
  // The desktop's notification command, recording what it was asked to show.
  write_file(tools / "notify-send", "#!/bin/sh\nprintf '%s\\n' \"$@\" >" + quoted(notice) + "\n");
  fs::permissions(tools / "notify-send", fs::perms(0755));
  const fs::path program = root / "versions/0.9.1/bin/quillmarsh-agent";
  write_file(program, "#!/bin/sh\necho 0.9.1\n");
  fs::permissions(program, fs::perms(0755));
  fs::create_directory_symlink("versions/0.9.1", root / "current");
  const fs::path launcher = prefix / "bin/quillmarsh-agent";
  write_file(launcher, read_file(fs::path(QM_SOURCE_DIR) / "packaging/launcher.sh"));
  fs::permissions(launcher, fs::perms(0755));
  const auto launch = [&] {
    return std::system(
        (quoted(launcher) + " >" + quoted(dir_ / "out") + " 2>" + quoted(dir_ / "err")).c_str());
  };
  ASSERT_TRUE(installed_agent()) << trusted_agent(root).error().text();
  ASSERT_EQ(launch(), 0) << read_file(dir_ / "err");
  EXPECT_EQ(read_file(dir_ / "out"), "0.9.1\n");

  for (const fs::path& open : {prefix / "share", prefix, home}) {
    SCOPED_TRACE(open);
    fs::remove(notice);
    fs::permissions(open, fs::perms(0777));
    EXPECT_EQ(installed_agent(), std::nullopt);
    EXPECT_THAT(trusted_agent(root).error().text(), HasSubstr(open.string() + " is writable by other users"));
    EXPECT_NE(launch(), 0);
    EXPECT_EQ(read_file(dir_ / "out"), "");
    EXPECT_THAT(read_file(dir_ / "err"), HasSubstr(open.string() + ": other users may write to it"));
    EXPECT_THAT(read_file(notice), HasSubstr("Quillmarsh cannot start\n" + open.string()));
    fs::permissions(open, fs::perms(0755));
  }
  // Folders above the home are not the member's to keep closed.
  fs::permissions(dir_, fs::perms(0777));
  EXPECT_TRUE(installed_agent());
  EXPECT_EQ(launch(), 0) << read_file(dir_ / "err");
}

// The restart runs the descriptor it checked: another account that swaps the installation for a
// tree of its own after the check (renameat2 with RENAME_EXCHANGE, through a folder above it that
// is open by then) runs nothing as the member.
TEST_F(UpdaterTest, TheRestartRunsTheProgramItCheckedAndNotWhatThePathNamesLater) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as a second user";
  const fs::path home = dir_ / "home", prefix = home / ".local", root = prefix / "share/quillmarsh";
  ScopedEnv home_env("HOME", home.string());
  ScopedEnv data("XDG_DATA_HOME", (prefix / "share").string());
  // The member's agent: a program that can say it ran (a copy of the shell).
  const fs::path program = root / "versions/0.9.1/bin/quillmarsh-agent";
  fs::create_directories(program.parent_path());
  fs::copy_file("/bin/sh", program);
  fs::permissions(program, fs::perms(0755));
  fs::create_directory_symlink("versions/0.9.1", root / "current");
  fs::permissions(dir_, fs::perms(0755));  // the second user must reach the tree to try
  auto agent = installed_agent();
  ASSERT_TRUE(agent) << trusted_agent(root).error().text();

  fs::permissions(prefix / "share", fs::perms(0777));
  const std::string theirs = (prefix / "share/theirs").string(), here = root.string();
  const std::string marker = (dir_ / "ran-as-the-member").string();
  const std::string body = "#!/bin/sh\ntouch '" + marker + "'\n";
  ASSERT_TRUE(as_another_user([&] {
    for (const std::string& d :
         {theirs, theirs + "/versions", theirs + "/versions/0.9.1", theirs + "/versions/0.9.1/bin"})
      if (::mkdir(d.c_str(), 0755) != 0) return false;
    const std::string p = theirs + "/versions/0.9.1/bin/quillmarsh-agent";
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0755);
    if (fd < 0 || ::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) return false;
    ::close(fd);
    return ::symlink("versions/0.9.1", (theirs + "/current").c_str()) == 0 &&
           ::renameat2(AT_FDCWD, theirs.c_str(), AT_FDCWD, here.c_str(), RENAME_EXCHANGE) == 0;
  }));
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, 65534u) << "the path names the other account's program now";

  const std::string out = (dir_ / "out").string();
  const pid_t child = ::fork();
  if (child == 0) {
    std::string script = "echo member >" + out;
    char* argv[] = {const_cast<char*>("quillmarsh-agent"), const_cast<char*>("-c"), script.data(), nullptr};
    ::fexecve(agent->fd(), argv, environ);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_file(out), "member\n");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(UpdaterTest, DownloadsThatDoNotVerifyInstallNothing) {
  const auto archive = dir_ / "good.tar.gz";
  write_tar_gz(archive, release_entries("0.9.1"));
  const auto other_archive = dir_ / "other.tar.gz";
  write_tar_gz(other_archive, release_entries("0.9.2"));
  const std::string good_sig = signed_as(archive, "0.9.1");
  const auto truncated = dir_ / "truncated.tar.gz";
  const auto bytes = read_file(archive);
  write_file(truncated, bytes.substr(0, bytes.size() / 2));

  std::string altered = good_sig;
  altered.replace(altered.find("\ntrusted comment: ") + 18, 11, "timestamp:9");
  const std::string legacy_sig = signed_as(archive, "0.9.1", true);
  const std::string other_platform =
      std::string(platform_key()) == "linux-x86_64" ? "linux-aarch64" : "linux-x86_64";

  struct Case {
    const char* name;
    fs::path served;
    std::string signature;
    const char* text;
  } cases[] = {
      {"signature of another file", archive, signed_as(other_archive, "0.9.1"), "signature does not verify"},
      {"another key", archive,
       sign(other_key_, archive, trusted_comment_of("0.9.1", std::string(platform_key()))),
       "signed with another key"},
      // Good signatures by the release key, but of another release than the one offered.
      {"signed as another version", archive, signed_as(archive, "0.9.2"), "for another release"},
      {"signed for another platform", archive,
       sign(key_, archive, trusted_comment_of("0.9.1", other_platform)), "for another release"},
      {"minisign's default comment", archive, sign(key_, archive, "timestamp:1765879200\tfile:agent.tar.gz"),
       "for another release"},
      {"more than the release named", archive,
       sign(key_, archive, trusted_comment_of("0.9.1", std::string(platform_key())) + " extra"),
       "for another release"},
      {"truncated download", truncated, good_sig, "signature does not verify"},
      {"altered trusted comment", archive, altered, "trusted comment does not verify"},
      {"prehashed flag dropped", archive,
       [&] {
         // The "ED" signature relabelled "Ed" covers the hash, not the file.
         auto lines = good_sig;
         const auto start = lines.find('\n') + 1;
         auto raw = *base64_decode(lines.substr(start, lines.find('\n', start) - start));
         raw[1] = 'd';
         return lines.substr(0, start) + base64(std::string(raw.begin(), raw.end())) +
                lines.substr(lines.find('\n', start));
       }(),
       "signature does not verify"},
      {"legacy signature of another file", other_archive, legacy_sig, "signature does not verify"},
      {"not a signature", archive, "untrusted comment: x\nnope\n", "malformed update signature"},
  };
  write_file(root() / "versions/0.9.0/bin/quillmarsh-agent", "old");
  fs::create_directory_symlink("versions/0.9.0", root() / "current");
  for (auto& c : cases) {
    mock_.clear_requests();
    publish("0.9.1", c.served, c.signature);
    auto r = check_and_install();
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().text(), HasSubstr(c.text)) << c.name;
    expect_nothing_installed("0.9.0");
    // A signature that names another release is refused before the download.
    if (std::string_view(c.text) == "for another release") {
      EXPECT_EQ(mock_.count("/agent.tar.gz"), 0u) << c.name;
    }
  }
}

TEST_F(UpdaterTest, UnsafeArchivesAreRefused) {
  const std::string f = "share/quillmarsh/versions/0.9.1/";
  auto with = [&](std::vector<TarEntry> extra) {
    auto entries = release_entries("0.9.1");
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
  };
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    const char* text;
  } cases[] = {
      {"dot-dot in a name", with({{f + "../../../../../escaped", '0', "x"}}), "unsafe path"},
      {"dot-dot outside the folder", with({{"../escaped", '0', "x"}}), "unsafe path"},
      {"absolute name", with({{"/tmp/escaped", '0', "x"}}), "unsafe path"},
      // The installed tree needs no links: every one inside the folder refuses the archive.
      {"link out of the folder", with({{f + "lib/evil", '2', "", "../../.."}}), "holds a link"},
      {"absolute link", with({{f + "evil", '2', "", "/etc"}}), "holds a link"},
      {"link inside the folder", with({{f + "share/app.png", '2', "", "icons/app.png"}}), "holds a link"},
      {"hard link", with({{f + "hard", '1', "", f + "bin/quillmarsh-agent"}}), "holds a link"},
      {"hard link outside the folder", with({{"share/other", '1', "", f + "bin/quillmarsh-agent"}}),
       "holds a link"},
      // Each link stays inside by its text, the chain leads out: staging/up4 is the test folder. The
      // last link's pax name has a NUL, so a reader that keeps the whole name as its record of links
      // but creates the link under the part before the NUL writes h/escaped through it.
      {"link chain out, named with a NUL",
       with({{f + "a", '2', "", "."},
             {f + "up1", '2', "", "a/.."},
             {f + "up2", '2', "", "up1/.."},
             {f + "up3", '2', "", "up2/.."},
             {f + "up4", '2', "", "up3/.."},
             {"pax", 'x', pax_record("path", f + std::string("h\0x", 3))},
             {f + "placeholder", '2', "", "up4"},
             {f + "h/escaped", '0', "x"}}),
       "holds a link"},
      {"pax name with a NUL",
       with({{"pax", 'x', pax_record("path", f + std::string("bin/tool\0.txt", 13))},
             {f + "other", '0', "x"}}),
       "control byte"},
      {"control byte in a name", with({{f + "bin/\x1b[2Jtool", '0', "x"}}), "control byte"},
      {"control byte in a pax link outside the folder",
       with({{"pax", 'x', pax_record("linkpath", "a\nb")}, {"share/x", '0', "x"}}), "control byte"},
      {"malformed pax header", with({{"pax", 'x', "12 path=x\n"}, {f + "y", '0', "x"}}),
       "bad extended header"},
      {"more entries than allowed",
       [&] {
         std::vector<TarEntry> many;
         for (int i = 0; i <= 10'000; ++i) many.push_back({f + "many/" + std::to_string(i), '0', ""});
         return with(std::move(many));
       }(),
       "more than 10000 entries"},
      {"no agent",
       {{f + "bin/other", '0', "x", "", 0755}},
       "holds no share/quillmarsh/versions/0.9.1/bin/quillmarsh-agent"},
      {"another version's folder", release_entries("0.9.2"), "holds no"},
  };
  for (auto& c : cases) {
    const auto archive = dir_ / "unsafe.tar.gz";
    write_tar_gz(archive, c.entries);
    publish("0.9.1", archive, signed_as(archive, "0.9.1"));
    auto r = check_and_install();
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().text(), HasSubstr(c.text)) << c.name;
    expect_nothing_installed();
    EXPECT_FALSE(fs::exists(dir_ / "escaped")) << c.name;
  }
}

TEST_F(UpdaterTest, UnpackingNeverFollowsALinkInTheDestination) {
  const auto outside = dir_ / "outside";
  write_file(outside / "kept", "kept");
  const auto archive = dir_ / "plain.tar.gz";
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
  } cases[] = {
      {"file below a linked folder", {{"bin/", '5'}, {"bin/agent", '0', "x"}}},
      {"folder below a linked folder", {{"bin/sub/", '5'}}},
      {"file over a link", {{"share/kept", '0', "x"}}},
  };
  for (bool openat2 : {true, false}) {
    SCOPED_TRACE(openat2 ? "openat2" : "O_NOFOLLOW walk");
    detail::allow_openat2(openat2);
    for (auto& c : cases) {
      const auto dest = dir_ / "dest";
      fs::remove_all(dest);
      fs::create_directories(dest / "share");
      fs::create_directory_symlink(outside, dest / "bin");
      fs::create_symlink(outside / "kept", dest / "share/kept");
      write_tar_gz(archive, c.entries);
      EXPECT_FALSE(extract_tar_gz(archive, "", dest, 1 << 20)) << c.name;
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(outside)) names.push_back(e.path().filename());
      EXPECT_THAT(names, ElementsAre("kept")) << c.name;
      EXPECT_EQ(read_file(outside / "kept"), "kept") << c.name;
    }
  }
  detail::allow_openat2(true);
}

TEST_F(UpdaterTest, OnlyAVersionNewerThanRunningAndCurrentIsOfferedOrInstalled) {
  // The 0.9.0 agent runs from its folder while `current` already names a later 9.9.8.
  for (const char* v : {"0.9.0", "9.9.1", "9.9.8"}) installed(v);
  make_current("9.9.8");
  for (const char* offered : {"9.9.7", "9.9.8", "0.9.5"}) {
    mock_.on("GET", "/latest.json",
             mock::Reply::json(200, manifest(offered, "https://example.invalid/a.tar.gz", "c2ln",
                                             std::string(platform_key()))));
    auto found = check(settings_);
    ASSERT_TRUE(found) << offered << ": " << found.error().text();
    EXPECT_FALSE(found->has_value()) << offered;
  }

  // Asked directly, the install refuses what the check would not offer and changes nothing.
  struct Case {
    const char* version;
    const char* text;
  } refused[] = {{"9.9.7", "not newer than the installed version 9.9.8"},
                 {"9.9.8-rc.1", "not newer than the installed version 9.9.8"},
                 {"0.8.5", "not newer than the running version 0.9.0"}};
  for (const auto& c : refused) {
    const auto archive = dir_ / "older.tar.gz";
    write_tar_gz(archive, release_entries(c.version));
    auto r = install_archive(root(), archive, c.version, "0.9.0");
    ASSERT_FALSE(r) << c.version;
    EXPECT_THAT(r.error().text(), HasSubstr(c.text));
    EXPECT_EQ(current_version(root()), "9.9.8");
    EXPECT_THAT(version_folders(), ElementsAre("0.9.0", "9.9.1", "9.9.8"));
  }

  // A newer one installs; pruning keeps the running agent's folder beside the previous one.
  good_release("9.9.9");
  auto r = check_and_install();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(current_version(root()), "9.9.9");
  EXPECT_THAT(version_folders(), ElementsAre("0.9.0", "9.9.8", "9.9.9"));
}

TEST_F(UpdaterTest, EveryInstallClearsWhatInterruptedInstallsLeft) {
  installed("0.9.1");
  make_current("0.9.1");
  auto leave_leftovers = [&] {
    write_file(root() / "versions/.incoming-0.9.2-4242-0/bin/quillmarsh-agent", "partial");
    fs::create_directory_symlink("versions/0.9.1", root() / ".current-4242-1");
  };
  auto leftovers = [&] {
    std::vector<std::string> names;
    for (const auto& folder : {root(), root() / "versions"})
      for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().starts_with(".incoming-") ||
            e.path().filename().string().starts_with(".current-"))
          names.push_back(e.path().filename());
    return names;
  };

  // The current version again: nothing to install, but the leftovers go all the same.
  const auto same = dir_ / "same.tar.gz";
  write_tar_gz(same, release_entries("0.9.1"));
  leave_leftovers();
  auto r = install_archive(root(), same, "0.9.1", "0.9.0");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_THAT(leftovers(), IsEmpty());

  // A refused archive: the same.
  const auto broken = dir_ / "broken.tar.gz";
  write_tar_gz(broken, {{"share/quillmarsh/versions/0.9.2/bin/other", '0', "x"}});
  leave_leftovers();
  EXPECT_FALSE(install_archive(root(), broken, "0.9.2", "0.9.0"));
  EXPECT_THAT(leftovers(), IsEmpty());
  EXPECT_EQ(current_version(root()), "0.9.1");
  EXPECT_THAT(version_folders(), ElementsAre("0.9.1"));
}

TEST_F(UpdaterTest, EveryRedirectHopObeysTheUrlRule) {
  const std::string platform(platform_key());
  const std::string port = std::to_string(mock_.port());
  mock_.on("GET", "/moved.json",
           mock::Reply::json(200, manifest("0.9.1", "https://example.invalid/a.tar.gz", "c2ln", platform)));
  struct Case {
    const char* name;
    std::string location;
    const char* error;  // none: followed
  } cases[] = {
      {"loopback, relative", "/moved.json", nullptr},
      {"loopback, by name", "http://localhost:" + port + "/moved.json", nullptr},
      {"plain HTTP to another host", "http://releases.quillmarsh.com/moved.json",
       "redirected: refusing a non-HTTPS update url (http://releases.quillmarsh.com/moved.json)"},
      {"plain HTTP to loopback under another name", "http://[::ffff:127.0.0.1]:" + port + "/moved.json",
       "redirected: refusing a non-HTTPS update url"},
      {"another scheme", "ftp://127.0.0.1:" + port + "/moved.json", "redirected: refusing a non-HTTPS"},
  };
  for (auto& c : cases) {
    mock_.clear_requests();
    mock_.on("GET", "/latest.json", mock::Reply::redirect(302, c.location));
    auto found = check(settings_);
    if (!c.error) {
      ASSERT_TRUE(found) << c.name << ": " << found.error().text();
      ASSERT_TRUE(found->has_value()) << c.name;
      EXPECT_EQ((*found)->version, "0.9.1") << c.name;
    } else {
      ASSERT_FALSE(found) << c.name;
      EXPECT_THAT(found.error().text(), HasSubstr(c.error)) << c.name;
      EXPECT_EQ(mock_.count("/moved.json"), 0u) << c.name;
    }
  }

  mock_.on("GET", "/latest.json", mock::Reply::redirect(302, "/latest.json"));
  auto looped = check(settings_);
  ASSERT_FALSE(looped);
  EXPECT_THAT(looped.error().text(), HasSubstr("redirected too often"));

  // The download obeys the same rule and leaves nothing behind.
  const auto archive = good_release("0.9.1");
  mock_.clear_requests();
  mock_.on("GET", "/agent.tar.gz",
           mock::Reply::redirect(307, "http://[::ffff:127.0.0.1]:" + port + "/real.tar.gz"));
  mock_.on("GET", "/real.tar.gz", mock::Reply{.status = 200, .body = read_file(archive)});
  auto r = check_and_install();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("redirected: refusing a non-HTTPS update url"));
  EXPECT_EQ(mock_.count("/real.tar.gz"), 0u);
  expect_nothing_installed();
}

// Not a fixture test: it forks, and no service thread may run then.
TEST(MinisignTest, LegacySignaturesAreCheckedWithoutCopyingTheDownload) {
  const test::TempDir tmp("qm-minisign");
  const fs::path dir = tmp.path();
  const auto key = make_key_pair(dir, "release");
  const auto file = dir / "big.tar.gz";
  constexpr std::uint64_t size = 64ull << 20;
  { std::ofstream(file, std::ios::binary); }
  fs::resize_file(file, size);  // sparse: no disk is used
  const auto pub = parse_public_key_file(read_file(key.public_file));
  const auto sig = parse_signature_file(sign(key, file, "big", /*legacy=*/true));
  ASSERT_TRUE(pub && sig);
  ASSERT_FALSE(sig->prehashed);

  // Over the size limit: refused before any byte is read.
  auto too_large = verify_file(*pub, *sig, file, size - 1);
  ASSERT_FALSE(too_large);
  EXPECT_THAT(too_large.error().text(), HasSubstr("too large"));

  // In a process whose data may grow by a quarter of the file, the check still passes.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::ifstream status("/proc/self/status");
    std::uint64_t data_kb = 0;
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmData:")) data_kb = std::strtoull(line.c_str() + 7, nullptr, 10);
    const rlimit limit{(data_kb << 10) + size / 4, (data_kb << 10) + size / 4};
    if (data_kb == 0 || ::setrlimit(RLIMIT_DATA, &limit) != 0) ::_exit(2);
    ::_exit(verify_file(*pub, *sig, file, size) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// ---- the plugin ---------------------------------------------------------------------------

class UpdaterPluginTest : public UpdaterTest {
 protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    shell::Builder builder;
    builder.plugins.push_back(updater_plugin());
    shell::AppContext ctx;
    ctx.config.identifier = "app.quillmarsh.agent";
    ctx.config.version = "0.9.0";
    ctx.config.permissions = app::window_grants();
    ctx.config.plugin_settings["updater"] = plugin_settings();
    app_ = shell::fake::FakeApp::create(std::move(builder), std::move(ctx));
    ASSERT_TRUE(app_->start());
  }
  void TearDown() override {
    app_.reset();  // joins the updater's work
    UpdaterTest::TearDown();
  }

  struct Answer {
    bool ok;
    std::string json;
  };
  // Invokes from the tray page and waits for the answer.
  Answer call(const std::string& cmd, nlohmann::json args = nlohmann::json::object()) {
    std::promise<Answer> p;
    auto f = p.get_future();
    app_->invoke("tray", cmd, std::move(args), [&](bool ok, std::string json) {
      p.set_value({ok, std::move(json)});
    });
    return f.get();
  }

  std::shared_ptr<shell::fake::FakeApp> app_;
};

TEST_F(UpdaterPluginTest, CheckAnswersTheUpdateOrNull) {
  good_release("0.9.1");
  auto a = call("plugin:updater|check");
  ASSERT_TRUE(a.ok) << a.json;
  auto update = nlohmann::json::parse(a.json);
  EXPECT_EQ(update["version"], "0.9.1");
  EXPECT_EQ(update["currentVersion"], "0.9.0");
  EXPECT_EQ(update["body"], "Fixes");

  mock_.on("GET", "/latest.json",
           mock::Reply::json(200, manifest("0.9.0", "https://x/a", "c2ln", std::string(platform_key()))));
  a = call("plugin:updater|check");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, "null");

  mock_.on("GET", "/latest.json", mock::Reply::json(200, "[]"));
  a = call("plugin:updater|check");
  EXPECT_FALSE(a.ok);
  EXPECT_THAT(a.json, HasSubstr("invalid update manifest"));

  a = call("plugin:updater|download_and_install", {{"rid", 999}});
  EXPECT_FALSE(a.ok);
  EXPECT_THAT(a.json, HasSubstr("check for updates first"));
}

TEST_F(UpdaterPluginTest, TwoConcurrentInstallsInstallOnce) {
  good_release("0.9.1");
  // The download is held back until both installs were asked for.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  const auto body = read_file(dir_ / "quillmarsh-0.9.1.tar.gz");
  mock_.on("GET", "/agent.tar.gz", [&](const mock::RecordedRequest&) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
    return mock::Reply{.status = 200, .body = body};
  });
  const auto first = nlohmann::json::parse(call("plugin:updater|check").json);
  const auto second = nlohmann::json::parse(call("plugin:updater|check").json);

  std::promise<Answer> p1, p2;
  app_->invoke("tray", "plugin:updater|download_and_install", {{"rid", first["rid"]}},
               [&](bool ok, std::string json) {
                 p1.set_value({ok, json});
               });
  app_->invoke("tray", "plugin:updater|download_and_install", {{"rid", second["rid"]}},
               [&](bool ok, std::string json) {
                 p2.set_value({ok, json});
               });
  ASSERT_TRUE(mock_.wait_for("/agent.tar.gz"));
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  auto a1 = p1.get_future().get(), a2 = p2.get_future().get();
  EXPECT_TRUE(a1.ok) << a1.json;
  EXPECT_TRUE(a2.ok) << a2.json;
  EXPECT_EQ(mock_.count("/agent.tar.gz"), 1u);
  EXPECT_EQ(current_version(root()), "0.9.1");

  // Asked again after it finished: already installed, nothing fetched.
  auto again = call("plugin:updater|download_and_install", {{"rid", second["rid"]}});
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(mock_.count("/agent.tar.gz"), 1u);
}

}  // namespace
}  // namespace qm::update
