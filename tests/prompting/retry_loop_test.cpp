#include "prompting/retry_loop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "article/fake_engine.h"
#include "fidelity/cleaning.h"
#include "postprocess/postprocess.h"
#include "prompting/budget.h"
#include "checks/measures.h"
#include "prompting/prompts.h"
#include "checks/retry_checks.h"
#include "text/utf8.h"

namespace scriv::prompting {
namespace {

using scriv::testing::engine_call;
using scriv::testing::fake_engine;

std::u32string utf32_of(const std::string& s) { return text::from_utf8(s); }

// A source paragraph, a faithful rewrite of it that passes the retry test,
// and a copy that fails it.
const std::u32string SOURCE = utf32_of("今年全市新增绿地120公顷，空气质量好了不少，市民们都很满意。");
const std::u32string GOOD = utf32_of("市民们都很满意，空气质量好了不少，今年全市新增绿地120公顷。");
const std::u32string COPY = SOURCE;

std::u32string cleaned(const std::u32string& raw, const std::u32string& orig = SOURCE) {
  return fidelity::clean_english(raw, facts::fact_guard(orig), nullptr);
}

// The pieces of a batch as its caller gives them: each read into its guard.
struct guards_of {
  explicit guards_of(const std::vector<std::u32string>& pieces)
      : guards_(pieces.begin(), pieces.end()) {
    for (const facts::fact_guard& g : guards_) pieces_.push_back(&g);
  }
  operator std::span<const facts::fact_guard* const>() const { return pieces_; }

