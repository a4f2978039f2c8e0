// How often each path reads a piece's source into a guard: once, however
// many attempts the engine needs and however many steps judge the piece;
// and how often an edit of the product's own steps is judged: once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "article/fake_engine.h"
#include "article/pieces.h"
#include "article/segments.h"
#include "facts/facts.h"
#include "facts/steps.h"
#include "fidelity/protect_nums.h"
#include "postprocess/postprocess.h"
#include "prompting/prompts.h"
#include "prompting/retry_loop.h"
#include "service/per_paragraph_chain.h"
#include "service/stream_per_paragraph.h"
#include "service/stream_worker.h"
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

// The edits guards judged while `run` ran.
template <class Run>
std::uint64_t judgements_of(Run&& run) {
  const std::uint64_t before = facts::guard_judgements();
  run();
  return facts::guard_judgements() - before;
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

// The per-paragraph stream over the real steps (the engine's stream is its
// answer in one piece), on a machine without a GPU.
std::shared_ptr<per_paragraph_stream_steps> stream_steps(bool low_end) {
  auto steps = std::make_shared<per_paragraph_stream_steps>();
  steps->gpu_usable = [] { return false; };
  steps->is_low_end = [low_end] { return low_end; };
  steps->is_qwen_model = [] { return false; };
  steps->engine_answers = nullptr;
  steps->generate_stream = [](std::u32string_view prompt, int max_new, const inference::stream_callback& on_chunk,
                              double temperature) {
    std::u32string out = inference::generate(prompt, {.max_new = max_new, .temperature = temperature});
    if (!out.empty()) on_chunk(out);
    return out;
  };
  return steps;
}

void run_stream(const std::shared_ptr<per_paragraph_stream_steps>& steps, std::u32string content,
                bool skip_review = true) {
  rewrite_options o;
  o.content = std::move(content);
  o.skip_review = skip_review;
  event_generator gen = per_paragraph_stream(std::move(o), steps);
  while (gen.next()) {
  }
}

// The stream reads a paragraph of one piece once, for its worker and every
// step after it, as the batch path does; a paragraph of several pieces once
// per piece and once whole, for its done text's steps; a heading, which no
// step cleans, never. The closing review of an article of one paragraph is
// judged under that paragraph's reading.
TEST(GuardReadings, TheStreamReadsEachPieceOnce) {
  const auto steps = stream_steps(false);
  for (const answering& a : ANSWERS) {
    fake_engine engine(in_turn(a.answers));
    EXPECT_EQ(readings_of([&] { run_stream(steps, PIECE); }), 1u) << a.what;
    EXPECT_GE(engine.calls.size(), a.least_calls) << a.what;
  }
  // A paragraph over the engine's context, generated in pieces.
  std::u32string long_para;
  while (long_para.size() < 300) long_para += PIECE;
  const std::size_t pieces = article::split_chunk(long_para).size();
  ASSERT_GT(pieces, 1u);
  const auto cut = stream_steps(false);
  cut->fit_pieces = [](std::u32string_view text, bool, int) { return article::split_chunk(text); };
  {
    fake_engine engine(in_turn({PIECE_REWRITE}));
    EXPECT_EQ(readings_of([&] { run_stream(cut, U"第一章 总则\n\n" + long_para); }), pieces + 1);
  }
  // The reviewer's answer does not pair with the article's one paragraph:
  // it stands whole, cleaned under the paragraph's guard.
  const auto low = stream_steps(true);
  std::size_t closing_reviews = 0;
  low->review_via_claude = [&closing_reviews](std::u32string_view, std::u32string_view, std::u32string_view,
                                             std::u32string_view) {
    ++closing_reviews;
    review::review_answer answer;
    answer.text = PIECE_REWRITE + U"\n\n" + PIECE_REWRITE;
    return answer;
  };
  fake_engine engine(in_turn({PIECE_REWRITE}));
  EXPECT_EQ(readings_of([&] { run_stream(low, PIECE, false); }), 1u);
  EXPECT_EQ(closing_reviews, 1u);
}

// The product's own steps judge their edits under the guard they get: the
// stream's row that calls one adds no judgement to the step's own (it used
// to judge the step's whole edit once more); a stand-in in the slot makes no
// such promise, and its row judges its edit, once.
TEST(GuardJudgements, AStreamRowAddsNoneToTheProductsOwnStep) {
  const per_paragraph_stream_steps real;
  const paragraph_stream::stream_rows rows(real);
  struct row_case {
    const char* what;
    const facts::text_step& row;
    std::u32string text, source;
  };
  const row_case cases[] = {
      {"post_correct_text", rows.post_correct, U"他的技术栩很全面。", U"他的技术栈很全面。"},
      {"finalize_segment", rows.finalize, U"他明天会按时到场", U"他明天会按时到场。"},
      {"cn_percent_to_arabic", rows.percent, U"收入增长了百分之五。", U"收入增长了5%。"},
      {"_compress_overlong_segment", rows.compress,
       U"这段经历非常有意义。我们都很感动。他在2019年去了北京工作。这让人深思。他后来回家了。",
       U"他在二零一九年去了北京市工作。"},
      {"mix_cn_numbers", rows.numerals, U"本书共有12个章节，第3章最精彩", U"本书共有12个章节，第3章最精彩"},
      {"strip_echo_blocks", rows.echo_blocks, U"本段包含以下数字：3、5。\n\n今天天气很好，我们去公园散步。",
       U"今天天气很好，我们去公园散步。"},
      {"reduce_ai_post_process", rows.closing, U"首先，我们走。其次，他来。", U"首先，我们走。其次，他来。"},
  };
  for (const row_case& c : cases) {
    const facts::fact_guard guard(c.source);
    std::u32string by_itself, by_row;
    const std::uint64_t own = judgements_of([&] { by_itself = c.row.run(c.text, guard); });
    const std::uint64_t through = judgements_of([&] { by_row = facts::run_step(guard, c.text, c.row); });
    EXPECT_NE(by_itself, c.text) << c.what << ": the step edits";
    EXPECT_EQ(through, own) << c.what;
    EXPECT_EQ(text::to_utf8(by_row), text::to_utf8(by_itself)) << c.what;
  }
  per_paragraph_stream_steps faked = real;
  faked.mix_cn_numbers = [](std::u32string_view t, const facts::fact_guard&) { return std::u32string(t) + U"了"; };
  const paragraph_stream::stream_rows faked_rows(faked);
  const facts::fact_guard guard(U"本书共有12个章节。");
  EXPECT_EQ(judgements_of([&] { facts::run_step(guard, U"本书共有12个章节。", faked_rows.numerals); }), 1u);
}

// The whole-article chain's engine-free rows (the light rewrite, the number
// write-back, the post-processing) judge nothing the product's steps have
// not judged themselves.
TEST(GuardJudgements, TheWholeArticleChainsRowsAddNoneToTheProductsOwnSteps) {
  const std::u32string source = U"他表示，明天会按时到场。首先，我们走。其次，他来。全校共有1200名学生。";
  const std::u32string draft = U"他表示，明天会按时到场。首先，我们出发。其次，他也来。全校一共有一千二百名学生。";
  whole_article_chain_steps steps;
  steps.rewrite_full_article = [&](std::u32string_view, int) { return article::full_draft{draft}; };
  steps.fix_paragraph_order = [](std::u32string_view, std::u32string_view c) { return std::u32string(c); };
  steps.repair_missing_paragraphs = [](std::u32string_view, std::u32string_view c, int) { return std::u32string(c); };
  steps.is_cpu_engine = [] { return false; };
  steps.full_quality_ok = [](std::u32string_view, std::u32string_view) { return true; };
  steps.similarity = [](std::u32string_view, std::u32string_view) { return 0.95; };  // the light rewrite runs
  steps.fix_verbatim_paragraphs = [](std::u32string_view, std::u32string_view c, int) { return std::u32string(c); };
  steps.keep_sources = nullptr;
  steps.keep_changed = nullptr;
  steps.engine_missing = nullptr;
  steps.stopped = nullptr;
  std::u32string by_steps;
  const std::uint64_t own = judgements_of([&] {
    const facts::fact_guard guard(source);
    by_steps = postprocess::_light_postprocess(draft, guard);
    by_steps = fidelity::_protect_nums(by_steps, guard);
    by_steps = postprocess::reduce_ai_post_process(by_steps, guard);
  });
  ASSERT_NE(by_steps, draft) << "the steps edit";
  std::u32string by_chain;
  const std::uint64_t through = judgements_of([&] {
    auto out = whole_article_chain(source, 3, true, nullptr, steps);
    ASSERT_TRUE(out.ok());
    by_chain = out.value();
  });
  EXPECT_EQ(through, own);
  EXPECT_EQ(text::to_utf8(by_chain), text::to_utf8(by_steps));
}

// The per-paragraph chain's closing row, the same for its article.
TEST(GuardJudgements, ThePerParagraphChainsClosingRowAddsNoneToTheProductsOwnStep) {
  const std::u32string rewrite = U"首先，" + PIECE_REWRITE + U"其次，大家都很高兴。";
  per_paragraph_chain_steps steps;
  steps.rewrite_segments = [&](const std::vector<std::u32string>& paras, bool, int, const article::paragraph_guards&) {
    return std::vector<article::segment_record>{{paras[0], rewrite, article::segment_outcome::rewritten}};
  };
  steps.review_segments = nullptr;
  steps.regen_echo_paragraph = [](std::u32string_view t, const facts::fact_guard&) { return std::u32string(t); };
  steps.engine_answers = nullptr;
  steps.stopped = nullptr;
  const std::u32string source = PIECE + U"大家都很高兴。";
  std::u32string by_steps;
  const std::uint64_t own = judgements_of([&] {
    const facts::fact_guard guard(source);
    by_steps = postprocess::strip_echo_blocks(rewrite, guard);
    by_steps = postprocess::reduce_ai_post_process(by_steps, guard);
  });
  ASSERT_NE(by_steps, rewrite) << "the steps edit";
  std::u32string by_chain;
  const std::uint64_t through = judgements_of([&] {
    auto out = per_paragraph_chain(source, false, 2, true, nullptr, steps);
    ASSERT_TRUE(out.ok());
    by_chain = out.value().result;
  });
  EXPECT_EQ(through, own);
  EXPECT_EQ(text::to_utf8(by_chain), text::to_utf8(by_steps));
}

}  // namespace
}  // namespace scriv::service
