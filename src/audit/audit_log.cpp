#include "audit/audit_log.h"

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/log.h"
#include "platform/files.h"

namespace qm::audit {
namespace {

// Every statement waits this long for a lock before it fails with "database is locked".
constexpr int kBusyWaitMs = 5000;
// Opening waits less: the agent starts (or the caller goes on) without the log instead.
constexpr int kOpenWaitMs = 1000;
// While the log is closed, how often an operation tries to open it again.
constexpr auto kReopenEvery = std::chrono::seconds(10);
constexpr std::string_view kCompanions[] = {"-wal", "-shm", "-journal"};

bool is_damage(int code) {
  code &= 0xff;
  return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
}

std::filesystem::path with_suffix(const std::filesystem::path& p, std::string_view suffix) {
  return std::filesystem::path(p.string() + std::string(suffix));
}

// "audit.damaged-20260301-100500.sqlite" beside `path` (UTC), with "-2", "-3", ... before the
// extension when that name, or a companion of it, is taken; `word` says why it was set aside.
std::filesystem::path set_aside_path(const std::filesystem::path& path, std::string_view word,
                                     Clock::WallTime now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  const auto taken = [](const std::filesystem::path& p) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(p, ec))) return true;
    for (auto suffix : kCompanions)
      if (std::filesystem::exists(std::filesystem::symlink_status(with_suffix(p, suffix), ec))) return true;
    return false;
  };
  for (int n = 1;; ++n) {
    const std::string name = fmt::format("{}.{}-{}{}{}", path.stem().string(), word, stamp,
                                         n == 1 ? "" : fmt::format("-{}", n), path.extension().string());
    auto candidate = path.parent_path() / name;
    if (!taken(candidate)) return candidate;
  }
}

// The words set-aside names carry, and how many set-aside logs are kept: every damaged start
// would otherwise leave one more copy behind for good.
constexpr std::string_view kSetAsideWords[] = {"damaged", "untrusted"};
constexpr std::size_t kKeepSetAside = 3;

// Removes all but the newest kKeepSetAside set-aside logs beside `path`, with their companions.
void prune_set_aside(const std::filesystem::path& path) {
  struct Kept {
    std::string order;  // the stamp, then the number, so that names sort by age
    std::string name;
  };
  std::vector<Kept> found;
  std::error_code ec;
  const std::string stem = path.stem().string(), ext = path.extension().string();
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    for (const auto word : kSetAsideWords) {
      const std::string prefix = fmt::format("{}.{}-", stem, word);
      if (!name.starts_with(prefix) || !name.ends_with(ext) || name.size() < prefix.size() + 15 + ext.size())
        continue;
      const std::string rest = name.substr(prefix.size(), name.size() - prefix.size() - ext.size());
      const std::string number = rest.size() > 16 && rest[15] == '-' ? rest.substr(16) : "1";
      found.push_back({fmt::format("{}-{:0>10}", rest.substr(0, 15), number), name});
    }
  }
  if (found.size() <= kKeepSetAside) return;
  std::ranges::sort(found, [](const Kept& a, const Kept& b) { return a.order > b.order; });
  for (std::size_t i = kKeepSetAside; i < found.size(); ++i) {
    const auto old = path.parent_path() / found[i].name;
    std::filesystem::remove_all(old, ec);
    for (auto suffix : kCompanions) std::filesystem::remove_all(with_suffix(old, suffix), ec);
  }
}

// Why the file at `path`, or a companion of it, is not to be opened: a link, a folder, a FIFO or
// a device in its place, or a file that another user owns or may write to (a log someone else
// planted, or an earlier build left open). None when each is a regular file of ours, or missing.
std::optional<std::string> untrusted_store(const std::filesystem::path& path) {
  for (std::string_view suffix : {std::string_view(), kCompanions[0], kCompanions[1], kCompanions[2]}) {
    const auto p = with_suffix(path, suffix);
    auto seen = platform::inspect_own_file(p);
    if (!seen) return p.filename().string() + ": " + seen.error().text();
    if (!seen->untrusted.empty()) return p.filename().string() + ": " + seen->untrusted;
  }
  return std::nullopt;
}