 private:
  std::vector<facts::fact_guard> guards_;
  std::vector<const facts::fact_guard*> pieces_;
};

// Answers the n-th request with answers[n] (the last one again after that).
fake_engine::answer_fn scripted(std::vector<std::u32string> answers) {
  auto n = std::make_shared<std::size_t>(0);
  return [answers = std::move(answers), n](const engine_call&) {
    return answers[std::min((*n)++, answers.size() - 1)];
  };
}

TEST(RetryLoop, BudgetsGrowPerAttempt) {
  EXPECT_EQ(retry_budget(120, 0), 120);
  EXPECT_EQ(retry_budget(120, 1), 192);
  EXPECT_EQ(retry_budget(120, 2), 228);
  EXPECT_EQ(retry_budget(133, 1), 212);
  EXPECT_EQ(retry_budget(133, 2), 252);
}

TEST(RetryLoop, FirstPassingOutputEndsTheLoop) {
  const std::u32string prompt = build_prompt(SOURCE, false, 2);
  {
    fake_engine engine(scripted({GOOD}));
    EXPECT_EQ(generate_with_retry(prompt, 120, facts::fact_guard(SOURCE), nullptr, false, 2, 2), cleaned(GOOD));
    ASSERT_EQ(engine.calls.size(), 1u);
    EXPECT_EQ(engine.calls[0].prompt, prompt);
    EXPECT_EQ(engine.calls[0].max_new, 120);
    EXPECT_DOUBLE_EQ(engine.calls[0].temperature, 0.01);
  }
  {
    fake_engine engine(scripted({COPY, GOOD}));
    EXPECT_EQ(generate_with_retry(prompt, 120, facts::fact_guard(SOURCE), nullptr, false, 3, 2), cleaned(GOOD));
    ASSERT_EQ(engine.calls.size(), 2u);
    EXPECT_EQ(engine.calls[1].max_new, 192);
    EXPECT_DOUBLE_EQ(engine.calls[1].temperature, 0.26);  // level 5, sampled
    EXPECT_TRUE(engine.calls[1].sample);
  }
}

TEST(RetryLoop, WhenNothingPassesTheLastOutputIsRewrittenWithoutTheEngine) {
  const std::u32string prompt = build_prompt(SOURCE, false, 2);
  for (bool strict : {false, true}) {
    fake_engine engine(scripted({COPY}));
    EXPECT_EQ(generate_with_retry(prompt, 120, facts::fact_guard(SOURCE), nullptr, strict, 2, 2),
              postprocess::_light_postprocess(cleaned(COPY), facts::fact_guard(SOURCE)));
    ASSERT_EQ(engine.calls.size(), 3u);
    EXPECT_EQ(engine.calls[0].max_new, 120);
    EXPECT_EQ(engine.calls[1].max_new, 192);
    EXPECT_EQ(engine.calls[2].max_new, 228);
    // Same prompt and temperature: only a seed of their own keeps the two
    // retries from getting the same answer again; the first keeps the usual.
    EXPECT_EQ(engine.calls[0].seed, FIRST_SEED);
    EXPECT_NE(engine.calls[1].seed, engine.calls[0].seed);
    EXPECT_NE(engine.calls[2].seed, engine.calls[1].seed);
    EXPECT_NE(engine.calls[2].seed, engine.calls[0].seed);
  }
  {
    fake_engine engine(scripted({COPY}));
    generate_with_retry(prompt, 120, facts::fact_guard(SOURCE), nullptr, false, 2, 1);
    EXPECT_EQ(engine.calls.size(), 2u);
  }
  {
    // No count given: one retry under low memory, two otherwise.
    fake_engine engine(scripted({COPY}));
    generate_with_retry(prompt, 120, facts::fact_guard(SOURCE));
    EXPECT_EQ(engine.calls.size(), _low_mem() ? 2u : 3u);
  }
}

// An output that passes the retry test but still mirrors its source sentence
// by sentence is taken through the engine-free rewrite, with no further attempt.
TEST(RetryLoop, PassingMildEchoIsRewrittenWithoutTheEngine) {
  const std::u32string source =
      utf32_of("今年全市新增绿地120公顷，空气质量好了不少，市民们都很满意。公园的数量也多了，周末去散步的人越来越多。");
  const std::u32string echo =
      utf32_of("今年全市新增绿地120公顷，空气质量好了许多，市民都挺满意。周末散步的人一天比一天多，因为公园也比过去多了。");
  const std::u32string clean = cleaned(echo, source);
  ASSERT_FALSE(checks::_need_retry(clean, source, nullptr));
  ASSERT_TRUE(checks::_mild_echo(clean, source));
  fake_engine engine(scripted({echo}));
  EXPECT_EQ(generate_with_retry(build_prompt(source, false, 2), 120, facts::fact_guard(source), nullptr, false, 2, 2),
            postprocess::_light_postprocess(clean, facts::fact_guard(source)));
  EXPECT_EQ(engine.calls.size(), 1u);
}

// An engine that gives nothing must not come back as a "rewrite": neither
// the engine-free opener alone nor a lone source term dressed as a sentence.
TEST(RetryLoop, NoTextFromAnyAttemptIsAnEmptyResult) {
  const std::u32string with_term = utf32_of("那位巡抚到任以后，先查了账目，又去看了河工。");
  for (const std::u32string& source : {SOURCE, with_term, utf32_of("巡抚")}) {
    fake_engine engine(scripted({U""}));
    EXPECT_EQ(generate_with_retry(build_prompt(source, false, 2), 120, facts::fact_guard(source), nullptr, false, 2, 2),
              U"");
    EXPECT_EQ(engine.calls.size(), 3u);
  }
  // A last attempt without text falls back on the last one that had text.
  fake_engine engine(scripted({COPY, U"", U""}));
  EXPECT_EQ(generate_with_retry(build_prompt(SOURCE, false, 2), 120, facts::fact_guard(SOURCE), nullptr, false, 2, 2),
            postprocess::_light_postprocess(cleaned(COPY), facts::fact_guard(SOURCE)));
}

// Models echo the number-lock line as written; it must go before the echo
// strippers glue its closing marker onto the first real sentence.
TEST(RetryLoop, EchoedPromptLinesAreRemovedBeforeCleaning) {
  const std::u32string prompt = build_prompt(SOURCE, false, 2);
  const std::u32string user = prompt.substr(prompt.find(U"<|im_start|>user\n") + 17);
  const std::u32string echoed = user.substr(0, user.find(SOURCE)) + GOOD;  // rule line, lock line, rewrite
  ASSERT_NE(echoed.find(U"⟦/数字锁定⟧\n"), std::u32string::npos);
  fake_engine engine(scripted({echoed}));
  EXPECT_EQ(generate_with_retry(prompt, 120, facts::fact_guard(SOURCE), nullptr, false, 2, 2), cleaned(GOOD));
  EXPECT_EQ(engine.calls.size(), 1u);
}

// A chat model's wrapper around a good answer is no reason to ask again:
// it goes before any check, and the answer passes at the first attempt.
TEST(RetryLoop, AChatWrapperIsNoRetryReason) {
  const std::u32string prompt = build_prompt(SOURCE, false, 2);
  const std::u32string wrapped[] = {
      u32("好的，以下是改写后的内容：\n") + GOOD + u32("\n希望对你有帮助！"),
      u32("我帮你改写好了：") + GOOD,
      u32("⟦数字锁定⟧本段包含这些数字：120。") + GOOD + u32("祝你工作顺利！"),
  };
  for (const std::u32string& answer : wrapped) {
    fake_engine engine(scripted({answer}));
    EXPECT_EQ(generate_with_retry(prompt, 120, facts::fact_guard(SOURCE), nullptr, false, 2, 2), cleaned(GOOD)) << text::to_utf8(answer);
    EXPECT_EQ(engine.calls.size(), 1u) << text::to_utf8(answer);
  }
}

TEST(GenerateBatch, PassesHeadingsAndShortSentencesAndGeneratesTheRest) {
  const std::vector<std::u32string> pieces = {utf32_of("第一章 总则"), utf32_of("今天很好。"), SOURCE};
  fake_engine engine(scripted({GOOD}));
  const std::vector<std::u32string> out = generate_batch(guards_of(pieces), 150, nullptr, false, 2);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], pieces[0]);
  EXPECT_EQ(out[1], pieces[1]);
  EXPECT_EQ(out[2], cleaned(GOOD));
  ASSERT_EQ(engine.calls.size(), 1u);
  EXPECT_EQ(engine.calls[0].prompt, build_prompt(SOURCE, false, 2));
  EXPECT_EQ(engine.calls[0].max_new, 150);
}

