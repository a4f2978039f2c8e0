#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "service/fact_survival_harness.h"

namespace scriv::testing::survival {

// The corpus's faithful pairs (each source with the answer that keeps all of
// it), for the tests that judge a check against every correct rewrite.
inline std::vector<item> faithful_pairs() {
  std::string error;
  std::vector<item> items = load_corpus(SCRIV_FACT_SURVIVAL_CORPUS, &error);
  EXPECT_TRUE(error.empty()) << error;
  std::vector<item> faithful;
  for (item& it : items)
    if (!it.damaged) faithful.push_back(std::move(it));
  return faithful;
}

}  // namespace scriv::testing::survival
