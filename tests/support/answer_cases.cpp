/*
 * Turns tables of scripted cases into the engine double's answer list, and checks a service result
 * against one case's texts.
 */
#include "support/answer_cases.h"

#include <gtest/gtest.h>

namespace scriv::testing {

text::json answer_script(const std::vector<const std::vector<answer_case>*>& tables) {
  // Made an array up front, so tables without cases still give an empty list.
  text::json entries = text::json::array();
  for (const auto* table : tables)
    for (const auto& c : *table) entries.push_back({{"when", c.source}, {"answers", {c.answer}}});
  return entries;
}

void expect_result_of(const answer_case& c, const std::string& result, const std::string& where) {
  // EXPECT rather than ASSERT: one run reports every lost text.
  for (const auto& p : c.present)
    EXPECT_NE(result.find(p), std::string::npos) << where << " " << c.name << ": " << p << " lost in " << result;
  for (const auto& a : c.absent)
    EXPECT_EQ(result.find(a), std::string::npos) << where << " " << c.name << ": " << a << " in " << result;
}

}  // namespace scriv::testing
