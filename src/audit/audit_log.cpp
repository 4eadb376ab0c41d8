#include "audit/audit_log.h"

#include <sqlite3.h>

#include <limits>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

namespace qm::audit {
namespace {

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
  sqlite3* db = nullptr;
  // Prepared once, reset after each use.
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* recent = nullptr;
  sqlite3_stmt* hourly = nullptr;

  ~Impl() {
    for (auto* s : {insert, recent, hourly}) sqlite3_finalize(s);
    sqlite3_close_v2(db);
  }

  Error db_error() const { return Error(sqlite3_errmsg(db)); }

  Result<sqlite3_stmt*> prepared(sqlite3_stmt*& slot, const char* sql) {
    if (slot == nullptr &&
        sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr) != SQLITE_OK)
      return fail(db_error());
    return slot;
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

Result<std::shared_ptr<AuditLog>> AuditLog::open(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  auto impl = std::make_unique<Impl>();
  // Our own mutex serialises every use, so SQLite's per-connection mutex is off.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &impl->db, flags, nullptr) != SQLITE_OK) {
    if (impl->db == nullptr) return fail("out of memory");
    return fail(impl->db_error());
  }
  sqlite3_busy_timeout(impl->db, 5000);
  if (sqlite3_exec(impl->db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(impl->db_error());
  return std::shared_ptr<AuditLog>(new AuditLog(std::move(impl)));
}

Result<void> AuditLog::record(std::string_view event_type) {
  std::lock_guard l(impl_->mu);
  auto s = impl_->prepared(impl_->insert, kInsert);
  if (!s) return fail(s.error());
  if (sqlite3_bind_text(*s, 1, event_type.data(), static_cast<int>(event_type.size()), SQLITE_TRANSIENT) !=
      SQLITE_OK)
    return fail(impl_->db_error());
  return impl_->each_row(*s, [](sqlite3_stmt*) -> Result<void> { return {}; });
}

Result<std::vector<AuditRow>> AuditLog::recent(std::int64_t limit) {
  std::lock_guard l(impl_->mu);
  auto s = impl_->prepared(impl_->recent, kRecent);
  if (!s) return fail(s.error());
  sqlite3_bind_int64(*s, 1, limit);
  std::vector<AuditRow> rows;
  auto r = impl_->each_row(*s, [&](sqlite3_stmt* st) -> Result<void> {
    auto type = impl_->text_column(st, 0);
    if (!type) return fail(type.error());
    auto at = impl_->text_column(st, 1);
    if (!at) return fail(at.error());
    rows.push_back({std::move(*type), std::move(*at)});
    return {};
  });
  if (!r) return fail(r.error());
  return rows;
}

Result<std::vector<HourlyCount>> AuditLog::hourly_counts() {
  std::lock_guard l(impl_->mu);
  auto s = impl_->prepared(impl_->hourly, kHourly);
  if (!s) return fail(s.error());
  std::vector<HourlyCount> rows;
  auto r = impl_->each_row(*s, [&](sqlite3_stmt* st) -> Result<void> {
    auto type = impl_->text_column(st, 0);
    if (!type) return fail(type.error());
    auto hour = impl_->text_column(st, 1);
    if (!hour) return fail(hour.error());
    const auto count = sqlite3_column_int64(st, 2);
    if (count < 0 || count > std::numeric_limits<std::uint32_t>::max())
      return fail(fmt::format("Integer {} out of range at index 2", count));
    rows.push_back({std::move(*type), std::move(*hour), static_cast<std::uint32_t>(count)});
    return {};
  });
  if (!r) return fail(r.error());
  return rows;
}

}  // namespace qm::audit

namespace qm::audit {

Result<std::vector<AuditRow>> recent_audit(AuditLog& log) {
  return log.recent(200);
}

Result<std::string> export_audit_json(AuditLog& log) {
  auto rows = log.recent(10'000);
  if (!rows) return fail(rows.error());
  return wire::write_indented(*rows);
}

}  // namespace qm::audit
