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
  // Once in each of two paragraphs makes a term.
  const auto terms = extract_global_terms({u32("春运开始。"), u32("今年春运"), u32("火车，春")});
  EXPECT_TRUE(has(terms, "春运"));
  EXPECT_FALSE(has(terms, "开始"));
}

TEST(GlobalTerms, OnlyWordLikeWindows) {
  // A window counts once per paragraph, never across the join of two, and
  // needs two paragraphs: 运火 spans the join, 火车 stands in one paragraph
  // twice (a key term there, no global one).
  const auto joined = extract_global_terms({u32("春运"), u32("火车，运火车")});
  EXPECT_FALSE(has(joined, "运火"));
  EXPECT_FALSE(has(joined, "火车"));
  // A piece of one recurring phrase is no word: 门预计春 always has 部 before
  // it and 运 after it, 预计春运 and 春运 here always 期 after them; 春运期间
  // and 人员 stand in other company too.
  const auto spring = extract_global_terms({u32("交通运输部门预计春运期间人员流动量大。"),
                                            u32("铁路部门预计春运期间旅客多。"),
                                            u32("这次春运期间，各地增派人员。")});
  for (const char* fragment : {"门预计春", "预计春运", "部门预计", "计春运期", "春运"})
    EXPECT_FALSE(has(spring, fragment)) << fragment;
  for (const char* word : {"春运期间", "人员"}) EXPECT_TRUE(has(spring, word)) << word;
  // A name in two paragraphs, each time in other words, is a global term.
  EXPECT_TRUE(has(extract_global_terms({u32("局长张伟介绍了情况。"), u32("张伟表示满意。")}), "张伟"));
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

TEST(GlobalTerms, KeywordOfSpan) {
  EXPECT_EQ(keyword_of_span(U"下，知县"), U"知县");
  EXPECT_EQ(keyword_of_span(U"了雍正"), U"雍正");
  EXPECT_EQ(keyword_of_span(U"巡抚"), U"巡抚");
  EXPECT_TRUE(keyword_of_span(U"春运").empty());
}

}  // namespace
}  // namespace scriv::checks
