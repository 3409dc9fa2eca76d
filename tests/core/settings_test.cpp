// The compiled-in settings the program runs with: the values and forms it is held to.
#include "core/clock.h"
#include "core/settings.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(ProductionSettings, FixedValuesAndForms) {
  const Settings& s = production_settings();
  EXPECT_EQ(s.agent_host, "127.0.0.1");
  EXPECT_EQ(s.agent_port, 8789);
  EXPECT_EQ(s.browser_opener, "/usr/bin/xdg-open");
  // Here and in the table below only lengths are compared, so a changed value of the same length
  // passes unless one of the joins at the end catches it.
  EXPECT_EQ(s.access_token_prefix.size(), 6u);
  EXPECT_TRUE(s.ca_file.empty()) << "the HTTPS client's own roots";
  struct Form {
    const char* name;
    const std::string& value;
    std::size_t length;
  } forms[] = {
      {"web_origin", s.web_origin, 27},
      {"web_host", s.web_host, 19},
      {"desktop_base_url", s.desktop_base_url, 38},
      {"api_origin", s.api_origin, 27},
      {"gateway_origin", s.gateway_origin, 43},
      {"gateway_host", s.gateway_host, 35},
      {"product_host", s.product_host, 15},
  };
  for (const auto& f : forms)
    EXPECT_EQ(f.value.size(), f.length) << f.name;
  EXPECT_EQ(s.desktop_base_url, s.web_origin + "/__desktop/");
  EXPECT_EQ(s.web_origin, "https://" + s.web_host);
  EXPECT_EQ(s.gateway_origin, "https://" + s.gateway_host);
}

TEST(TimeScale, FixedTimeOutsApplyAsTheyAreUnlessATestShortensThem) {
  using std::chrono::milliseconds;
  EXPECT_EQ(scaled(std::chrono::seconds(300)), milliseconds(300'000));
  // The divisor stays in force for later calls until it is set again. Results are in milliseconds,
  // so 10 s divided by 100 gives 100 ms and not zero.
  testing::set_time_divisor(100);
  EXPECT_EQ(scaled(std::chrono::seconds(300)), milliseconds(3'000));
  EXPECT_EQ(scaled(std::chrono::seconds(10)), milliseconds(100));
  // Besides being checked, this puts back full-length time-outs for tests that run later in the
  // same process.
  testing::set_time_divisor(1);
  EXPECT_EQ(scaled(std::chrono::seconds(10)), milliseconds(10'000));
}

} // namespace
} // namespace core
