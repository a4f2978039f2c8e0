#include <gtest/gtest.h>

#include "checks/retry_checks.h"
#include "checks/terms.h"
#include "u32.h"

namespace scriv::checks {
namespace {

using testing::distinct;
using testing::u32;

TEST(HardChecks, Table) {
  struct row {
    const char* text;
    const char* orig;
    bool fails;
  };
  const row rows[] = {
      {"", "", true},
      {"他来了。\x01", "", true},
      {"他来了。\xEF\xBF\xBD", "", true},  // U+FFFD
      {"他来了。\t\n", "", false},         // tab and line feed are not bad characters
      {"abc他来了真很好。", "", false},    // 3 of 10 letters: exactly 0.3 passes
      {"abcd他来了很好。", "", true},      // 4 of 10
      // Fault rows (the share ignored the source): a rewrite fails only with
      // clearly more letters than its source holds (above 0.3 and above the
      // source's share plus 0.1).
      {"我拿Python写了一个Flask API，部署到AWS EC2上，跑得挺稳。",
       "我用Python写了个Flask API，部署在AWS EC2上面，跑得挺稳。", false},
      {"abcd他来了很好。", "abc他来了真很好。", false},  // 0.4 against 0.3 + 0.1
      {"abcde他来了好。", "abc他来了真很好。", true},    // 0.5 against 0.4
      {"abcd他来了很好。", "他来了，真的很好。", true},   // no letters in the source
      {"カラオケ店。", "", true},
      {"魔君来了。", "", true},
      {"他改写了文章。", "", true},
      // Fault row (hallucination words ignored the source): a word the source
      // holds is the source's own.
      {"他改写了文章。", "他把文章改写了一遍。", false},
      {"使用手机前请先充电。", "使用手机之前要充电。", false},
      {"辣椒很辣。", "这道菜放了辣椒。", false},
      {"辣椒很辣。", "这道菜很辣。", true},
  };
  for (const auto& r : rows)
    EXPECT_EQ(!hard_check_failure(u32(r.text), u32(r.orig)).empty(), r.fails)
        << r.text << " / " << r.orig;
}

TEST(IsBad, HeadingsAndSummariesAcceptAnyNonEmptyText) {
  EXPECT_TRUE(is_bad(U"", u32("第一章 总论")));
  EXPECT_TRUE(is_bad(U"", u32("摘要：本文讨论")));
  EXPECT_FALSE(is_bad(u32("使用\x01"), u32("第一章 总论")));
  EXPECT_FALSE(is_bad(u32("改写"), u32("摘要：本文讨论")));
}

TEST(IsBad, Table) {
  struct row {
    const char* text;
    const char* orig;
    bool strict;
    bool bad;
  };
  const row rows[] = {
      {"他来了", "", false, true},    // truncated
      {"他来了。", "", false, false},
      {"好好好。", "", false, true},
      {"增长 GDP。", "", false, true},
      {"这意味着什么？", "他来了，说了很多话。", false, true},
      {"这是指什么？", "这是指什么？他问道。", false, false},
      {"他改写了文章。", "", false, true},
      {"他改写了文章。", "他把文章改写得很好。", false, false},  // fault row
      // A 7-character source: no copy test, an identical output passes.
      {"他来了很高兴。", "他来了很高兴。", false, false},
      // 8 characters: an identical output is a copy.
      {"他来了非常高兴。", "他来了非常高兴。", false, true},
      // Magnitude and topic only in strict mode.
      {"他有700万元。", "他有70万元。", false, false},
      {"他有700万元。", "他有70万元。", true, true},
      {"那时两位官员来了。", "总督和巡抚来了。", false, false},
      {"那时两位官员来了。", "总督和巡抚来了。", true, true},
      // A key term of the source (养廉银 twice) lost.
      {"那笔钱很多，也很少。", "养廉银很多，养廉银很少。", false, true},
      {"那笔养廉银很多，也很少。", "养廉银很多，养廉银很少。", false, false},
  };
  for (const auto& r : rows)
    EXPECT_EQ(is_bad(u32(r.text), u32(r.orig), nullptr, r.strict), r.bad) << r.text << " / " << r.orig;
}

TEST(IsBad, GlobalTermsCountOnlyWhereTheSourceHoldsThem) {
  const auto orig = u32("春运期间火车很挤。");
  const auto text = u32("过年时火车很挤。");
  const std::vector<std::u32string> held = {u32("春运")}, elsewhere = {u32("高铁")}, none;
  EXPECT_TRUE(is_bad(text, orig, &held));
  EXPECT_FALSE(is_bad(text, orig, &elsewhere));
  EXPECT_FALSE(is_bad(text, orig, &none));
  EXPECT_FALSE(is_bad(text, orig, nullptr));
}

TEST(NeedRetry, HardChecksAndNoSource) {
  EXPECT_TRUE(_need_retry(U""));
  EXPECT_TRUE(_need_retry(U"", u32("他来了。")));
  EXPECT_FALSE(_need_retry(u32("他来了")));  // no structure tests here
  EXPECT_TRUE(_need_retry(u32("魔君来了。")));
  // Fault row: the source's own 使用 is kept, not retried for ever.
  EXPECT_FALSE(_need_retry(u32("手机在使用之前要先充好电。"), u32("使用手机前请先把电充满。")));
}

TEST(NeedRetry, WholeTextCopyLimitDependsOnSourceLength) {
  // 7 characters: no copy test at all.
  EXPECT_FALSE(_need_retry(u32("他来了很高兴。"), u32("他来了很高兴。")));
  // 26 of 30 kept: 0.867, under 0.88; 26 of 31 kept: 0.852, over 0.82.
  const std::u32string other = distinct(4, U'\u7000');
  const std::u32string s30 = distinct(30), s31 = distinct(31);
  EXPECT_FALSE(_need_retry(s30.substr(0, 26) + other, s30));
  EXPECT_TRUE(_need_retry(s31.substr(0, 26) + other, s31));
}

// s sentences of 9 distinct characters and 。; the text uses other characters.
std::u32string sentences(std::size_t s, char32_t first) {
  std::u32string out;
  for (std::size_t i = 0; i < s; ++i) out += distinct(9, first + static_cast<char32_t>(9 * i)) + U"。";
  return out;
}

TEST(NeedRetry, SentenceCount) {
  struct row {
    std::size_t s, t;
    bool retry;
  };
  const row rows[] = {{1, 1, false}, {1, 2, true},  {3, 2, false}, {3, 1, true},
                      {4, 2, true},  {10, 8, false}, {10, 6, true}};
  for (const auto& r : rows)
    EXPECT_EQ(_need_retry(sentences(r.t, U'\u6600'), sentences(r.s, U'\u5600')), r.retry)
        << r.s << " -> " << r.t;
}

TEST(NeedRetry, ShorteningAndLatinTerms) {
  const std::u32string s20 = distinct(20);
  EXPECT_TRUE(_need_retry(distinct(7, U'\u7000'), s20));
  EXPECT_FALSE(_need_retry(distinct(8, U'\u7000'), s20));

  const auto gpt_src = u32("他用GPT-4模型写完了整篇文章。");
  EXPECT_TRUE(_need_retry(u32("他借助大模型完成了全文。"), gpt_src));
  EXPECT_FALSE(_need_retry(u32("他借助GPT大模型完成了全文。"), gpt_src));
  EXPECT_TRUE(_need_retry(u32("ai技术正在改变行业的面貌。"), u32("AI技术改变了整个行业。")));
}

TEST(NeedRetry, AlignedSentencesAndVerbatimBlocks) {
  // Second sentence copied unchanged; the first rewritten completely.
  const std::u32string a1 = distinct(12) + U"。", a2 = distinct(12, U'\u5800') + U"。";
  const std::u32string b1 = distinct(12, U'\u7000') + U"。";
  EXPECT_TRUE(_need_retry(b1 + a2, a1 + a2));
  // A moved sentence is not caught by the aligned pairs (nor by the whole
  // ratio, nor by a block of 13 characters).
  EXPECT_FALSE(_need_retry(a2 + b1, a1 + a2));
  // 30 characters copied verbatim inside a longer rewrite.
  const std::u32string src = distinct(60);
  EXPECT_TRUE(_need_retry(distinct(40, U'\u7000') + src.substr(10, 30) + distinct(40, U'\u7100'),
                          src));
}

TEST(NeedRetry, LostTermsAndNumbers) {
  const auto orig = u32("春运期间火车很挤，大家都想回家。");
  const auto text = u32("过年时列车非常拥挤，人人盼着回乡。");
  const std::vector<std::u32string> held = {u32("春运")}, elsewhere = {u32("高铁")};
  EXPECT_TRUE(_need_retry(text, orig, &held));
  EXPECT_FALSE(_need_retry(text, orig, &elsewhere));
  EXPECT_TRUE(_need_retry(u32("过年时有300万人挤上列车回乡。"), u32("春节期间有30万人坐火车回家。")));
  EXPECT_FALSE(_need_retry(u32("过年时有30万人挤上列车回乡。"), u32("春节期间有30万人坐火车回家。")));
}

// Which global terms a rewrite really loses (fault rows: every window seen
// twice and every keyword span used to count, so well-behaved rewrites of
// whole articles were retried for 了雍正, 下，知县, 门预计春).
TEST(NeedRetry, GlobalTermLoss) {
  const std::vector<std::u32string> article = {
      u32("交通运输部门预计春运期间人员流动量达到90亿人次。"),
      u32("铁路部门预计春运期间旅客发送量超过5亿人次。"),
      u32("这次春运期间，各地增派工作人员维持秩序。今年春运期间天气多变。"),
      u32("今年春运客流将创新高。雍正年间，知县俸禄很低。"),
      u32("雍正皇帝在位时，知县养廉银不多。"),
  };
  const std::vector<std::u32string> gt = extract_global_terms(article);
  struct row {
    const char* name;
    std::size_t para;
    const char* text;
    bool lost;
  };
  const row rows[] = {
      {"a reordered clause keeps every word", 1, "春运期间，铁路部门预计旅客发送量超过5亿人次。", false},
      {"the recurring term itself is gone", 1, "铁路部门预计过年时旅客发送量超过5亿人次。", true},
      {"a keyword span needs only its keyword", 3, "客流方面，今年春运要创新高。知县在雍正年间的俸禄很低。", false},
      {"the keyword itself is gone", 3, "客流方面，今年春运要创新高。县官在雍正年间的俸禄很低。", true},
      {"a four-character term whose halves stay", 3, "客流方面，今年的春运要创新高。知县在雍正年间的俸禄很低。", false},
  };
  for (const auto& r : rows) {
    const std::u32string text = u32(r.text);
    ASSERT_TRUE(extract_key_terms(article[r.para], text).empty()) << r.name;
    EXPECT_EQ(term_loss(text, article[r.para], &gt), r.lost ? "global term" : "") << r.name;
    EXPECT_EQ(retry_reason(text, article[r.para], &gt), r.lost ? "global term" : "") << r.name;
    EXPECT_EQ(bad_reason(text, article[r.para], &gt), r.lost ? "global term" : "") << r.name;
  }
}

}  // namespace
}  // namespace scriv::checks
