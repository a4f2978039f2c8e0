#include <gtest/gtest.h>

#include <algorithm>

#include "checks/terms.h"
#include "u32.h"

namespace scriv::checks {
namespace {

using testing::u32;

std::vector<std::string> sorted_u8(const std::vector<std::u32string>& terms) {
  std::vector<std::string> out;
  for (const auto& t : terms) out.push_back(testing::u8(t));
  std::sort(out.begin(), out.end());
  return out;
}

bool has(const std::vector<std::u32string>& terms, const char* t) {
  return std::find(terms.begin(), terms.end(), u32(t)) != terms.end();
}

TEST(KeyTerms, RecurringWindowsTheOutputLost) {
  EXPECT_TRUE(extract_key_terms(u32(""), u32("")).empty());
  EXPECT_TRUE(extract_key_terms(u32("甲"), u32("")).empty());
  // 养廉银 twice in the source: it and its windows are terms unless kept.
  const auto src = u32("养廉银很多，养廉银很少。");
  EXPECT_EQ(sorted_u8(extract_key_terms(src, u32("银子很多。"))),
            (std::vector<std::string>{"养廉", "养廉银", "廉银"}));
  EXPECT_TRUE(extract_key_terms(src, u32("他的养廉银。")).empty());
  // Each element's duplicate only once in the list.
  const auto many = extract_key_terms(u32("甲乙甲乙甲乙"), u32(""));
  EXPECT_EQ(std::count(many.begin(), many.end(), u32("甲乙")), 1);
}

TEST(KeyTerms, WindowsWithForeignOrStopCharactersNeverCount) {
  // Digits, letters, punctuation, white space, ideographs past U+9FFF and
  // stop characters all break a window.
  for (const char* src : {"年1年1", "年a年a", "年，年，", "年 年 ", "年\U00020000年\U00020000",
                          "年的年的", "年一年一", "〇年〇年"}) {
    EXPECT_TRUE(extract_key_terms(u32(src), u32("")).empty()) << src;
  }
}

TEST(KeyTerms, MinimumCount) {
  EXPECT_TRUE(has(extract_key_terms(u32("北京大学"), u32(""), 1), "北京大学"));
  EXPECT_TRUE(has(extract_key_terms(u32("北京大学"), u32("北京"), 1), "京大"));
  EXPECT_FALSE(has(extract_key_terms(u32("北京大学"), u32("北京"), 1), "北京"));
  EXPECT_TRUE(extract_key_terms(u32("北京大学"), u32("")).empty());
}

TEST(GlobalTerms, RecurringAcrossTheArticle) {
  EXPECT_TRUE(extract_global_terms({}).empty());
  // Once in each paragraph makes a term; so does a window across the join.
  const auto terms = extract_global_terms({u32("春运开始。"), u32("今年春运"), u32("火车，春")});
  EXPECT_TRUE(has(terms, "春运"));
  EXPECT_FALSE(has(terms, "开始"));
}

TEST(GlobalTerms, WindowAcrossParagraphBoundary) {
  // 运火 and 火车 both occur once inside a paragraph; 运火 also across the join.
  const auto terms = extract_global_terms({u32("春运"), u32("火车，运火")});
  EXPECT_TRUE(has(terms, "运火"));
}

TEST(GlobalTerms, CoreKeywordSpans) {
  // A keyword's spans need one occurrence and may hold any character.
  const auto terms = extract_global_terms({u32("他说，总督来了")});
  EXPECT_EQ(sorted_u8(terms), (std::vector<std::string>{"总督", "说，总督", "，总督"}));
  // At the very start only the keyword itself; a one-character keyword there
  // gives nothing.
  EXPECT_EQ(sorted_u8(extract_global_terms({u32("总督。")})), (std::vector<std::string>{"总督"}));
  EXPECT_TRUE(extract_global_terms({u32("斛。")}).empty());
  EXPECT_EQ(sorted_u8(extract_global_terms({u32("五斛米")})), (std::vector<std::string>{"五斛"}));
  // A four-character keyword gives itself only.
  EXPECT_EQ(sorted_u8(extract_global_terms({u32("他任兵部尚书")})),
            (std::vector<std::string>{"兵部尚书"}));
}

}  // namespace
}  // namespace scriv::checks
