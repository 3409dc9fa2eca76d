#include "core/fault.h"

#include <gtest/gtest.h>

namespace core {
namespace {

// The line names the invariant and where it broke, then the process aborts.
TEST(FaultDeathTest, BrokenInvariantIsLoggedThenAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(invariant_broken("loopback-origin-parses"),
               "desktop-fault invariant=loopback-origin-parses at=fault_test\\.cpp:[0-9]+\n");
}

} // namespace
} // namespace core
