#include <gtest/gtest.h>
#include <sqlite3.h>

// The audit log relies on SQLite 3.46 or later; the library itself must say so, not the header.
TEST(Sqlite, LinkedLibraryIsAtLeast3_46) {
  EXPECT_GE(sqlite3_libversion_number(), 3046000) << sqlite3_libversion();
  EXPECT_EQ(sqlite3_threadsafe(), 2);
}
