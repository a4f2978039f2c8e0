// How often each path reads a piece's source into a guard: once, however
// many attempts the engine needs and however many steps judge the piece.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "article/fake_engine.h"
#include "article/pieces.h"
#include "article/segments.h"
#include "facts/facts.h"
#include "facts/steps.h"
#include "prompting/prompts.h"
#include "prompting/retry_loop.h"
#include "service/per_paragraph_chain.h"
#include "service/whole_article_chain.h"
#include "text/utf8.h"

namespace scriv::service {
namespace {

using scriv::testing::engine_call;
using scriv::testing::fake_engine;

// A paragraph of one piece and a faithful rewrite of it.
const std::u32string PIECE = text::from_utf8("今年全市新增绿地120公顷，空气质量好了不少，市民们都很满意。");
const std::u32string PIECE_REWRITE = text::from_utf8("市民们都很满意，空气质量好了不少，今年全市新增绿地120公顷。");

// Answers the n-th request with answers[n] (the last one again after that).
fake_engine::answer_fn in_turn(std::vector<std::u32string> answers) {
  auto n = std::make_shared<std::size_t>(0);
  return [answers = std::move(answers), n](const engine_call&) {
    return answers[std::min((*n)++, answers.size() - 1)];
  };
}

// The guards `run` read.
template <class Run>
std::uint64_t readings_of(Run&& run) {
  (void)facts::no_guard();  // read once per process: before the count
  const std::uint64_t before = facts::guard_readings();
  run();
  return facts::guard_readings() - before;
}

// The answers of the engine: the first passes, retries until one passes,
// none passes (the last is rewritten without the engine), none has text.
struct answering {
  const char* what;
  std::vector<std::u32string> answers;
  std::size_t least_calls;
};
const answering ANSWERS[] = {
    {"the first passes", {PIECE_REWRITE}, 1},
    {"the third passes", {PIECE, PIECE, PIECE_REWRITE}, 2},
    {"none passes", {PIECE}, 2},
    {"none has text", {U""}, 2},
};

TEST(GuardReadings, TheBatchPathReadsEachPieceOnce) {
  for (const answering& a : ANSWERS) {
    fake_engine engine(in_turn(a.answers));
    EXPECT_EQ(readings_of([] { article::rewrite_segments({PIECE}, false, 2); }), 1u) << a.what;
    EXPECT_GE(engine.calls.size(), a.least_calls) << a.what;
  }
  // A paragraph of several pieces: each piece once, and the paragraph once
  // for its closing steps. A heading goes to no engine and needs no guard.
  std::u32string long_para;
  while (long_para.size() < 300) long_para += PIECE;
  const std::size_t pieces = article::split_chunk(long_para).size();
  ASSERT_GT(pieces, 1u);
  fake_engine engine(in_turn({PIECE_REWRITE}));
  EXPECT_EQ(readings_of([&] { article::rewrite_segments({U"第一章 总则", long_para}, false, 2); }), pieces + 1);
}

TEST(GuardReadings, TheRetryLoopReadsNoSourceOfItsOwn) {
  const std::u32string prompt = prompting::build_prompt(PIECE, false, 2);
  for (const answering& a : ANSWERS) {
    fake_engine engine(in_turn(a.answers));
    EXPECT_EQ(readings_of([&] {
                const facts::fact_guard guard(PIECE);
                prompting::generate_with_retry(prompt, 120, guard, nullptr, false, 2, 3);
              }),
              1u)
        << a.what;
    EXPECT_GE(engine.calls.size(), a.least_calls) << a.what;
  }
}

// The per-paragraph chain: its segment step, copy repair and closing steps
// share each paragraph's reading, re-runs included, and an article of one
// paragraph is that paragraph; an article of two is read once more, whole.
TEST(GuardReadings, ThePerParagraphChainReadsEachParagraphOnce) {
  per_paragraph_chain_steps steps;
  steps.review_segments = nullptr;
  steps.engine_answers = nullptr;
  steps.stopped = nullptr;
  for (const answering& a : ANSWERS) {
    fake_engine engine(in_turn(a.answers));
    EXPECT_EQ(readings_of([&] { per_paragraph_chain(PIECE, false, 2, true, nullptr, steps); }), 1u)
        << a.what;
    EXPECT_GE(engine.calls.size(), a.least_calls) << a.what;
  }
  fake_engine engine(in_turn({PIECE_REWRITE}));
  EXPECT_EQ(readings_of([&] {
              per_paragraph_chain(PIECE + U"\n\n" + PIECE, false, 2, true, nullptr, steps);
            }),
            3u);
  // With its review step, no reviewer configured: the numerals of the
  // review step are written under the chain's reading too.
  per_paragraph_chain_steps reviewed = steps;
  reviewed.review_segments = per_paragraph_chain_steps().review_segments;
  const auto no_target = [] { return review_request_target{}; };
  std::optional<review_summary> review;
  EXPECT_EQ(readings_of([&] {
              auto out = per_paragraph_chain(PIECE, false, 2, false, no_target, reviewed);
              if (out.ok()) review = out.value().review;
            }),
            1u);
  ASSERT_TRUE(review.has_value());
  EXPECT_TRUE(review->skipped);
}

// The whole-article chain reads its source once, whether its gate passes
// the first draft or regenerates every paragraph.
TEST(GuardReadings, TheWholeArticleChainReadsItsSourceOnce) {
  for (bool passes : {true, false}) {
    whole_article_chain_steps steps;
    steps.is_cpu_engine = [] { return false; };
    steps.full_quality_ok = [passes](std::u32string_view, std::u32string_view) { return passes; };
    steps.engine_missing = nullptr;
    steps.stopped = nullptr;
    fake_engine engine(in_turn({PIECE_REWRITE}));
    EXPECT_EQ(readings_of([&] { whole_article_chain(PIECE, 2, true, nullptr, steps); }), 1u)
        << passes;
    EXPECT_GE(engine.calls.size(), passes ? 1u : 4u) << passes;
  }
}

}  // namespace
}  // namespace scriv::service
