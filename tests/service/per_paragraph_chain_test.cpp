// The per-paragraph chain of the non-streaming route with its generation,
// regeneration and post-processing replaced by recording stand-ins: the
// re-runs for lost paragraphs, what stands in for an empty rewrite, the
// copy repair and its exemptions, and the answer when nothing was rewritten.
#include "service/per_paragraph_chain.h"
#include "service/stream_per_paragraph.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "prompting/retry_loop.h"
#include "text/utf8.h"

namespace scriv::service {
namespace {

using article::segment_outcome;
using article::segment_record;

std::u32string u32(const std::string& s) { return text::from_utf8(s); }

struct recorder {
  // One script per run of rewrite_segments: the new text of each paragraph
  // ("" with `nothing` true: the engine gave nothing).
  std::vector<std::vector<std::string>> runs;
  bool nothing = false;
  int segment_runs = 0;
  std::vector<std::string> regenerated, logged;
  int reviews = 0;

  per_paragraph_chain_steps steps(bool with_review = false) {
    per_paragraph_chain_steps s;
    s.rewrite_segments = [this](const std::vector<std::u32string>& paras, bool, int,
                                const article::paragraph_guards&) {
      const auto& script = runs[std::min<std::size_t>(segment_runs++, runs.size() - 1)];
      std::vector<segment_record> out;
      for (std::size_t i = 0; i < paras.size(); ++i) {
        segment_record r{paras[i], u32(script[i]), segment_outcome::rewritten};
        if (script[i].empty() && nothing) r.outcome = segment_outcome::nothing_from_engine;
        // As the segment step does: what it never sends to the engine comes
        // back as it is, passed through.
        if (prompting::passes_unchanged(paras[i])) r.outcome = segment_outcome::passed_through;
        out.push_back(r);
      }
      return out;
    };
    s.review_segments = nullptr;
    if (with_review)
      s.review_segments = [this](std::vector<segment_record>& segs, const review_request_target&,
                                 const article::paragraph_guards&) {
        ++reviews;
        for (auto& seg : segs) seg.new_text += U"审";
      };
    s.regen_echo_paragraph = [this](std::u32string_view, const facts::fact_guard& guard) {
      regenerated.push_back(text::to_utf8(guard.source()));
      return std::u32string(U"重写的段落。");
    };
    s.reduce_ai_post_process = [](std::u32string_view t, const facts::fact_guard&) { return std::u32string(t); };
    s.log = [this](std::string_view line) { logged.emplace_back(line); };
    s.engine_state = [] { return std::string("推理引擎未能启动"); };
    s.engine_answers = nullptr;
    s.stopped = nullptr;
    return s;
  }
};

review_request_target no_target() { return {}; }

// The finished article and segments of a chain that must not fail.
per_paragraph_result finished(const rewrite_result<per_paragraph_result>& r) {
  if (r.ok()) return r.value();
  ADD_FAILURE() << "the chain failed: " << r.failure().message;
  return {};
}

// Why a chain that must fail failed.
rewrite_failure failure_of(const rewrite_result<per_paragraph_result>& r) {
  if (!r.ok()) return r.failure();
  ADD_FAILURE() << "the chain did not fail";
  return {};
}

const std::string A = "工厂去年扩建了车间，新招的工人大多来自附近村镇，订单一直排到明年。";
const std::string B = "城里新修了三座公园，周末去散步的人很多，管理处又加派了人手。";
const std::string RA = "订单一直排到明年，工厂去年扩建车间，新工人多半是附近村镇的人。";
const std::string RB = "管理处加派了人手，因为周末散步的人很多，城里新修了三座公园。";

TEST(PerParagraphChain, LostParagraphsAreRunAgainAtMostTwice) {
  {
    recorder r;
    r.runs = {{RA, ""}, {RA, RB}};
    auto out =
        finished(per_paragraph_chain(u32(A + "\n" + B), true, 2, true, no_target, r.steps()));
    EXPECT_EQ(r.segment_runs, 2);
    EXPECT_EQ(text::to_utf8(out.result), RA + "\n\n" + RB);
  }
  {
    recorder r;
    r.runs = {{RA, ""}};  // always one short
    per_paragraph_chain(u32(A + "\n" + B), true, 2, true, no_target, r.steps());
    EXPECT_EQ(r.segment_runs, 3);
  }
  {
    recorder r;
    r.runs = {{RA + "\n" + RA, ""}};  // a line break inside a rewrite counts as two
    per_paragraph_chain(u32(A + "\n" + B), true, 2, true, no_target, r.steps());
    EXPECT_EQ(r.segment_runs, 1);
  }
  {
    recorder r;
    r.runs = {{""}};  // one paragraph: never re-run
    per_paragraph_chain(u32(A), true, 2, true, no_target, r.steps());
    EXPECT_EQ(r.segment_runs, 1);
  }
}

// An empty rewrite (echo removal took all of it) keeps its source
// paragraph, which is logged and left out of the copy repair.
TEST(PerParagraphChain, AnEmptyRewriteKeepsItsSourceParagraph) {
  recorder r;
  r.runs = {{""}};
  auto out = finished(per_paragraph_chain(u32(A), true, 2, true, no_target, r.steps()));
  EXPECT_EQ(text::to_utf8(out.result), A);
  ASSERT_EQ(out.segments.size(), 1u);
  EXPECT_EQ(text::to_utf8(out.segments[0].new_text), A);
  EXPECT_TRUE(r.regenerated.empty());
  ASSERT_EQ(r.logged.size(), 1u);
  EXPECT_NE(r.logged[0].find("保留原文"), std::string::npos) << r.logged[0];

  recorder two;
  two.runs = {{RA, ""}};
  out = finished(per_paragraph_chain(u32(A + "\n" + B), true, 2, true, no_target, two.steps()));
  EXPECT_EQ(text::to_utf8(out.result), RA + "\n\n" + B);
}

TEST(PerParagraphChain, NothingFromTheEngineIsAFailure) {
  recorder r;
  r.runs = {{"", ""}};
  r.nothing = true;
  const rewrite_failure f =
      failure_of(per_paragraph_chain(u32(A + "\n" + B), true, 2, true, no_target, r.steps()));
  EXPECT_EQ(f.what, rewrite_failure::kind::no_engine_text);
  EXPECT_EQ(f.message, "推理引擎未能启动");
  // A paragraph the engine gave nothing for beside a rewritten one keeps its source.
  recorder half;
  half.runs = {{RA, ""}};
  half.nothing = true;
  auto out =
      finished(per_paragraph_chain(u32(A + "\n" + B), true, 2, true, no_target, half.steps()));
  EXPECT_EQ(text::to_utf8(out.result), RA + "\n\n" + B);
  // No paragraph to rewrite is no success either.
  recorder none;
  none.runs = {{}};
  EXPECT_EQ(failure_of(per_paragraph_chain(U"", true, 2, true, no_target, none.steps())).what,
            rewrite_failure::kind::nothing_to_rewrite);
  EXPECT_EQ(none.segment_runs, 0);
}

// An article of paragraphs that need no engine (a single short sentence) was
// answered as a success with the engine gone.
TEST(PerParagraphChain, PassedThroughParagraphsNeedAnEngineThatAnswers) {
  const std::string line = "今天的会议讨论了三个问题。";
  for (bool answers : {false, true}) {
    SCOPED_TRACE(answers ? "an engine answers" : "no engine");
    recorder r;
    r.runs = {{line}};
    auto steps = r.steps();
    steps.engine_answers = [answers] { return answers; };
    if (answers) {
      EXPECT_EQ(finished(per_paragraph_chain(u32(line), true, 2, true, no_target, steps)).result,
                u32(line));
    } else {
      EXPECT_EQ(failure_of(per_paragraph_chain(u32(line), true, 2, true, no_target, steps)).what,
                rewrite_failure::kind::no_engine_text);
      EXPECT_TRUE(r.regenerated.empty()) << "no engine-free rewrite passed off as one";
    }
  }
}

// A cancelled request, or one whose client went away, makes no review or
// copy-repair call after its generation.
TEST(PerParagraphChain, AStoppedRequestEndsBeforeItsReviewAndCopyRepair) {
  recorder r;
  r.runs = {{A, B}};  // copies: the copy repair would run
  auto steps = r.steps(true);
  steps.stopped = [&r] { return r.segment_runs > 0; };
  EXPECT_EQ(
      failure_of(per_paragraph_chain(u32(A + "\n" + B), true, 2, false, no_target, steps)).what,
      rewrite_failure::kind::stopped);
  EXPECT_EQ(r.reviews, 0);
  EXPECT_TRUE(r.regenerated.empty());
}

// Fault row: a single short sentence the segment step passed through on
// purpose used to be "repaired" into the engine-free filler ("说白了，大家都很满意。").
TEST(PerParagraphChain, CopyRepairSparesHeadingsSummariesAndPassedThroughSentences) {
  const std::string heading = "第一章 总则", summary = "摘要：本文讨论城市的绿化。", short_one = "大家都很满意。";
  const std::string near_copy = "工厂去年扩建了车间，新招的工人大都来自附近村镇，订单一直排到明年。";
  recorder r;
  r.runs = {{heading, summary, near_copy, short_one, RB}};
  auto out = finished(
      per_paragraph_chain(u32(heading + "\n" + summary + "\n" + A + "\n" + short_one + "\n" + B),
                          true, 2, true, no_target, r.steps()));
  EXPECT_EQ(r.regenerated, std::vector<std::string>{A});
  EXPECT_EQ(text::to_utf8(out.segments[2].new_text), "重写的段落。");
  EXPECT_EQ(text::to_utf8(out.segments[0].new_text), heading);
  EXPECT_EQ(text::to_utf8(out.segments[3].new_text), short_one);
  EXPECT_EQ(text::to_utf8(out.segments[4].new_text), RB);
}

// What the reviews came to is said as they answered; a segment the copy
// repair rewrote after its review no longer stands on the reviewer's answer.
TEST(PerParagraphChain, ReviewWordCountsTheAnswersAndSegmentsSayWhichStand) {
  const std::string near_copy = "工厂去年扩建了车间，新招的工人大都来自附近村镇，订单一直排到明年。";
  recorder r;
  r.runs = {{near_copy, RB}};
  auto steps = r.steps(true);
  steps.review_segments = [](std::vector<segment_record>& segs, const review_request_target&,
                             const article::paragraph_guards&) {
    for (auto& seg : segs) {
      seg.review_asked = true;
      seg.reviewed = true;
    }
  };
  auto out = finished(per_paragraph_chain(u32(A + "\n" + B), true, 2, false, no_target, steps));
  EXPECT_EQ(r.regenerated, std::vector<std::string>{A});
  ASSERT_EQ(out.segments.size(), 2u);
  EXPECT_FALSE(out.segments[0].reviewed);
  EXPECT_TRUE(out.segments[1].reviewed);
  ASSERT_TRUE(out.review.has_value());
  EXPECT_EQ(out.review->asked, 2);
  EXPECT_EQ(out.review->reviewed, 2);
  EXPECT_EQ(out.review->failed, 0);
  // Without a review step there is no word of one.
  recorder skipped;
  skipped.runs = {{RA, RB}};
  EXPECT_FALSE(finished(per_paragraph_chain(u32(A + "\n" + B), true, 2, true, no_target, skipped.steps(true)))
                   .review.has_value());
}

TEST(PerParagraphChain, ReviewStepRunsUnlessSkipped) {
  for (bool skip : {true, false}) {
    recorder r;
    r.runs = {{RA, RB}};
    auto out =
        finished(per_paragraph_chain(u32(A + "\n" + B), true, 2, skip, no_target, r.steps(true)));
    EXPECT_EQ(r.reviews, skip ? 0 : 1);
    EXPECT_EQ(text::to_utf8(out.segments[0].new_text), skip ? RA : RA + "审");
  }
}

// A paragraph passed through on purpose is no rewrite: it is not sent to
// the reviewer, whose repairs put the engine-free filler in front of it
// ("说白了，大家都很满意。").
TEST(PerParagraphChain, PassedThroughParagraphsAreNotReviewed) {
  const std::string heading = "一、工作回顾", short_one = "大家都很满意。";
  recorder r;
  r.runs = {{heading, RA, short_one}};
  std::vector<std::string> sent;
  auto steps = r.steps(true);
  const auto review = steps.review_segments;
  steps.review_segments = [&](std::vector<segment_record>& segs, const review_request_target& t,
                              const article::paragraph_guards& guard_of) {
    for (const auto& seg : segs) sent.push_back(text::to_utf8(seg.orig));
    review(segs, t, guard_of);
  };
  auto out = finished(per_paragraph_chain(u32(heading + "\n" + A + "\n" + short_one), true, 2,
                                          false, no_target, steps));
  EXPECT_EQ(sent, std::vector<std::string>{A});
  ASSERT_EQ(out.segments.size(), 3u);
  EXPECT_EQ(text::to_utf8(out.segments[0].new_text), heading);
  EXPECT_EQ(text::to_utf8(out.segments[1].new_text), RA + "审");
  EXPECT_EQ(text::to_utf8(out.segments[2].new_text), short_one);
}

// A paragraph that kept its source is not sent to the reviewer: its
// "corrections" of the source would be learnt as slips of the model.
TEST(PerParagraphChain, KeptSourceIsNotReviewed) {
  recorder r;
  r.runs = {{RA, ""}};
  std::size_t reviewed = 0;
  auto steps = r.steps(true);
  const auto review = steps.review_segments;
  steps.review_segments = [&](std::vector<segment_record>& segs, const review_request_target& t,
                              const article::paragraph_guards& guard_of) {
    reviewed = segs.size();
    review(segs, t, guard_of);
  };
  auto out = finished(per_paragraph_chain(u32(A + "\n" + B), true, 2, false, no_target, steps));
  EXPECT_EQ(reviewed, 1u);
  EXPECT_EQ(text::to_utf8(out.segments[0].new_text), RA + "审");
  EXPECT_EQ(text::to_utf8(out.segments[1].new_text), B);
}

// The writer's text is the source: a rule sentence of a notice stays, and
// only a rule text of our own prompts that an earlier output left in the
// article goes, without joining the paragraphs around it.
// `segments` carry each paragraph's final text, the one `result` holds; a
// paragraph never sent to the engine is its source, character for character;
// a closing step that would lose a source fact is undone.
TEST(PerParagraphChain, SegmentsCarryTheFinalTextOfResult) {
  const std::string heading = "# 第三章 max_retry_count配置";
  const std::string src = "这次活动共有12个班级参加，场面很热闹。";
  const std::string rewritten = "说白了，这次活动一共有12个班级来参加，场面十分热闹。";
  for (bool damaging : {false, true}) {
    recorder r;
    r.runs = {{heading, rewritten}};
    auto steps = r.steps();
    steps.regen_echo_paragraph = [](std::u32string_view t, const facts::fact_guard&) { return std::u32string(t); };
    steps.reduce_ai_post_process = [damaging](std::u32string_view t, const facts::fact_guard&) {
      std::u32string out(t);
      // The closing chain's own edit: the opener goes; the damaging one
      // also deletes the number.
      if (auto at = out.find(U"说白了，"); at != std::u32string::npos) out.erase(at, 4);
      if (damaging)
        if (auto at = out.find(U"12"); at != std::u32string::npos) out.erase(at, 2);
      return out;
    };
    std::vector<facts::undo> undos;
    steps.undo_sink = [&undos](const facts::undo& u) { undos.push_back(u); };
    auto out =
        finished(per_paragraph_chain(u32(heading + "\n" + src), true, 2, true, no_target, steps));
    ASSERT_EQ(out.segments.size(), 2u);
    EXPECT_EQ(text::to_utf8(out.segments[0].new_text), heading);
    const std::string second = damaging ? rewritten : "这次活动一共有12个班级来参加，场面十分热闹。";
    EXPECT_EQ(text::to_utf8(out.segments[1].new_text), second);
    EXPECT_EQ(text::to_utf8(out.result), heading + "\n\n" + second);
    if (!damaging) {
      EXPECT_TRUE(undos.empty());
      continue;
    }
    ASSERT_EQ(undos.size(), 1u);
    EXPECT_EQ(undos[0].step, "reduce_ai_post_process");
    EXPECT_EQ(text::to_utf8(undos[0].lost.text).rfind("12个", 0), 0u)
        << text::to_utf8(undos[0].lost.text);
    EXPECT_EQ(text::to_utf8(undos[0].before), rewritten);
  }
}

TEST(PerParagraphChain, OnlyPastedPromptRulesLeaveTheSource) {
  const std::string rule = "所有参会人员必须完整出席，禁止中途离场。";
  const std::string pasted =
      "本段包含这些数字：3、5。改写后这些数字必须全部原样出现，禁止改成一半/大部分/接近等模糊说法。";
  recorder r;
  r.runs = {{RA, "参会的人都得全程在场，不许中途走。", RB}};
  auto out = finished(per_paragraph_chain(u32(A + "\n" + rule + "\n" + pasted + "\n" + B), true, 2,
                                          true, no_target, r.steps()));
  ASSERT_EQ(out.segments.size(), 3u);
  EXPECT_EQ(text::to_utf8(out.segments[0].orig), A);
  EXPECT_EQ(text::to_utf8(out.segments[1].orig), rule);
  EXPECT_EQ(text::to_utf8(out.segments[2].orig), B);
  // Rule texts only: nothing to rewrite, no generation, no review.
  recorder none;
  none.runs = {{}};
  EXPECT_EQ(failure_of(per_paragraph_chain(
                           u32(pasted + "\n每句完整、句号/感叹号/问号结尾，段落完整输出。"), true,
                           2, false, no_target, none.steps(true)))
                .what,
            rewrite_failure::kind::nothing_to_rewrite);
  EXPECT_EQ(none.segment_runs, 0);
  EXPECT_EQ(none.reviews, 0);
}

// The streaming worker strips what a model copied from the prompt before its
// echo strippers run, or the number-lock span takes the first sentence with it.
TEST(PerParagraphStreamSteps, EchoedPromptLinesGoBeforeTheEchoStrip) {
  const std::string echoed =
      "每句完整、句号/感叹号/问号结尾，段落完整输出。\n"
      "⟦数字锁定⟧本段包含这些数字：120。改写后这些数字必须全部原样出现，禁止改成一半/大部分/接近等模糊说法。⟦/数字锁定⟧\n"
      "今年全市新增绿地120公顷，空气好了不少。市民都说满意。";
  const facts::fact_guard guard(u32("今年全市新增绿地120公顷。"));
  EXPECT_EQ(text::to_utf8(per_paragraph_stream_steps().strip_echoed_rules(u32(echoed), guard)),
            "今年全市新增绿地120公顷，空气好了不少。市民都说满意。");
}

}  // namespace
}  // namespace scriv::service