std::uint32_t big_endian(const unsigned char* p, std::size_t bytes) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// Damage that the file's header shows, checked before SQLite opens it: opening would already
// change what is to be kept (SQLite takes up, and then deletes, a -wal file beside it). SQLite's
// own text for what is found; none for a file that looks whole (or is missing or empty).
std::optional<std::string> header_damage(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size == 0) return std::nullopt;
  std::array<unsigned char, 100> header{};
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::nullopt;  // SQLite reports what it cannot open
  const std::size_t got = std::fread(header.data(), 1, header.size(), f);
  std::fclose(f);
  if (got < header.size() || std::memcmp(header.data(), "SQLite format 3", 16) != 0)
    return "file is not a database";
  const std::uint32_t raw_page = big_endian(&header[16], 2);
  const std::uint64_t page = raw_page == 1 ? 65536 : raw_page;
  if (page < 512 || page > 65536 || (page & (page - 1)) != 0) return "file is not a database";
  // The page count is trusted only when the writer stamped it as current.
  const std::uint64_t pages = big_endian(&header[28], 4);
  if (big_endian(&header[92], 4) == big_endian(&header[24], 4) && size < pages * page)
    return "database disk image is malformed";
  return std::nullopt;
}

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS events (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "event_type TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT (datetime('now')));"
    "CREATE INDEX IF NOT EXISTS events_at_idx ON events(created_at);";
constexpr const char* kInsert = "INSERT INTO events(event_type) VALUES(?1)";
constexpr const char* kRecent = "SELECT event_type, created_at FROM events ORDER BY id DESC LIMIT ?1";
// The newest 200 (type, hour) groups lie within the newest 200 hours that have rows, so those hours
// are found one seek at a time down the created_at index and only their rows are counted: the cost
// follows the groups, not the table. Rows are stored as "YYYY-MM-DD HH:MM:SS", so an hour's rows
// sort from its 13-character prefix to just below that prefix followed by ';'. Grouping and ordering
// are as in the scan over the whole table, so ties within an hour come out and are cut alike.
constexpr const char* kHourly =
    "WITH RECURSIVE hours(lo) AS (\n"
    "  SELECT substr((SELECT created_at FROM events ORDER BY created_at DESC LIMIT 1), 1, 13)\n"
    "  UNION ALL\n"
    "  SELECT substr((SELECT created_at FROM events WHERE created_at < lo\n"
    "                 ORDER BY created_at DESC LIMIT 1), 1, 13)\n"
    "    FROM hours WHERE lo IS NOT NULL LIMIT 200)\n"
    "SELECT event_type, strftime('%Y-%m-%dT%H:00:00Z', created_at), COUNT(*)\n"
    "  FROM hours JOIN events ON created_at >= lo AND created_at < lo || ';'\n"
    "  GROUP BY 1, 2 ORDER BY 2 DESC LIMIT 200";

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_BLOB:
      return "Blob";
    case SQLITE_NULL:
      return "Null";
    default:
      return "Text";
  }
}

}  // namespace

struct AuditLog::Impl {
  std::mutex mu;
  std::filesystem::path path;
  std::shared_ptr<Clock> clock;
  sqlite3* db = nullptr;
  // The extended result code of the last failure that db_error() reported.
  int last_code = SQLITE_OK;
  // Prepared once, reset after each use.
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* recent = nullptr;
  sqlite3_stmt* hourly = nullptr;
  // While the log is closed: why, since when, and when an operation may try again.
  std::string closed_because;
  std::optional<Clock::MonoTime> closed_since;
  Clock::MonoTime next_try{};
  // Events that say what happened to the store, written once it is open.
  std::vector<std::string> notes;

  ~Impl() { close(); }

  void close() {
    for (auto** s : {&insert, &recent, &hourly}) {
      sqlite3_finalize(*s);
      *s = nullptr;
    }
    sqlite3_close_v2(db);
    db = nullptr;
  }

  Error db_error() {
    last_code = sqlite3_extended_errcode(db);
    return Error(sqlite3_errmsg(db));
  }

