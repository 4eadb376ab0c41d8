#include "audit/audit_log.h"

#include <sqlite3.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "audit_test_support.h"
#include "common/log.h"
#include "hourly_scan.h"
#include "test_support.h"

namespace qm::audit {
namespace {

class AuditLogTest : public ::testing::Test {
 protected:
  std::filesystem::path db_path() const { return dir.path() / "nested" / "data" / "audit.sqlite"; }

  std::shared_ptr<AuditLog> open_log() {
    auto log = AuditLog::open(db_path());
    EXPECT_TRUE(log) << log.error().text();
    return log ? *log : nullptr;
  }

  void insert_at(const std::vector<std::pair<std::string, std::string>>& rows) {
    test::insert_rows(db_path(), rows);
  }

  std::vector<std::pair<std::int64_t, std::string>> ids_and_times() {
    std::vector<std::pair<std::int64_t, std::string>> out;
    sqlite3* db = nullptr;
    sqlite3_open(db_path().c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, created_at FROM events ORDER BY id", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
      out.emplace_back(sqlite3_column_int64(st, 0),
                       reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  test::TempDir dir;
};

TEST_F(AuditLogTest, OpenCreatesFoldersAndSchemaAndReopenKeepsRows) {
  {
    auto log = open_log();
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->record("signed_in"));
  }
  auto log = open_log();
  ASSERT_TRUE(log);
  auto rows = log->recent(10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].event_type, "signed_in");

  sqlite3* db = nullptr;
  sqlite3_open(db_path().c_str(), &db);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT type, name FROM sqlite_master WHERE tbl_name = 'events' AND name NOT LIKE "
                     "'sqlite_%' ORDER BY name",
                     -1, &st, nullptr);
  std::vector<std::string> objects;
  while (sqlite3_step(st) == SQLITE_ROW)
    objects.push_back(fmt::format("{} {}", reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                                  reinterpret_cast<const char*>(sqlite3_column_text(st, 1))));
  sqlite3_finalize(st);
  sqlite3_close(db);
  EXPECT_EQ(objects, (std::vector<std::string>{"table events", "index events_at_idx"}));
}

TEST_F(AuditLogTest, RecordsGetConsecutiveIdsAndTheTableTime) {
  auto log = open_log();
  ASSERT_TRUE(log->record("heartbeat_sent"));
  ASSERT_TRUE(log->record("heartbeat_sent"));
  ASSERT_TRUE(log->record(""));  // not null is not non-empty
  auto rows = ids_and_times();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].first, rows[0].first + 1);
  EXPECT_EQ(rows[2].first, rows[1].first + 1);
  for (const auto& [id, at] : rows)
    EXPECT_TRUE(std::regex_match(at, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << at;
  auto recent = log->recent(10);
  ASSERT_TRUE(recent);
  EXPECT_EQ((*recent)[0].event_type, "");
}

TEST_F(AuditLogTest, RecentIsNewestFirstAndLimited) {
  auto log = open_log();
  std::vector<std::pair<std::string, std::string>> written;
  for (int i = 0; i < 250; ++i) written.emplace_back(fmt::format("e{}", i), "2026-03-01 10:05:00");
  insert_at(written);
  auto rows = recent_audit(*log);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 200u);
  EXPECT_EQ(rows->front().event_type, "e249");
  EXPECT_EQ(rows->back().event_type, "e50");
  auto few = log->recent(3);
  ASSERT_TRUE(few);
  EXPECT_EQ(few->size(), 3u);
  auto none = log->recent(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(AuditLogTest, RecentOfAnEmptyTableIsEmpty) {
  auto log = open_log();
  auto rows = recent_audit(*log);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

TEST_F(AuditLogTest, HourlyCountsGroupByTypeAndUtcHourNewestFirst) {
  auto log = open_log();
  insert_at({{"heartbeat_sent", "2026-03-01 10:05:00"},
             {"heartbeat_sent", "2026-03-01 10:55:59"},
             {"heartbeat_sent", "2026-03-01 11:01:00"},
             {"task_selected", "2026-03-01 10:30:00"}});
  auto rows = log->hourly_counts();
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].event_type, "heartbeat_sent");
  EXPECT_EQ((*rows)[0].hour, "2026-03-01T11:00:00Z");
  EXPECT_EQ((*rows)[0].count, 1u);
  // Same hour, order between types not defined.
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ((*rows)[i].hour, "2026-03-01T10:00:00Z");
    EXPECT_EQ((*rows)[i].count, (*rows)[i].event_type == "heartbeat_sent" ? 2u : 1u);
  }
}

TEST_F(AuditLogTest, HourlyCountsKeepTheNewest200Groups) {
  auto log = open_log();
  std::vector<std::pair<std::string, std::string>> rows;
  for (int h = 0; h < 250; ++h)  // 250 hours from 2026-01-01 00:00
    rows.emplace_back("heartbeat_sent", fmt::format("2026-01-{:02} {:02}:10:00", 1 + h / 24, h % 24));
  insert_at(rows);
  auto counts = log->hourly_counts();
  ASSERT_TRUE(counts);
  ASSERT_EQ(counts->size(), 200u);
  EXPECT_EQ(counts->front().hour, "2026-01-11T09:00:00Z");  // hour 249
  EXPECT_EQ(counts->back().hour, "2026-01-03T02:00:00Z");   // hour 50
}

// The summary reads only the newest hours; it must answer exactly what a scan of the whole table
// answers, ties within an hour and the cut at 200 groups included.
TEST_F(AuditLogTest, HourlyCountsMatchTheWholeTableScan) {
  const std::vector<std::string> types{"task_selected", "heartbeat_sent", "sign_in", "app_started"};
  struct Case {
    const char* name;
    int hours;
    int types_per_hour;
  };
  // 3 types an hour puts the 200th group in the middle of an hour; 4 on its last type.
  const Case cases[] = {{"cut inside an hour", 300, 3},
                        {"cut at an hour's end", 120, 4},
                        {"few groups", 9, 2},
                        {"empty", 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(db_path());
    auto log = open_log();
    std::vector<std::pair<std::string, std::string>> rows;
    for (int h = 0; h < c.hours; ++h) {
      if (h % 7 == 3) continue;    // hours without rows
      const int hour = h * 5 / 4;  // and gaps between them
      for (int t = 0; t < c.types_per_hour; ++t) {
        // Types written in a different order each hour, some with equal counts, some rows in the
        // same second and on the hour's first and last second.
        const auto& type = types[(t + h) % types.size()];
        for (int n = 0; n <= (h + t) % 3; ++n)
          rows.emplace_back(
              type, fmt::format("2026-{:02}-{:02} {:02}:{:02}:{:02}", 1 + hour / 24 / 28, 1 + hour / 24 % 28,
                                hour % 24, n == 0 ? 0 : 59, n == 0 ? 0 : 59));
      }
    }
    insert_at(rows);
    auto counts = log->hourly_counts();
    ASSERT_TRUE(counts) << counts.error().text();
    std::vector<test::HourlyRow> got;
    for (const auto& r : *counts) got.emplace_back(r.event_type, r.hour, r.count);
    const auto want = test::whole_table_hourly(db_path());
    EXPECT_EQ(got, want);
    if (c.hours == 300) {
      EXPECT_EQ(want.size(), 200u);
    }
  }
}

TEST_F(AuditLogTest, ARowThatDoesNotReadAsTextEndsTheRead) {
  auto log = open_log();
  ASSERT_TRUE(log->record("ok"));
  sqlite3* db = nullptr;
  sqlite3_open(db_path().c_str(), &db);
  sqlite3_exec(db, "INSERT INTO events(event_type, created_at) VALUES('bad', x'3432')", nullptr, nullptr,
               nullptr);
  sqlite3_close(db);
  auto rows = log->recent(10);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().text(), "Invalid column type Blob at index: 1, name: created_at");
  EXPECT_TRUE(log->record("still_writable"));
}

// A file that is not a database, one cut short, or one with a damaged page (found by the first
// write) is set aside with its companions, bytes as they were, and a new log begins that says so.
TEST_F(AuditLogTest, ADamagedFileIsSetAsideAndANewLogBegins) {
  std::string whole;
  {
    auto log = open_log();
    std::vector<std::pair<std::string, std::string>> rows;
    for (int i = 0; i < 3000; ++i)
      rows.emplace_back(fmt::format("heartbeat_sent_{}", i), "2026-03-01 10:05:00");
    insert_at(rows);
    whole = test::read_file(db_path());
  }
  ASSERT_GT(whole.size(), 64u * 1024);
  std::string bad_page = whole;
  std::fill(bad_page.begin() + 4096, bad_page.begin() + 8192, '\xff');  // the table's root
  const struct {
    const char* name;
    std::string bytes;
    bool companions;  // SQLite takes up a -wal beside a file it can open: none then
  } cases[] = {{"garbage", std::string(4096, 'x'), true},
               {"cut in half", whole.substr(0, whole.size() / 2), true},
               {"damaged page", bad_page, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(db_path().parent_path());
    test::write_file(db_path(), c.bytes);
    if (c.companions) {
      test::write_file(db_path().string() + "-wal", "wal bytes");
      test::write_file(db_path().string() + "-shm", "shm bytes");
    }
    test::CapturedLog warnings(log::Level::Warn);

    auto log = open_log();
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->record("signed_in"));

    std::vector<std::filesystem::path> set_aside;
    for (const auto& entry : std::filesystem::directory_iterator(db_path().parent_path()))
      if (entry.path().filename().string().starts_with("audit.damaged-")) set_aside.push_back(entry.path());
    ASSERT_EQ(set_aside.size(), c.companions ? 3u : 1u);
    std::sort(set_aside.begin(), set_aside.end());
    const std::string name = set_aside[0].filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(audit\.damaged-\d{8}-\d{6}\.sqlite)"))) << name;
    EXPECT_EQ(test::read_file(set_aside[0]), c.bytes);
    if (c.companions) {
      EXPECT_EQ(test::read_file(set_aside[0].string() + "-shm"), "shm bytes");
      EXPECT_EQ(test::read_file(set_aside[0].string() + "-wal"), "wal bytes");
    }

    auto rows = log->recent(10);
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].event_type, "signed_in");
    EXPECT_EQ((*rows)[1].event_type, "audit_set_aside:" + name);
    EXPECT_EQ(warnings->messages(),
              std::vector<std::string>{"audit: damaged database set aside, starting a new one"});
  }
}

