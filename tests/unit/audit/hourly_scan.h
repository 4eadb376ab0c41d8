#pragma once
// The hourly summary as a scan over the whole table: what the agent answered before it read only
// the newest hours, kept to check the two agree and to measure one beside the other.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

namespace qm::test {

inline constexpr const char* kWholeTableHourly =
    "SELECT event_type, strftime('%Y-%m-%dT%H:00:00Z', created_at), COUNT(*)\n"
    "         FROM events GROUP BY 1, 2 ORDER BY 2 DESC LIMIT 200";

using HourlyRow = std::tuple<std::string, std::string, std::int64_t>;

inline std::vector<HourlyRow> whole_table_hourly(sqlite3* db) {
  std::vector<HourlyRow> out;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, kWholeTableHourly, -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW)
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                     reinterpret_cast<const char*>(sqlite3_column_text(st, 1)), sqlite3_column_int64(st, 2));
  sqlite3_finalize(st);
  return out;
}

inline std::vector<HourlyRow> whole_table_hourly(const std::filesystem::path& db_path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  auto out = whole_table_hourly(db);
  sqlite3_close(db);
  return out;
}

}  // namespace qm::test