  // One try at a connection with the schema in place; the failure's code and message otherwise.
  // A file this try created is removed again when it fails (a full disk), so that no empty file
  // stands in for the log.
  std::pair<int, std::string> connect() {
    if (auto damage = header_damage(path)) return {SQLITE_CORRUPT, *damage};
    std::error_code ec;
    const bool existed = std::filesystem::exists(std::filesystem::symlink_status(path, ec));
    const auto failed = [&](sqlite3* conn) {
      std::pair<int, std::string> out{sqlite3_extended_errcode(conn), sqlite3_errmsg(conn)};
      sqlite3_close_v2(conn);
      if (!existed) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        for (auto suffix : kCompanions) std::filesystem::remove(with_suffix(path, suffix), ignored);
      }
      return out;
    };
    // Our own mutex serialises every use, so SQLite's per-connection mutex is off.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                      SQLITE_OPEN_NOFOLLOW;
    sqlite3* conn = nullptr;
    if (sqlite3_open_v2(path.c_str(), &conn, flags, nullptr) != SQLITE_OK) {
      if (conn == nullptr) return {SQLITE_NOMEM, "out of memory"};
      return failed(conn);
    }
    sqlite3_busy_timeout(conn, kOpenWaitMs);
    if (sqlite3_exec(conn, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) return failed(conn);
    sqlite3_busy_timeout(conn, kBusyWaitMs);
    db = conn;
    return {SQLITE_OK, {}};
  }

  // Moves the file and its companions out of the way, bytes untouched, and keeps only the newest
  // few that were set aside.
  Result<void> set_aside(const std::string& why, std::string_view word = "damaged") {
    close();
    const auto target = set_aside_path(path, word, clock->wall_now());
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
      std::filesystem::rename(path, target, ec);
    if (ec) {
      log::warn(log::kAudit, fmt::format("audit: {} database could not be set aside", word),
                {{"error", why}, {"e", ec.message()}});
      return fail(ec.message());
    }
    for (auto suffix : kCompanions) {
      std::error_code companion;
      if (std::filesystem::exists(std::filesystem::symlink_status(with_suffix(path, suffix), companion)))
        std::filesystem::rename(with_suffix(path, suffix), with_suffix(target, suffix), companion);
    }
    log::warn(log::kAudit, fmt::format("audit: {} database set aside, starting a new one", word),
              {{"error", why}, {"file", target.string()}});
    notes.push_back("audit_set_aside:" + target.filename().string());
    prune_set_aside(path);
    return {};
  }

  // Opens the store, setting a damaged or untrusted one aside first. Whatever else keeps it from
  // opening (a lock, a full disk, a folder that refuses the set-aside) leaves the log closed, to
  // be tried again later: the log never stops the agent.
  Result<void> open_store() {
    if (auto why = untrusted_store(path)) {
      if (auto moved = set_aside(*why, "untrusted"); !moved) {
        keep_closed(*why);
        return {};
      }
    }
    auto [code, message] = connect();
    if (is_damage(code)) {
      if (auto moved = set_aside(message); !moved) {
        keep_closed(message);
        return {};
      }
      std::tie(code, message) = connect();
    }
    if (code == SQLITE_OK) {
      opened();
      return {};
    }
    keep_closed(message);
    return {};
  }

  void keep_closed(const std::string& why) {
    const auto now = clock->mono_now();
    if (!closed_since) {
      closed_since = now;
      log::warn(log::kAudit, "audit: database not available, going on without the audit log",
                {{"error", why}});
    }
    closed_because = why;
    next_try = now + kReopenEvery;
  }

