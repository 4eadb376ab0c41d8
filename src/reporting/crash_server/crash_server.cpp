#include "reporting/crash_server/crash_server.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "reporting/client.h"
#include "reporting/crash_reporter.h"
#include "reporting/crash_server/minidump_writer.h"
#include "reporting/detail/crash_channel.h"

namespace qm::reporting {

namespace {

namespace fs = std::filesystem;
using detail::CrashMessage;
using detail::read_all;
using detail::ScopeMirror;
using detail::write_all;

constexpr int kHelloWaitMs = 10000;
constexpr auto kUploadTimeout = std::chrono::milliseconds(30000);

void say(const std::string& text) {
  std::fprintf(stderr, "crash reporter: %s\n", text.c_str());
}

// An absolute folder of the environment variable `name`, or empty.
fs::path env_folder(const char* name) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return {};
  return v;
}

bool owned_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

fs::path home_folder() {
  if (auto h = env_folder("HOME"); !h.empty()) return h;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') return pw->pw_dir;
  return {};
}

// The folder exists, is ours, is no link and is private afterwards.
Result<fs::path> checked_dir(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return qm::fail(fmt::format("{} is not a folder of ours", dir.string()));
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return qm::fail(fmt::format("cannot make {} private", dir.string()));
  return dir;
}

Result<fs::path> ensure_crashes_dir() {
  auto dir = crashes_dir();
  if (!dir) return dir;
  ::mkdir(dir->parent_path().c_str(), 0700);  // ~/.cache may not exist yet
  ::mkdir(dir->c_str(), 0700);
  return checked_dir(*dir);
}

// Beside each unsent dump, the event that goes with it: what the crashed run knew (its release,
// breadcrumbs, the time of the crash), sent along with the dump at a later start.
fs::path event_of(const fs::path& dump) {
  return fs::path(dump).replace_extension(".json");
}

void remove_dump(const fs::path& dump) {
  ::unlink(dump.c_str());
  ::unlink(event_of(dump).c_str());
}

struct KeptDump {
  fs::path path;
  std::int64_t mtime;
};

// The unsent dumps in `dir`, newest first.
std::vector<KeptDump> kept_dumps(const fs::path& dir) {
  std::vector<KeptDump> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    struct stat st {};
    if (e.path().extension() != ".dmp" || ::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      continue;
    found.push_back({e.path(), static_cast<std::int64_t>(st.st_mtime)});
  }
  std::sort(found.begin(), found.end(),
            [](const KeptDump& a, const KeptDump& b) { return a.mtime > b.mtime; });
  return found;
}

// Deletes unsent dumps beyond the newest kKeptDumps and every one older than kDumpMaxAge, and
// the events of dumps that are gone.
// A dump an earlier build wrote may hold the crashed process's environment and arguments (its
// copy of the main stack reached them), and where they lie in it is no longer known: it is deleted
// unsent rather than scrubbed by guesswork.
bool from_an_earlier_writer(const fs::path& dump) {
  char head[8] = {};
  std::FILE* f = std::fopen(dump.c_str(), "rb");
  if (!f) return false;
  const std::size_t n = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  return !detail::holds_no_initial_stack(std::string_view(head, n));
}

void prune_dumps(const fs::path& dir) {
  auto found = kept_dumps(dir);
  std::erase_if(found, [](const KeptDump& d) {
    if (!from_an_earlier_writer(d.path)) return false;
    say(fmt::format("{} may hold the environment of the crashed process; deleted unsent", d.path.string()));
    remove_dump(d.path);
    return true;
  });
  const auto oldest = std::chrono::duration_cast<std::chrono::seconds>(
                          (std::chrono::system_clock::now() - kDumpMaxAge).time_since_epoch())
                          .count();
  for (std::size_t i = 0; i < found.size(); ++i)
    if (i >= kKeptDumps || found[i].mtime < oldest) remove_dump(found[i].path);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const auto stem = e.path().stem().string();
    const bool ours = stem.size() == 32 && std::all_of(stem.begin(), stem.end(), [](char c) {
                        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                      });
    if (ours && e.path().extension() == ".json" &&
        !fs::exists(fs::path(e.path()).replace_extension(".dmp"), ec))
      ::unlink(e.path().c_str());
  }
}

// Prunes the dumps kept from earlier runs; those left, oldest first.
std::vector<fs::path> prune_existing_dumps() {
  std::vector<fs::path> out;
  auto dir = crashes_dir();
  if (!dir) return out;
  auto checked = checked_dir(*dir);
  if (!checked) return out;
  prune_dumps(*checked);
  for (const auto& d : kept_dumps(*checked)) out.insert(out.begin(), d.path);
  return out;
}