// Another program holding the database past the open's wait: the log starts closed, operations
// fail at once meanwhile, and one of them opens it once a try is due, saying how long it was out.
TEST_F(AuditLogTest, ALockHeldAtOpenLeavesTheLogClosedUntilItIsReleased) {
  open_log().reset();  // the schema is in place, as a previous start left it
  auto clock = std::make_shared<ManualClock>();
  test::ExclusiveLock other(db_path());
  test::CapturedLog warnings(log::Level::Warn);

  auto opened = AuditLog::open(db_path(), clock);
  ASSERT_TRUE(opened) << opened.error().text();
  auto log = *opened;
  EXPECT_EQ(warnings->messages(),
            std::vector<std::string>{"audit: database not available, going on without the audit log"});
  auto refused = log->record("heartbeat_sent");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "audit log unavailable: database is locked");

  other.release();
  clock->advance(std::chrono::seconds(9));
  EXPECT_FALSE(log->record("heartbeat_sent")) << "tried again before it was due";
  clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(log->record("task_selected"));
  auto rows = log->recent(10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].event_type, "task_selected");
  EXPECT_EQ((*rows)[1].event_type, "audit_opened_late:10s");
}

// Whatever stands in the log's place and is not a regular file of this user's is never opened:
// it is set aside as it is (another user's planted log, one an earlier build left writable, a
// folder, a FIFO, a link) and a new log begins.
TEST_F(AuditLogTest, WhatIsNotARegularFileOfOursIsSetAsideUnopened) {
  const bool root = ::geteuid() == 0;
  const std::string planted = "planted rows";
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> plant;
    bool needs_root;
  } cases[] = {
      {"folder", [](const auto& p) { std::filesystem::create_directories(p); }, false},
      {"FIFO", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
      {"link to /dev/zero", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); }, false},
      {"writable by others",
       [&](const auto& p) {
         test::write_file(p, planted);
         std::filesystem::permissions(p, std::filesystem::perms(0666));
       },
       false},
      {"another user's file",
       [&](const auto& p) {
         test::write_file(p, planted);
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       true},
      {"another user's -wal beside ours",
       [&](const auto& p) {
         open_log().reset();
         test::write_file(p.string() + "-wal", planted);
         ASSERT_EQ(::chown((p.string() + "-wal").c_str(), 65534, 65534), 0);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) {
      std::fprintf(stderr, "skipped case \"%s\": needs root to hand a file to another user\n", c.name);
      continue;
    }
    std::filesystem::remove_all(db_path().parent_path());
    std::filesystem::create_directories(db_path().parent_path());
    c.plant(db_path());
    test::CapturedLog warnings(log::Level::Warn);

    auto log = open_log();
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->record("signed_in"));
    struct stat st {};
    ASSERT_EQ(::lstat(db_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    std::vector<std::string> set_aside;
    for (const auto& entry : std::filesystem::directory_iterator(db_path().parent_path()))
      if (entry.path().filename().string().starts_with("audit.untrusted-"))
        set_aside.push_back(entry.path().filename().string());
    ASSERT_FALSE(set_aside.empty());
    std::sort(set_aside.begin(), set_aside.end());
    EXPECT_TRUE(std::regex_match(set_aside[0], std::regex(R"(audit\.untrusted-\d{8}-\d{6}\.sqlite)")))
        << set_aside[0];
    auto rows = log->recent(10);
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[1].event_type, "audit_set_aside:" + set_aside[0]);
    EXPECT_EQ(warnings->messages(),
              std::vector<std::string>{"audit: untrusted database set aside, starting a new one"});
  }
}