  void opened() {
    if (closed_since) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock->mono_now() - *closed_since);
      log::info(log::kAudit, "audit: audit log open again", {{"closed_secs", std::to_string(secs.count())}});
      notes.push_back(fmt::format("audit_opened_late:{}s", secs.count()));
      closed_since.reset();
    }
    for (const auto& note : std::exchange(notes, {})) (void)insert_row(note);
  }

  // Open, or opened now when a try is due; otherwise the reason it is closed.
  Result<void> ready() {
    if (db == nullptr && clock->mono_now() >= next_try) {
      if (auto r = open_store(); !r) keep_closed(r.error().text());
    }
    if (db != nullptr) return {};
    return fail(Error("audit log unavailable: " + closed_because));
  }

  // Runs one statement on the open store. Damage it meets sets the file aside, and the statement
  // runs once more on the new one.
  template <class F>
  auto with_store(F&& statement) -> decltype(statement()) {
    TRY(ready());
    last_code = SQLITE_OK;
    auto out = statement();
    if (out || !is_damage(last_code)) return out;
    if (auto moved = set_aside(out.error().text()); !moved) return out;
    if (auto r = open_store(); !r || db == nullptr) return out;
    return statement();
  }

  Result<sqlite3_stmt*> prepared(sqlite3_stmt*& slot, const char* sql) {
    if (slot == nullptr &&
        sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr) != SQLITE_OK)
      return fail(db_error());
    return slot;
  }

  Result<void> insert_row(std::string_view event_type) {
    TRY_LET(s, prepared(insert, kInsert));
    if (sqlite3_bind_text(s, 1, event_type.data(), static_cast<int>(event_type.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK)
      return fail(db_error());
    return each_row(s, [](sqlite3_stmt*) -> Result<void> { return {}; });
  }

  Result<std::string> text_column(sqlite3_stmt* s, int i) {
    const int type = sqlite3_column_type(s, i);
    if (type != SQLITE_TEXT)
      return fail(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type), i,
                              sqlite3_column_name(s, i)));
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
  }

  // Steps `s` to its end, handing each row to `row`; the first failure ends it. Always resets.
  template <class F>
  Result<void> each_row(sqlite3_stmt* s, F&& row) {
    Result<void> out;
    for (;;) {
      const int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        out = fail(db_error());
        break;
      }
      if (auto r = row(s); !r) {
        out = std::move(r);
        break;
      }
    }
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return out;
  }
};

AuditLog::AuditLog(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AuditLog::~AuditLog() = default;

Result<std::shared_ptr<AuditLog>> AuditLog::open(const std::filesystem::path& path,
                                                 std::shared_ptr<Clock> clock) {
  if (path.has_parent_path()) {
    TRY(platform::create_private_dirs(path.parent_path()));
  }
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->clock = std::move(clock);
  TRY(impl->open_store());
  return std::shared_ptr<AuditLog>(new AuditLog(std::move(impl)));
}

Result<void> AuditLog::record(std::string_view event_type) {
  std::lock_guard l(impl_->mu);
  return impl_->with_store([&] { return impl_->insert_row(event_type); });
}

Result<std::vector<AuditRow>> AuditLog::recent(std::int64_t limit) {
  std::lock_guard l(impl_->mu);
  return impl_->with_store([&] { return recent_rows(limit); });
}

Result<std::vector<AuditRow>> AuditLog::recent_rows(std::int64_t limit) {
  TRY_LET(s, impl_->prepared(impl_->recent, kRecent));
  sqlite3_bind_int64(s, 1, limit);
  std::vector<AuditRow> rows;
  TRY(impl_->each_row(s, [&](sqlite3_stmt* st) -> Result<void> {
    TRY_LET(type, impl_->text_column(st, 0));
    TRY_LET(at, impl_->text_column(st, 1));
    rows.push_back({std::move(type), std::move(at)});
    return {};
  }));
  return rows;
}

Result<std::vector<HourlyCount>> AuditLog::hourly_counts() {
  std::lock_guard l(impl_->mu);
  return impl_->with_store([&] { return hourly_rows(); });
}

Result<std::vector<HourlyCount>> AuditLog::hourly_rows() {
  TRY_LET(s, impl_->prepared(impl_->hourly, kHourly));
  std::vector<HourlyCount> rows;
  TRY(impl_->each_row(s, [&](sqlite3_stmt* st) -> Result<void> {
    TRY_LET(type, impl_->text_column(st, 0));
    TRY_LET(hour, impl_->text_column(st, 1));
    const auto count = sqlite3_column_int64(st, 2);
    if (count < 0 || count > std::numeric_limits<std::uint32_t>::max())
      return fail(fmt::format("Integer {} out of range at index 2", count));
    rows.push_back({std::move(type), std::move(hour), static_cast<std::uint32_t>(count)});
    return {};
  }));
  return rows;
}

}  // namespace qm::audit

namespace qm::audit {

Result<std::vector<AuditRow>> recent_audit(AuditLog& log) {
  return log.recent(200);
}

Result<std::string> export_audit_json(AuditLog& log) {
  TRY_LET(rows, log.recent(10'000));
  return wire::write_indented(rows);
}

}  // namespace qm::audit