std::shared_ptr<Client> client_from_hello(const nlohmann::json& hello) {
  ClientOptions o;
  o.dsn = hello.value("dsn", "");
  o.release = hello.value("release", "");
  if (hello.contains("environment") && hello["environment"].is_string())
    o.environment = hello["environment"].get<std::string>();
  o.auto_session_tracking = false;  // the parent's session is the run's only one
  return Client::create(std::move(o));
}

// The parent's breadcrumb trail, read from its memory; null when it was being written or unreadable.
nlohmann::json read_parent_breadcrumbs(pid_t pid, const nlohmann::json& hello) {
  auto scope = hello.find("scope");
  if (scope == hello.end() || !scope->is_object() || !scope->contains("address") ||
      !(*scope)["address"].is_number_unsigned())
    return nullptr;
  auto base = (*scope)["address"].get<std::uint64_t>();
  int fd = ::open(fmt::format("/proc/{}/mem", pid).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  nlohmann::json out;
  auto read_at = [&](void* p, std::size_t n, std::uint64_t off) {
    return ::pread(fd, p, n, static_cast<off_t>(base + off)) == static_cast<ssize_t>(n);
  };
  for (int attempt = 0; attempt < 20 && out.is_null(); ++attempt) {
    std::uint64_t seq1 = 0, seq2 = 0, size = 0;
    if (!read_at(&seq1, 8, offsetof(ScopeMirror, seq)) || !read_at(&size, 8, offsetof(ScopeMirror, size)))
      break;
    if (seq1 % 2 == 1 || size > detail::kScopeCapacity) {
      ::usleep(1000);
      continue;
    }
    std::string text(size, '\0');
    if (!read_at(text.data(), size, offsetof(ScopeMirror, data)) ||
        !read_at(&seq2, 8, offsetof(ScopeMirror, seq)))
      break;
    if (seq1 != seq2) continue;
    auto v = nlohmann::json::parse(text, nullptr, false);
    if (v.is_array()) out = std::move(v);
    break;
  }
  ::close(fd);
  return out;
}

std::optional<std::string> read_file(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  std::string bytes;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok ? std::optional(std::move(bytes)) : std::nullopt;
}

void save_event(const fs::path& dump, const nlohmann::json& event) {
  const auto path = event_of(dump);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const auto text = event.dump();
  std::size_t done = 0;
  while (done < text.size()) {
    auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 || done < text.size()) ::unlink(path.c_str());
}

// Sends the dump with its event (filled in by the client on the first try); a dump the ingest
// took is deleted, any other stays for a later start. True when it was taken.
bool send_dump(Client& client, const fs::path& dump, nlohmann::json event, bool first_try) {
  auto bytes = read_file(dump);
  if (!bytes) return false;
  auto env = client.event_envelope(event, {Attachment{std::move(*bytes), dump.filename().string(),
                                                      "application/x-dmp", "event.minidump"}});
  if (first_try) save_event(dump, event);
  auto status = client.deliver(env, kUploadTimeout);
  if (status && *status >= 200 && *status < 300) {
    remove_dump(dump);
    return true;
  }
  say(status ? fmt::format("the ingest answered {}; the dump stays in {}", *status, dump.string())
             : status.error().text());
  return false;
}

// Sends the dumps that earlier runs could not, oldest first, until one does not go through.
void send_kept_dumps(Client& client, const std::vector<fs::path>& dumps) {
  for (const auto& dump : dumps) {
    auto event = nlohmann::json::parse(read_file(event_of(dump)).value_or(""), nullptr, false);
    if (!event.is_object()) {
      // A dump without its event: what is known of the crash is when it was written.
      struct stat st {};
      if (::stat(dump.c_str(), &st) != 0) continue;
      event = {{"level", "fatal"}, {"platform", "native"}, {"timestamp", static_cast<double>(st.st_mtime)}};
    }
    if (!send_dump(client, dump, std::move(event), false)) return;
  }
}

void report_crash(Client& client, const nlohmann::json& hello, const fs::path& dump,
                  const nlohmann::json& breadcrumbs) {
  if (!client.is_active()) return;
  nlohmann::json event = {{"level", "fatal"}, {"platform", "native"}};
  if (breadcrumbs.is_array() && !breadcrumbs.empty()) event["breadcrumbs"] = {{"values", breadcrumbs}};
  send_dump(client, dump, std::move(event), true);
  // The run's session ended in a crash.
  if (hello.contains("session") && hello["session"].is_object()) {
    const auto& s = hello["session"];
    auto now = std::chrono::system_clock::now();
    nlohmann::json update = {{"sid", s.value("sid", "")},
                             {"init", false},
                             {"started", s.value("started", "")},
                             {"timestamp", rfc3339_utc(now)},
                             {"status", "crashed"},
                             {"errors", 1},
                             {"attrs", {{"release", hello.value("release", "")}}}};
    Envelope senv;
    senv.headers = {{"sent_at", rfc3339_utc(now)}};
    senv.items.push_back({{{"type", "session"}}, update.dump()});
    (void)client.deliver(senv, kUploadTimeout);
  }
}

// Writes and sends the dump of one handed-over crash.
void handle_crash(int conn, const CrashMessage& m, Client& client, const nlohmann::json& hello) {
  auto breadcrumbs = read_parent_breadcrumbs(m.pid, hello);
  fs::path dump;
  if (auto dir = ensure_crashes_dir()) {
    dump = *dir / fmt::format("{}.dmp", new_uuid_hex());
    if (auto w = detail::write_minidump(m, dump); !w) {
      say(w.error().text());
      dump.clear();
    }
  } else {
    say(dir.error().text());
  }
  char ack = 1;
  write_all(conn, &ack, 1);  // the parent may die now; everything needed was read
  if (!dump.empty()) {
    report_crash(client, hello, dump, breadcrumbs);
    prune_dumps(dump.parent_path());
  }
}

// Serves the parent's socket until it closes or hands over a crash; meanwhile sends `kept`.
void serve(int conn, pid_t parent, const std::vector<fs::path>& kept) {
  std::uint32_t len = 0;
  if (!read_all(conn, &len, sizeof len, kHelloWaitMs) || len > 65536) return;
  std::string text(len, '\0');
  if (!read_all(conn, text.data(), len, kHelloWaitMs)) return;
  auto hello = nlohmann::json::parse(text, nullptr, false);
  if (!hello.is_object()) return;
  auto client = client_from_hello(hello);
  std::thread sender;
  if (client->is_active() && !kept.empty()) sender = std::thread([&] { send_kept_dumps(*client, kept); });
  CrashMessage m;
  // Nothing arrives until a crash; the end of the stream is the parent's normal end.
  if (read_all(conn, &m, sizeof m, -1) && m.magic == CrashMessage::kMagic && m.size == sizeof m &&
      m.pid == parent)
    handle_crash(conn, m, *client, hello);
  client->close();  // cuts off a send still under way
  if (sender.joinable()) sender.join();
}

// The descriptor the argument names, when it is a socket our parent made for us.
int handed_over_socket(std::string_view value, pid_t parent) {
  int fd = -1;
  for (char c : value) {
    if (c < '0' || c > '9' || fd > 100000) return -1;
    fd = (fd < 0 ? 0 : fd * 10) + (c - '0');
  }
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
  ucred cred{};
  socklen_t clen = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0 || cred.pid != parent ||
      cred.uid != ::getuid())
    return -1;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

}  // namespace

Result<fs::path> crashes_dir() {
  if (auto runtime = env_folder("XDG_RUNTIME_DIR"); !runtime.empty() && owned_folder(runtime))
    return runtime / "Crashes";
  auto cache = env_folder("XDG_CACHE_HOME");
  if (cache.empty()) {
    auto home = home_folder();
    if (home.empty()) return qm::fail("no folder of the user's for crash dumps");
    cache = home / ".cache";
  }
  return cache / "Crashes";
}

int run_crash_server(int argc, char** argv) {
  std::string_view prefix = kCrashReporterArg;
  const pid_t parent = ::getppid();
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!arg.starts_with(prefix) || !arg.substr(prefix.size()).starts_with("=")) continue;
    const int fd = handed_over_socket(arg.substr(prefix.size() + 1), parent);
    if (fd < 0) {
      say(fmt::format("{} names no socket handed over by the parent process", arg));
      return 2;
    }
    const auto kept = prune_existing_dumps();
    serve(fd, parent, kept);
    ::close(fd);
    return 0;
  }
  say(fmt::format("usage: {} {}=<descriptor>", argc > 0 ? argv[0] : "quillmarsh-crash-reporter", prefix));
  return 2;
}

}  // namespace qm::reporting
