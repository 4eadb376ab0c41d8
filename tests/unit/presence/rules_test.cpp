#include "presence/detail/rules.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace qm::presence::detail {
namespace {

using namespace std::chrono_literals;

TEST(CounterArithmetic, AdditionSaturatesAtTheLargestValue) {
  constexpr auto max = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(saturating_add(0, 20), 20u);
  EXPECT_EQ(saturating_add(4294967275u, 20), 4294967295u);
  EXPECT_EQ(saturating_add(4294967290u, 20), max);
  EXPECT_EQ(saturating_add(max, 20), max);
}

TEST(IdleRule, FiftyNineSecondsIsActiveSixtyIsIdle) {
  EXPECT_TRUE(counts_as_active(idle_whole_seconds(59999ms)));
  EXPECT_FALSE(counts_as_active(idle_whole_seconds(60000ms)));
  EXPECT_EQ(idle_whole_seconds(qm::fail("GetLastInputInfo failed")), 0u);
  EXPECT_EQ(idle_whole_seconds(1999ms), 1u);
}

TEST(WakeGap, OnlyForwardGapsOfSixtyOneWholeSecondsOrMore) {
  const Clock::WallTime t0{std::chrono::seconds(1'700'000'000)};
  EXPECT_EQ(wake_gap_seconds(std::nullopt, t0), std::nullopt);
  EXPECT_EQ(wake_gap_seconds(t0, t0 + 60900ms), std::nullopt);
  EXPECT_EQ(wake_gap_seconds(t0, t0 + 61s), 61);
  EXPECT_EQ(wake_gap_seconds(t0, t0 + 61999ms), 61);
  EXPECT_EQ(wake_gap_seconds(t0, t0 - 1h), std::nullopt);
}

}  // namespace
}  // namespace qm::presence::detail