// A log that cannot be created (the disk is full) leaves no empty file behind and does not stop
// the start: it stays closed and opens at a later try once there is room.
TEST_F(AuditLogTest, ALogThatCannotBeCreatedLeavesNoFileAndOpensLater) {
  auto clock = std::make_shared<ManualClock>();
  std::filesystem::create_directories(db_path().parent_path());
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous);
  rlimit was{};
  ::getrlimit(RLIMIT_FSIZE, &was);
  rlimit none = was;
  none.rlim_cur = 0;  // every write fails, as on a full disk
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  auto opened = AuditLog::open(db_path(), clock);
  ::setrlimit(RLIMIT_FSIZE, &was);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_FALSE(std::filesystem::exists(db_path()));
  EXPECT_TRUE(std::filesystem::is_empty(db_path().parent_path()));
  auto log = *opened;
  EXPECT_FALSE(log->record("heartbeat_sent"));

  clock->advance(std::chrono::seconds(10));
  ASSERT_TRUE(log->record("task_selected"));
  auto rows = log->recent(10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1].event_type, "audit_opened_late:10s");
}

// Every damaged start sets one more log aside: only the newest few are kept, with their companions.
TEST_F(AuditLogTest, OnlyTheNewestSetAsideLogsAreKept) {
  const auto folder = db_path().parent_path();
  const std::vector<std::string> older = {
      "audit.damaged-20250101-000000.sqlite", "audit.damaged-20250101-000000-2.sqlite",
      "audit.untrusted-20250102-000000.sqlite", "audit.damaged-20250103-000000.sqlite",
      "audit.damaged-20250103-000000-10.sqlite"};
  for (const auto& name : older) test::write_file(folder / name, "old");
  test::write_file(folder / "audit.damaged-20250101-000000.sqlite-wal", "old wal");
  test::write_file(folder / "audit.other.sqlite", "not one of ours");
  test::write_file(db_path(), std::string(4096, 'x'));

  auto log = open_log();
  ASSERT_TRUE(log);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    if (name != "audit.sqlite" && !name.starts_with("audit.sqlite-")) left.push_back(name);
  }
  std::sort(left.begin(), left.end());
  ASSERT_EQ(left.size(), 4u) << fmt::format("{}", fmt::join(left, " "));
  EXPECT_EQ(left[0], "audit.damaged-20250103-000000-10.sqlite");
  EXPECT_EQ(left[1], "audit.damaged-20250103-000000.sqlite");
  EXPECT_TRUE(left[2].starts_with("audit.damaged-2")) << left[2];  // the one set aside now
  EXPECT_NE(left[2], "audit.damaged-20250101-000000.sqlite");
  EXPECT_EQ(left[3], "audit.other.sqlite");
}

TEST_F(AuditLogTest, OpenFailsWhenTheFolderCannotBeCreated) {
  test::write_file(dir.path() / "nested", "a file");
  auto log = AuditLog::open(db_path());
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().text(), "Not a directory");
}

TEST_F(AuditLogTest, ConcurrentWritersAllLand) {
  auto log = open_log();
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&log] {
      for (int i = 0; i < 10; ++i) EXPECT_TRUE(log->record("heartbeat_sent"));
    });
  for (auto& w : writers) w.join();
  auto rows = log->recent(1000);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 40u);
}

}  // namespace
}  // namespace qm::audit
