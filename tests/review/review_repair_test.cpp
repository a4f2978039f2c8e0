#include "review/review_repair.h"

#include <gtest/gtest.h>

#include <string>

#include "article/fake_engine.h"
#include "facts/steps.h"
#include "inference/engine_address.h"
#include "postprocess/postprocess.h"
#include "prompting/budget.h"
#include "prompting/prompts.h"
#include "text/matcher.h"
#include "text/utf8.h"

namespace scriv::review {
namespace {

std::u32string u32(const std::string& s) { return text::from_utf8(s); }

TEST(HasGarble, PatternsInOrder) {
  struct row {
    const char* text;
    const char* orig;
    bool garbled;
  };
  const row rows[] = {
      {"", "", false},
      {"价格比低。", "", true},               // comparison without its object
      {"远远高于。", "", true},               // a "than" form before a full stop
      {"一一对应", "", true},                 // doubled numeral
      {"两一个人", "", true},
      {"今天 天气好", "", true},              // ASCII space between Chinese characters
      {"今天 不错。", "", true},
      {"用 GPT 写的", "", false},             // a space beside a Latin letter is fine
      {"渐渐好起来，好好学习", "", false},    // allowed doubles
      {"我的的书", "", true},
      {"渐渐地我的的书", "", true},           // a later doubled character that is not allowed
      {"他说得很清楚。", "他说的很清楚。", false},
  };
  for (const auto& r : rows) EXPECT_EQ(_has_garble(u32(r.text), u32(r.orig)), r.garbled) << r.text;
}

// Words made of a repeated character are words where the source holds them.
TEST(HasGarble, RepeatedCharactersTheSourceHoldsAreWords) {
  struct row {
    const char* text;
    const char* orig;
    bool garbled;
  };
  const row rows[] = {
      {"谢谢大家的支持。", "最后谢谢各位的支持。", false},
      {"你先看看这份报告。", "请看看这份报告。", false},
      {"两组数据一一对应。", "两组数据一一对应。", false},
      {"谢谢大家的支持。", "感谢各位的支持。", true},  // the source has no such word
      {"谢谢大家的的支持。", "最后谢谢各位的支持。", true},
      {"价格比低。", "价格比低。", true},  // only repeated characters consult the source
  };
  for (const auto& r : rows) EXPECT_EQ(_has_garble(u32(r.text), u32(r.orig)), r.garbled) << r.text;
}

TEST(EnMissing, LatinTermsOfTheSource) {
  struct row {
    const char* orig;
    const char* text;
    bool missing;
  };
  const row rows[] = {
      {"没有英文的原文", "随便什么", false},
      {"我们用GPT写稿", "我们用gpt写稿", true},       // case-sensitive
      {"我们用GPT-4o写稿", "改用GPT写的", false},     // GPT-4o yields the term GPT
      {"A股涨了", "股市涨了", false},                 // a lone letter is no term
      {"CPU和GPU都忙", "GPU很忙", true},
      {"用AI", "用OpenAI的服务", false},              // inside a longer word counts
      {"", "", false},
  };
  for (const auto& r : rows) EXPECT_EQ(_en_missing(u32(r.orig), u32(r.text)), r.missing) << r.orig;
}

using scriv::testing::engine_call;
using scriv::testing::fake_engine;

const std::u32string SOURCE =
    u32("今年全市新增绿地120公顷，空气质量好了不少，市民们都很满意。公园的数量也多了，周末去散步的人越来越多。");
const std::u32string FRESH =
    u32("散步的人到了周末越来越多，公园也比从前多，市民们很是满意。今年全市新增绿地120公顷，空气变得好多了。");

// Regeneration uses the engine only when it runs on the GPU (and memory
// allows); the mode is set for the test and put back after it.
class engine_mode_for_test {
 public:
  explicit engine_mode_for_test(const char* mode) { inference::set_engine_mode(mode); }
  ~engine_mode_for_test() { inference::set_engine_mode("CPU"); }
};

TEST(RegenEchoParagraph, WithoutTheGpuTheTextIsRewrittenWithoutTheEngine) {
  fake_engine engine([](const engine_call&) { return FRESH; });
  EXPECT_EQ(_regen_echo_paragraph(SOURCE, facts::fact_guard(SOURCE)),
            postprocess::_light_postprocess(SOURCE, facts::fact_guard(SOURCE)));
  EXPECT_TRUE(engine.calls.empty());
}

TEST(RegenEchoParagraph, OnTheGpuAFreshRewriteIsTakenAndACopyRefused) {
  engine_mode_for_test gpu("GPU");
  if (prompting::_low_mem()) GTEST_SKIP() << "too little free memory for the engine path";
  {
    fake_engine engine([](const engine_call&) { return FRESH; });
    const std::u32string out = _regen_echo_paragraph(SOURCE, facts::fact_guard(SOURCE));
    ASSERT_EQ(engine.calls.size(), 1u);
    EXPECT_EQ(engine.calls[0].prompt, prompting::build_prompt(SOURCE, true, 5));
    EXPECT_EQ(engine.calls[0].max_new,
              prompting::max_new_for(static_cast<std::int64_t>(SOURCE.size()), 5));
    EXPECT_LT(text::similarity(SOURCE, out), 0.78);
    EXPECT_EQ(out.back(), U'。');
    EXPECT_NE(out, postprocess::_light_postprocess(SOURCE, facts::fact_guard(SOURCE)));
  }
  {
    fake_engine engine([](const engine_call&) { return SOURCE; });
    EXPECT_EQ(_regen_echo_paragraph(SOURCE, facts::fact_guard(SOURCE)),
              postprocess::_light_postprocess(SOURCE, facts::fact_guard(SOURCE)));
    EXPECT_EQ(engine.calls.size(), 3u);
  }
  {
    // An engine that gives nothing: the engine-free rewrite of the text.
    fake_engine engine([](const engine_call&) { return std::u32string(); });
    EXPECT_EQ(_regen_echo_paragraph(FRESH, facts::fact_guard(SOURCE)),
              postprocess::_light_postprocess(FRESH, facts::fact_guard(SOURCE)));
  }
}

TEST(PostReviewEchoFix, EmptyInputsComeBackUnchanged) {
  EXPECT_EQ(_post_review_echo_fix(U"", facts::fact_guard(SOURCE), true), U"");
  EXPECT_EQ(_post_review_echo_fix(FRESH, facts::no_guard(), true), FRESH);
}

// The reviewer's short sentences keep their place in the aligned case.
TEST(PostReviewEchoFix, AlignedShortSentencesAreKept) {
  const std::u32string reviewed =
      u32("散步的人到了周末越来越多，公园也比从前多，市民们很是满意。对。今年全市新增绿地120公顷，空气变得好多了。");
  EXPECT_EQ(_post_review_echo_fix(reviewed, facts::fact_guard(SOURCE), false), reviewed);
}

// Aligned sentences: a reviewed sentence more than 0.88 similar to its
// source sentence gets the engine-free rewrite; one exactly 0.88 similar stays.
TEST(PostReviewEchoFix, AlignedNearCopiesAreRewrittenWithoutTheEngine) {
  const std::u32string s1 = u32("今年全市共新增绿地一百二十公顷，空气质量好了不少。");
  const std::u32string s2 = u32("公园的数量也多了，周末去散步的人越来越多。");
  const std::u32string t2 = u32("周末散步的人一天比一天多，因为公园也比过去多了。");
  struct row {
    const char* t1;
    double ratio;
    bool rewritten;
  };
  const row rows[] = {
      {"今天全市共新添绿地一百二十公顷，空气质量好了不少。", 0.92, true},
      {"今年全市共新添绿地一百二十公顷，空气质量变得不少。", 0.88, false},
  };
  for (const auto& r : rows) {
    const std::u32string t1 = u32(r.t1);
    ASSERT_DOUBLE_EQ(text::similarity(s1, t1), r.ratio);
    const std::u32string repaired = (r.rewritten ? postprocess::_light_postprocess(t1, facts::fact_guard(s1)) : t1) + t2;
    ASSERT_LE(text::similarity(s1 + s2, repaired), 0.78) << r.t1;
    EXPECT_EQ(_post_review_echo_fix(t1 + t2, facts::fact_guard(s1 + s2), false), repaired) << r.t1;
  }
}

TEST(PostReviewEchoFix, UnalignedTextIsKeptUnlessItCopiesTheSource) {
  const std::u32string different = u32("绿地多了，空气也好了，市民很满意，公园里散步的人不少，今年新增120公顷。");
  EXPECT_LT(text::similarity(SOURCE, different), 0.65);
  EXPECT_EQ(_post_review_echo_fix(different, facts::fact_guard(SOURCE), false), different);
  // One sentence against the source's two: compared as a whole.
  const std::u32string copied =
      u32("今年全市新增绿地120公顷，空气质量好了不少，市民们都很满意，公园的数量也多了，周末去散步的人越来越多。");
  EXPECT_EQ(_post_review_echo_fix(copied, facts::fact_guard(SOURCE), false),
            postprocess::_light_postprocess(copied, facts::fact_guard(SOURCE)));
}

}  // namespace
}  // namespace scriv::review
