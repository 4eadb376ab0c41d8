// The hourly audit summary at growing table sizes: the agent's read of the newest hours beside the
// scan of the whole table it replaced, on a real SQLite file written at the agent's pace (one row
// about every 19 s, as heartbeats and other events add them). Both read a warm file.
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "audit/audit_log.h"
#include "hourly_scan.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// One file per size, made once for the run and removed at its end.
struct Files {
  qm::test::TempDir dir{"qm-audit-bench"};
  std::map<long, fs::path> made;

  const fs::path& with_rows(long rows) {
    if (auto it = made.find(rows); it != made.end()) return it->second;
    const fs::path path = dir / (std::to_string(rows) + ".sqlite");
    (void)qm::audit::AuditLog::open(path);  // the agent's own schema and index
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    const std::string fill =
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(rows - 1) +
        ") INSERT INTO events(event_type, created_at) SELECT CASE WHEN i % 40 = 0 THEN 'task_selected' "
        "WHEN i % 97 = 0 THEN 'sign_in' ELSE 'heartbeat_sent' END, "
        "datetime(1600000000 + i * 19, 'unixepoch') FROM n";
    sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return made[rows] = path;
  }
};

Files files;

void BM_HourlyNewestHours(benchmark::State& state) {
  auto log = qm::audit::AuditLog::open(files.with_rows(state.range(0)));
  if (!log) return state.SkipWithError(log.error().text().c_str());
  for (auto _ : state) {
    auto rows = (*log)->hourly_counts();
    if (!rows || rows->empty()) return state.SkipWithError("no groups");
    benchmark::DoNotOptimize(rows);
  }
}

void BM_HourlyWholeTableScan(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(files.with_rows(state.range(0)).c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  for (auto _ : state) {
    auto rows = qm::test::whole_table_hourly(db);
    if (rows.empty()) {
      state.SkipWithError("no groups");
      break;
    }
    benchmark::DoNotOptimize(rows);
  }
  sqlite3_close(db);
}

}  // namespace

BENCHMARK(BM_HourlyNewestHours)->Arg(10'000)->Arg(1'000'000)->Arg(5'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HourlyWholeTableScan)
    ->Arg(10'000)
    ->Arg(1'000'000)
    ->Arg(5'000'000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
