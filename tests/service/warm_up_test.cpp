// The start-up table building: every subsystem's tables build, silently, and
// building them again changes nothing.
#include <gtest/gtest.h>

#include "service/service.h"

TEST(WarmUpTables, BuildsEveryTableSilentlyAndTwice) {
  ::testing::internal::CaptureStdout();
  EXPECT_NO_THROW(scriv::service::warm_up_tables());
  EXPECT_NO_THROW(scriv::service::warm_up_tables());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}
