/*
 * Pins the texts of the login phases and the conversion of clock times to whole Unix seconds, each
 * with a table of inputs and expected results.
 */
#include "core/clock.h"
#include "core/login_phase.h"

#include <gtest/gtest.h>

namespace core {
namespace {

// Each phase has two texts, one for the wire and one as a name, and only the wire text converts
// back.
TEST(LoginPhase, WireTextsNamesAndRoundTrip) {
  struct Row {
    LoginPhase phase;
    std::string_view wire;
    std::string_view name;
  };
  const Row rows[] = {
      {LoginPhase::Idle, "idle", "Idle"},
      {LoginPhase::Waiting, "waiting", "Waiting"},
      {LoginPhase::Verifying, "verifying", "Verifying"},
      {LoginPhase::Loading, "loading", "Loading"},
      {LoginPhase::Failed, "failed", "Failed"},
      {LoginPhase::Timeout, "timeout", "Timeout"},
      {LoginPhase::Expired, "expired", "Expired"},
      {LoginPhase::Cancelled, "cancelled", "Cancelled"},
      {LoginPhase::NotAuthorized, "not_authorized", "NotAuthorized"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(wire_text(r.phase), r.wire);
    EXPECT_EQ(name(r.phase), r.name);
    EXPECT_EQ(phase_from_wire(r.wire), r.phase);
  }
  // Near misses: names in place of wire texts, a hyphen for the underscore, a trailing blank.
  // Matching is exact, without trimming or case folding.
  for (std::string_view bad : {"", "Idle", "NotAuthorized", "not-authorized", "idle "}) {
    EXPECT_FALSE(phase_from_wire(bad)) << bad;
  }
}

// Fractions are cut, not rounded, so 1900 ms gives 1. The result is unsigned, and times before
// 1970 give 0 instead of wrapping to a huge number.
TEST(Clock, WholeSecondsSince1970) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  struct Row {
    system_clock::time_point t;
    std::uint64_t want;
  };
  const Row rows[] = {
      {epoch - hours(24 * 365), 0},
      {epoch - seconds(1), 0},
      {epoch - nanoseconds(1), 0},
      {epoch, 0},
      {epoch + milliseconds(999), 0},
      {epoch + seconds(1), 1},
      {epoch + milliseconds(1900), 1},
      {epoch + seconds(1700000000) + milliseconds(999), 1700000000},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(unix_seconds(r.t), r.want) << r.t.time_since_epoch().count();
  }
  EXPECT_GT(unix_now(), 1700000000u); // the machine's clock is after 2023
}

} // namespace
} // namespace core
