/*
 * Table-driven tests for the sentence and number validators: each row holds UTF-8 text that u32
 * turns into code points before the check runs. Number rows compare the extracted values first and
 * then the ratios between source and output. The later tests cover topic words, sentence endings,
 * repeats and questions the source did not ask. Each case builds its own input, so the tests share
 * no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "checks/validators.h"
#include "u32.h"

namespace scriv::checks {
namespace {

using testing::u32;

TEST(ExtractNumVals, ArabicAndChineseNumbers) {
  struct row {
    const char* text;
    std::set<long double> want;
  };
  // A space does not part a number from its unit, so 3 千 gives 3000, and a lone Arabic 0 counts
  // although a lone 一 or 十 does not.
  const row rows[] = {
      {"约1.5万人", {10000}},  // truncated before the unit applies
      {"二十三", {23}},
      {"一", {}},
      {"十", {}},
      {"0度", {0}},
      {"3 千人", {3000}},
      {"１２元", {12}},  // full-width digits are digits
      {"七和八", {}},    // single numeral characters never count
      {"共25个，二百人", {25, 200}},
      {"二〇二四年", {2024}},  // one number, not 二 and 二四
      {"", {}},
  };
  for (const auto& r : rows) EXPECT_EQ(extract_num_vals(u32(r.text)), r.want) << r.text;
}

TEST(ExtractNumVals, HugeNumbers) {
  // Past 64 bits with 亿 still counts; past a double's range adds nothing.
  const auto big = extract_num_vals(u32("12345678901234567890亿"));
  // ASSERT, not EXPECT: the next line dereferences begin(), which is undefined on an empty set.
  ASSERT_EQ(big.size(), 1u);
  // About 1.23e19 times 1e8 for 亿 is 1.23e27, just above the bound.
  EXPECT_GT(*big.begin(), 1e27L);
  EXPECT_TRUE(extract_num_vals(u32(std::string(400, '9'))).empty());
}

TEST(NumMagnitudeMismatch, Ratios) {
  struct row {
    const char* orig;
    const char* gen;
    double threshold;
    bool want;
  };
  // The larger value over the smaller is held against the threshold: 250/100 is 2.5 and passes
  // 3.0, 301/100 is 3.01 and fails; 16/15 is 1.07 and passes 1.15, 18/15 is 1.2 and fails. In the
  // 0度和5度 row the generated 0 finds its equal, and the source's unmatched 5 is no mismatch.
  const row rows[] = {
      {"共100人", "共250人", 3.0, false},
      {"共100人", "共301人", 3.0, true},
      {"七十万", "七百万", 1.15, true},
      {"70万元", "700万元", 1.15, true},
      {"15个", "16个", 1.15, false},
      {"15个", "18个", 1.15, true},
      {"5度", "0度", 1.15, true},  // a generated 0 is far from every non-zero value
      {"0度和5度", "0度", 1.15, false},
      {"没有数字", "100个", 1.15, false},
      {"100个", "没有数字", 1.15, false},
  };
  for (const auto& r : rows)
    EXPECT_EQ(num_magnitude_mismatch(u32(r.orig), u32(r.gen), r.threshold), r.want)
        << r.orig << " / " << r.gen;
}

TEST(CheckTopicDrift, KeptShare) {
  EXPECT_FALSE(check_topic_drift(u32("今天天气很好"), u32("完全不同")));
  EXPECT_FALSE(check_topic_drift(u32("总督和巡抚"), u32("只剩总督")));  // 1/2 is not below 0.5
  EXPECT_TRUE(check_topic_drift(u32("总督和巡抚"), u32("两位官员")));
  EXPECT_TRUE(check_topic_drift(u32("乾隆年间的知府"), u32("那时的官员"), 0.5));
}

TEST(SentenceShapeTests, Table) {
  struct row {
    const char* text;
    bool truncated, repeated, fragments;
  };
  // Every row runs through all three tests, so a flag must also stay false where another defect is
  // present. White space makes a fragment after a Chinese character, not after a Latin one.
  const row rows[] = {
      {"他来了。", false, false, false},
      {"他来了”", false, false, false},
      {"他来了\"", false, false, false},
      {"他来了，", true, false, false},
      {"他来了", true, false, false},
      {"", true, false, false},
      {"   ", true, false, false},
      {"价格180）", true, false, false},
      {"好好好。", false, true, false},
      {"好好。", false, false, false},
      {"aaa。", false, false, false},
      {"增长 GDP。", false, false, true},
      {"GDP 增长。", false, false, false},
      {"一 年 后。", false, false, true},
      {"前\n后。", false, false, true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(is_truncated(u32(r.text)), r.truncated) << r.text;
    EXPECT_EQ(has_repeated_chars(u32(r.text)), r.repeated) << r.text;
    EXPECT_EQ(has_fragments(u32(r.text)), r.fragments) << r.text;
  }
}

TEST(HasHallucSentence, SourceExcusesOnlyFiveWords) {
  // The source comes first and the output second. A statement ending in 。 passes, and an ASCII
  // question mark counts like the full-width one.
  EXPECT_TRUE(has_halluc_sentence(u32("他来了。"), u32("这意味着什么？")));
  EXPECT_FALSE(has_halluc_sentence(u32("这是指什么？"), u32("这意味着什么？")));
  EXPECT_TRUE(has_halluc_sentence(u32("这意味着什么？"), u32("这意味着什么？")));
  EXPECT_FALSE(has_halluc_sentence(u32("他来了。"), u32("这意味着变化。")));
  EXPECT_TRUE(has_halluc_sentence(u32(""), u32("是不是比例?")));
}

TEST(HasInnerRepeat, TenCharacterStretches) {
  const std::u32string ten = testing::distinct(10);
  EXPECT_TRUE(has_inner_repeat(ten + ten));
  EXPECT_FALSE(has_inner_repeat(ten));
  // Eleven equal characters hold the same ten-character stretch at offsets 0 and 1; ten hold just
  // one.
  EXPECT_TRUE(has_inner_repeat(std::u32string(11, U'好')));  // overlapping occurrences
  EXPECT_FALSE(has_inner_repeat(std::u32string(10, U'好')));
  EXPECT_FALSE(has_inner_repeat(testing::distinct(300)));
}

TEST(UncalledTests, HighRiskAndMissingNumbers) {
  EXPECT_TRUE(is_high_risk_text(u32("12、34和56")));
  EXPECT_FALSE(is_high_risk_text(u32("12和34")));
  EXPECT_TRUE(is_high_risk_text(u32("清朝的事")));
  EXPECT_TRUE(is_high_risk_text(u32("他的工资")));
  EXPECT_FALSE(is_high_risk_text(u32("今天天气很好")));

  EXPECT_FALSE(nums_missing(u32("有25人"), u32("有25个人")));
  // Numbers are matched by value, so 二十五 keeps 25.
  EXPECT_FALSE(nums_missing(u32("有25人"), u32("有二十五个人")));
  EXPECT_TRUE(nums_missing(u32("有25人和3只狗"), u32("有二十五个人")));
  EXPECT_FALSE(nums_missing(u32("没有数字"), u32("")));
}

}  // namespace
}  // namespace scriv::checks
