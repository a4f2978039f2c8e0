/*
 * Pins the sampling limits of a generation and the machine tests as exact values. Token budgets,
 * temperatures and the memory limit are plain calls with fixed results. generate_one runs against
 * a recording backend installed through a shared hook, and the VRAM test counts how often its
 * query runs.
 */
#include "prompting/budget.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "inference/yanlan_client.h"

namespace scriv::prompting {
namespace {

TEST(TokenBudget, MaxNewFor) {
  struct budget_case {
    std::int64_t n;
    double level;
    int expected;
  };
  // The factor is 1.4 at level 2, 1.6 at 3, 2.0 at 4 and 5, and 2.4 at 9. Products are cut, not
  // rounded. At level 2 the floor is 120: 85 × 1.4 = 119 gives 120.
  const budget_case cases[] = {
      {0, 2, 120},   {85, 2, 120},    {90, 2, 125},  // 90 × 1.4 = 125.99999999999999
      {95, 2, 133},  {100, 3, 160},   {100, 4, 200},   {150, 5, 300}, {79, 1, 110},
      {100, 9, 240}, {100, 2.5, 160}, {100, 2.0, 140}, {100, 0, 140}, {100, -3, 140},
  };
  for (const auto& c : cases)
    EXPECT_EQ(max_new_for(c.n, c.level), c.expected) << c.n << " at level " << c.level;
}

TEST(TokenBudget, RewriteTemperatures) {
  for (int level = 1; level <= 5; ++level) EXPECT_EQ(REWRITE_TEMP(level), 0.01);
  EXPECT_FALSE(REWRITE_TEMP(0).has_value());
  EXPECT_FALSE(REWRITE_TEMP(9).has_value());
  EXPECT_FALSE(REWRITE_TEMP(2.5).has_value());
}

TEST(GenerateOne, AlwaysSamplesAndRaisesTemperatureOnlyWithTheFlag) {
  struct call {
    bool sample;
    double temperature;
    int max_new;
  };
  std::vector<call> calls;
  inference::set_generation_backend_for_testing(
      {[&](std::u32string_view, const inference::generation_options& options) {
         calls.push_back({options.sample, options.temperature, options.max_new});
         return std::u32string(U"答");
       },
       {}});
  EXPECT_EQ(generate_one(U"p", 123, false, 3), U"答");
  generate_one(U"p", 123, true, 3);
  generate_one(U"p", 123, false, 0);
  generate_one(U"p", 123, true, 0);
  // Reset before ASSERT_EQ, which returns on failure: the lambda refers to the local calls.
  inference::set_generation_backend_for_testing({});

  ASSERT_EQ(calls.size(), 4u);
  // In call order: the flag adds 0.25 to level 3's 0.01 and to level 0's 0.5.
  const double expected[] = {0.01, 0.26, 0.5, 0.75};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(calls[i].sample);
    EXPECT_DOUBLE_EQ(calls[i].temperature, expected[i]);
    EXPECT_EQ(calls[i].max_new, 123);
  }
}

TEST(MachineTests, LowMemoryBoundary) {
  EXPECT_TRUE(_low_mem_for(6442450943ull));
  EXPECT_FALSE(_low_mem_for(6442450944ull));
  EXPECT_FALSE(_low_mem_for(std::nullopt));  // the query failed
}

TEST(MachineTests, LowEndMachine) {
  int vram_asks = 0;
  auto vram = [&](std::optional<double> gib) {
    return [&vram_asks, gib]() {
      ++vram_asks;
      return gib;
    };
  };
  EXPECT_FALSE(_is_low_end_for("GPU", vram(6144 / 1024.0)));
  EXPECT_TRUE(_is_low_end_for("GPU", vram(4096 / 1024.0)));
  EXPECT_FALSE(_is_low_end_for("GPU", vram(std::nullopt)));
  EXPECT_EQ(vram_asks, 3);
  // CPU mode answers without asking for VRAM, so the count stays 3.
  EXPECT_TRUE(_is_low_end_for("CPU", vram(8.0)));
  EXPECT_TRUE(_is_low_end_for("", vram(8.0)));  // no mode yet counts as CPU
  EXPECT_EQ(vram_asks, 3);
}

}  // namespace
}  // namespace scriv::prompting