TEST(GenerateBatch, FailedCheckGoesToTheRetryLoopAndEmptyMeansNothingCame) {
  {
    fake_engine engine(scripted({COPY, COPY, GOOD}));
    EXPECT_EQ(generate_batch(guards_of({SOURCE}), 120), std::vector<std::u32string>{cleaned(GOOD)});
    ASSERT_EQ(engine.calls.size(), 3u);
    EXPECT_EQ(engine.calls[1].prompt, engine.calls[0].prompt);  // the loop repeats the first request
    EXPECT_EQ(engine.calls[1].max_new, 120);
  }
  {
    fake_engine engine(scripted({U""}));
    EXPECT_EQ(generate_batch(guards_of({SOURCE}), 120), std::vector<std::u32string>{U""});
  }
  {
    // A rewrite without a closing mark gets its full stop.
    const std::u32string open_end = utf32_of("市民们都很满意，空气质量好了不少，今年全市新增绿地120公顷");
    fake_engine engine(scripted({open_end}));
    EXPECT_EQ(generate_batch(guards_of({SOURCE}), 120), std::vector<std::u32string>{cleaned(open_end) + U"。"});
  }
  fake_engine engine(scripted({GOOD}));
  EXPECT_TRUE(generate_batch({}, 120).empty());
  EXPECT_TRUE(engine.calls.empty());
}

TEST(GenerateBatch, APieceInsideItsParagraphKeepsItsClosingMark) {
  // The answer ends with "，": inside a paragraph it stays as it is; as a
  // paragraph's last piece it gets its full stop as before.
  const std::u32string comma_end = utf32_of("市民们都很满意，空气质量好了不少，今年全市新增绿地120公顷，");
  const std::u32string no_mark = utf32_of("市民们都很满意，空气质量好了不少，今年全市新增绿地120公顷");
  struct row {
    std::u32string answer;
    bool continued;
    std::u32string want;
  };
  const row rows[] = {
      {comma_end, true, cleaned(comma_end)},
      {comma_end, false, cleaned(comma_end) + U"。"},
      {no_mark, true, cleaned(no_mark) + U"。"},
  };
  for (const auto& r : rows) {
    fake_engine engine(scripted({r.answer}));
    const std::vector<bool> continued = {r.continued};
    EXPECT_EQ(generate_batch(guards_of({SOURCE}), 120, nullptr, false, 2, &continued), std::vector<std::u32string>{r.want})
        << text::to_utf8(r.answer) << " continued " << r.continued;
  }
}

}  // namespace
}  // namespace scriv::prompting
