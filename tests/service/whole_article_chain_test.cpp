// The order of the whole-article chain's steps, their arguments and the
// gate loop's bounds, with every step replaced by a recording stand-in.
#include "service/whole_article_chain.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "text/utf8.h"

namespace scriv::service {
namespace {

using text::to_utf8;

struct recorder {
  std::vector<std::string> log;
  bool cpu = false;
  int gate_passes_at = 0;  // 1-based test that passes; 0: never
  double ratio = 0.5;
  std::optional<std::u32string> review_answer;
  std::u32string first_draft = U"D";
  bool by_paragraph = false;  // the first draft went paragraph by paragraph
  std::vector<bool> seen_held;
  int gate_tests = 0;
  review_request_target seen_target;
  std::size_t stop_after = 0;  // log entries after which the request stops; 0: never
  // What the service's status said of forced regenerations during each.
  std::vector<int> regenerating_seen;

  whole_article_chain_steps steps() {
    whole_article_chain_steps s;
    auto note = [this](std::string entry) { log.push_back(std::move(entry)); };
    s.rewrite_full_article = [this, note](std::u32string_view src, int level) {
      note("full " + to_utf8(src) + " " + std::to_string(level));
      return article::full_draft{first_draft, by_paragraph};
    };
    s.fix_paragraph_order = [this, note](std::u32string_view src, std::u32string_view c) {
      note("order " + to_utf8(src) + " " + to_utf8(c));
      return std::u32string(c) + U"o";
    };
    s.repair_missing_paragraphs = [this, note](std::u32string_view src, std::u32string_view c,
                                               int level) {
      note("repair " + to_utf8(src) + " " + to_utf8(c) + " " + std::to_string(level));
      return std::u32string(c) + U"r";
    };
    s.is_cpu_engine = [this, note] {
      note("cpu?");
      return cpu;
    };
    s.full_quality_ok = [this, note](std::u32string_view, std::u32string_view c) {
      ++gate_tests;
      note("gate " + to_utf8(c));
      return gate_passes_at == gate_tests;
    };
    s.rewrite_all_paras_force = [this, note](std::u32string_view src, int level) {
      regenerating_seen.push_back(forced_regenerations_running());
      note("force " + to_utf8(src) + " " + std::to_string(level));
      return std::u32string(U"F");
    };
    s.similarity = [this, note](std::u32string_view src, std::u32string_view c) {
      note("ratio " + to_utf8(src) + " " + to_utf8(c));
      return ratio;
    };
    s.light_postprocess = [this, note](std::u32string_view c, const facts::fact_guard& g) {
      note("light " + to_utf8(c) + " " + to_utf8(g.source()));
      return std::u32string(c) + U"l";
    };
    s.review = [this, note](std::u32string_view src, std::u32string_view c,
                            const review_request_target& t, const std::vector<bool>& held) {
      note("review " + to_utf8(src) + " " + to_utf8(c));
      seen_target = t;
      seen_held = held;
      return review_answer;
    };
    s.fix_verbatim_paragraphs = [this, note](std::u32string_view src, std::u32string_view c,
                                             int level) {
      note("verbatim " + to_utf8(src) + " " + to_utf8(c) + " " + std::to_string(level));
      return std::u32string(c) + U"v";
    };
    s.keep_sources = [this, note](std::u32string_view src, std::u32string_view c) {
      note("keep " + to_utf8(src) + " " + to_utf8(c));
      article::source_keeping k;
      k.text = std::u32string(c);
      return k;
    };
    // The fakes' texts are no rewrites to audit.
    s.keep_changed = [](std::u32string_view, std::u32string_view c) {
      article::source_keeping k;
      k.text = std::u32string(c);
      return k;
    };
    s.protect_nums = [this, note](std::u32string_view c, const facts::fact_guard& g) {
      note("nums " + to_utf8(c) + " " + to_utf8(g.source()));
      return std::u32string(c) + U"n";
    };
    s.reduce_ai_post_process = [this, note](std::u32string_view c, const facts::fact_guard&) {
      note("post " + to_utf8(c));
      return std::u32string(c) + U"p";
    };
    s.stopped = [this] { return stop_after != 0 && log.size() >= stop_after; };
    s.log = nullptr;
    return s;
  }

  // The finished article of a chain that must not fail.
  std::u32string run(bool skip_review = true) {
    rewrite_result<std::u32string> r = outcome(skip_review);
    if (r.ok()) return r.value();
    ADD_FAILURE() << "the chain failed: " << r.failure().message;
    return U"";
  }

  rewrite_result<std::u32string> outcome(bool skip_review) {
    return whole_article_chain(
        U"S", 4, skip_review,
        [this] {
          log.push_back("target");
          return review_request_target{U"key", U"https://review.example/v1"};
        },
        steps());
  }

  int count(const std::string& prefix) const {
    int n = 0;
    for (const auto& e : log) n += e.rfind(prefix, 0) == 0;
    return n;
  }
};

bool stopped(const rewrite_result<std::u32string>& r) {
  return !r.ok() && r.failure().what == rewrite_failure::kind::stopped;
}

// The engine-free steps of the chain run under the article's guard: a step
// whose edit would lose a source fact is undone and logged.
TEST(WholeArticleChain, EngineFreeStepsRunUnderTheArticlesGuard) {
  const std::u32string source = U"全校共有1200名学生参加了运动会。";
  const std::u32string draft = U"运动会上全校一共有1200名学生参加。";
  auto drop = [](std::u32string_view t) {
    std::u32string out(t);
    if (auto at = out.find(U"1200"); at != std::u32string::npos) out.erase(at, 4);
    return out;
  };
  for (const std::string step : {"_light_postprocess", "_protect_nums", "reduce_ai_post_process"}) {
    recorder r;
    r.ratio = 0.9;  // the light rewrite runs
    whole_article_chain_steps s = r.steps();
    s.rewrite_full_article = [&](std::u32string_view, int) { return article::full_draft{draft}; };
    s.fix_paragraph_order = [](std::u32string_view, std::u32string_view c) { return std::u32string(c); };
    s.repair_missing_paragraphs = [](std::u32string_view, std::u32string_view c, int) {
      return std::u32string(c);
    };
    s.full_quality_ok = [](std::u32string_view, std::u32string_view) { return true; };
    s.fix_verbatim_paragraphs = [](std::u32string_view, std::u32string_view c, int) {
      return std::u32string(c);
    };
    auto same = [](std::u32string_view c, const facts::fact_guard&) { return std::u32string(c); };
    s.light_postprocess = same;
    s.reduce_ai_post_process = same;
    s.protect_nums = [](std::u32string_view c, const facts::fact_guard&) {
      return std::u32string(c);
    };
    auto damaging = [&](std::u32string_view c, const facts::fact_guard&) { return drop(c); };
    if (step == "_light_postprocess") s.light_postprocess = damaging;
    if (step == "reduce_ai_post_process") s.reduce_ai_post_process = damaging;
    if (step == "_protect_nums")
      s.protect_nums = [&](std::u32string_view c, const facts::fact_guard&) {
        return drop(c);
      };
    std::vector<facts::undo> undos;
    s.undo_sink = [&undos](const facts::undo& u) { undos.push_back(u); };
    rewrite_result<std::u32string> out = whole_article_chain(source, 3, true, nullptr, s);
    ASSERT_TRUE(out.ok()) << step;
    EXPECT_EQ(to_utf8(out.value()), to_utf8(draft)) << step;
    ASSERT_EQ(undos.size(), 1u) << step;
    EXPECT_EQ(undos[0].step, step);
    EXPECT_EQ(to_utf8(undos[0].lost.text).rfind("1200名", 0), 0u)
        << step << to_utf8(undos[0].lost.text);
    EXPECT_EQ(to_utf8(undos[0].before), to_utf8(draft)) << step;
  }
}

TEST(WholeArticleChain, AStoppedRequestRunsNoFurtherEngineOrReviewStep) {
  // A cancelled or abandoned request used to run its chain to the end.
  struct row {
    std::size_t stop_after;
    std::vector<std::string> ran;
  };
  const std::vector<row> rows = {
      // The engine-free order fix finishes the step; the repair never starts.
      {1, {"full S 4", "order S D"}},
      // A failed gate test leads to no forced regeneration.
      {4, {"full S 4", "order S D", "repair S Do 4", "cpu?", "gate Dor"}},
  };
  for (const auto& c : rows) {
    recorder r;
    r.stop_after = c.stop_after;
    EXPECT_TRUE(stopped(r.outcome(false))) << c.stop_after;
    EXPECT_EQ(r.log, c.ran) << c.stop_after;
  }
  // Stopped just before the review: no review request goes out.
  recorder r;
  r.gate_passes_at = 1;
  r.stop_after = 6;
  EXPECT_TRUE(stopped(r.outcome(false)));
  EXPECT_EQ(r.count("review"), 0);
  EXPECT_EQ(r.count("target"), 0);
}

// Wherever the request stops, on either engine and with the gate passing
// late or never: no engine or review call after it, only the rest of the
// step under way (the order fix after a draft, the review once its target
// was read, the closing chain's second step) or the gate's engine-free test.
TEST(WholeArticleChain, NoEngineOrReviewCallFollowsAStopAnywhere) {
  const std::pair<std::string, std::string> may_follow[] = {
      {"order ", ""}, {"cpu?", ""}, {"gate ", ""}, {"review ", "target"}, {"post ", "nums "}};
  for (bool cpu : {false, true})
    for (int passes_at : {0, 2})
      for (std::size_t k = 1;; ++k) {
        recorder r;
        r.cpu = cpu;
        r.gate_passes_at = passes_at;
        r.stop_after = k;
        const rewrite_result<std::u32string> out = r.outcome(false);
        for (std::size_t i = k; i < r.log.size(); ++i) {
          bool allowed = false;
          for (const auto& [entry, after] : may_follow)
            allowed =
                allowed || (r.log[i].rfind(entry, 0) == 0 && r.log[i - 1].rfind(after, 0) == 0);
          EXPECT_TRUE(allowed) << "stopped after " << k << " entries, then: " << r.log[i];
        }
        if (r.log.size() < k) break;  // the chain ended before the stop
        // Only a stop within the closing chain lets the article finish.
        EXPECT_EQ(out.ok(), r.log.back().rfind("post ", 0) == 0) << k;
        if (!out.ok()) {
          EXPECT_TRUE(stopped(out)) << k;
        }
      }
}

TEST(WholeArticleChain, GatePassingAtOnceRunsEveryStepOnceInOrder) {
  recorder r;
  r.gate_passes_at = 1;
  EXPECT_EQ(r.run(), U"Dorvnp");
  const std::vector<std::string> expected = {
      "full S 4",    "order S D",        "repair S Do 4", "cpu?",      "gate Dor",
      "ratio S Dor", "verbatim S Dor 4", "keep S Dorv",   "nums Dorv S", "post Dorvn"};
  EXPECT_EQ(r.log, expected);
}

TEST(WholeArticleChain, CpuEngineTestsOnceAndTheRegenerationGoesOnUntested) {
  recorder r;
  r.cpu = true;
  EXPECT_EQ(r.run(), U"Forvnp");
  EXPECT_EQ(r.count("gate"), 1);
  EXPECT_EQ(r.count("force"), 1);
  EXPECT_EQ(r.count("cpu?"), 1);
  const std::vector<std::string> tail(r.log.begin() + 4, r.log.begin() + 8);
  const std::vector<std::string> expected = {"gate Dor", "force S 4", "order S F", "repair S Fo 4"};
  EXPECT_EQ(tail, expected);
  // The page is told while the regeneration runs, and only then.
  EXPECT_EQ(r.regenerating_seen, std::vector<int>{1});
  EXPECT_EQ(forced_regenerations_running(), 0);
}

TEST(WholeArticleChain, GpuEngineTestsAtMostThreeTimes) {
  recorder never;
  never.run();
  EXPECT_EQ(never.count("gate"), 3);
  EXPECT_EQ(never.count("force"), 3);
  EXPECT_EQ(never.log.back(), "post Forvn");

  recorder second;
  second.gate_passes_at = 2;
  second.run();
  EXPECT_EQ(second.count("gate"), 2);
  EXPECT_EQ(second.count("force"), 1);
}

TEST(WholeArticleChain, LightRewriteOnlyAboveTheBound) {
  recorder at_bound;
  at_bound.gate_passes_at = 1;
  at_bound.ratio = 0.65;
  at_bound.run();
  EXPECT_EQ(at_bound.count("light"), 0);

  recorder above;
  above.gate_passes_at = 1;
  above.ratio = 0.6501;
  EXPECT_EQ(above.run(), U"Dorlvnp");
  EXPECT_EQ(above.count("light Dor S"), 1);  // candidate first
}

TEST(WholeArticleChain, ReviewStep) {
  recorder skipped;
  skipped.gate_passes_at = 1;
  skipped.review_answer = U"R";
  skipped.run(true);
  EXPECT_EQ(skipped.count("review"), 0);
  EXPECT_EQ(skipped.count("target"), 0);

  recorder replaced;
  replaced.gate_passes_at = 1;
  replaced.review_answer = U"R";
  EXPECT_EQ(replaced.run(false), U"Rnp");
  // It reads the text the writer gets: after the verbatim repair and the
  // keeping of sources, before the closing steps.
  EXPECT_EQ(replaced.count("review S Dorv"), 1);
  EXPECT_EQ(replaced.log[replaced.log.size() - 3], "review S Dorv");
  EXPECT_EQ(replaced.seen_target.key, U"key");
  EXPECT_EQ(replaced.seen_target.url, U"https://review.example/v1");

  for (std::optional<std::u32string> answer :
       {std::optional<std::u32string>{}, std::optional<std::u32string>{U""}}) {
    recorder kept;
    kept.gate_passes_at = 1;
    kept.review_answer = answer;
    EXPECT_EQ(kept.run(false), U"Dorvnp");
  }
}

// An article over the engine's context was drafted paragraph by paragraph:
// each answer stands in its paragraph's place, so no order or missing-
// paragraph repair, no whole-article gate and no forced regeneration.
TEST(WholeArticleChain, ADraftMadeParagraphByParagraphIsNeverGated) {
  for (bool cpu : {false, true}) {
    recorder r;
    r.cpu = cpu;
    r.by_paragraph = true;
    EXPECT_EQ(r.run(), U"Dvnp");
    EXPECT_EQ(r.count("order"), 0);
    EXPECT_EQ(r.count("gate"), 0);
    EXPECT_EQ(r.count("force"), 0);
  }
}

// The kept paragraphs go to no review, and the closing steps, which work on
// the whole text, leave them as the writer wrote them.
TEST(WholeArticleChain, KeptParagraphsAreHeldFromTheReviewAndStayByteForByte) {
  const std::u32string source = U"第一段原文，写得很平常。\n\n第二段原文。句号在这里。还有一句。";
  recorder r;
  r.gate_passes_at = 1;
  whole_article_chain_steps s = r.steps();
  s.fix_paragraph_order = [](std::u32string_view, std::u32string_view c) { return std::u32string(c); };
  s.repair_missing_paragraphs = [](std::u32string_view, std::u32string_view c, int) { return std::u32string(c); };
  s.fix_verbatim_paragraphs = [](std::u32string_view, std::u32string_view c, int) { return std::u32string(c); };
  s.rewrite_full_article = [](std::u32string_view, int) {
    return article::full_draft{U"改写后的第一段。\n\n坏"};
  };
  s.keep_sources = [](std::u32string_view, std::u32string_view) {
    article::source_keeping k;
    k.text = U"改写后的第一段。\n\n第二段原文。句号在这里。还有一句。";
    k.kept = {1};
    k.judged = 2;
    k.gaps.resize(1);
    return k;
  };
  s.protect_nums = [](std::u32string_view c, const facts::fact_guard&) { return std::u32string(c); };
  // A closing step that runs sentences into one, as the post-processing can.
  s.reduce_ai_post_process = [](std::u32string_view c, const facts::fact_guard&) {
    std::u32string out(c);
    for (auto at = out.find(U"。句"); at != std::u32string::npos; at = out.find(U"。句")) out[at] = U'，';
    return out;
  };
  const rewrite_result<std::u32string> out =
      whole_article_chain(source, 2, false, [] { return review_request_target{}; }, s);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(to_utf8(out.value()), "改写后的第一段。\n\n第二段原文。句号在这里。还有一句。");
  EXPECT_EQ(r.seen_held, (std::vector<bool>{false, true}));
}

TEST(WholeArticleChain, AFailureReadingTheReviewTargetEndsTheChain) {
  recorder r;
  r.gate_passes_at = 1;
  EXPECT_THROW(
      whole_article_chain(
          U"S", 2, false,
          []() -> review_request_target { throw std::runtime_error("claude_key 不是文本"); }, r.steps()),
      std::runtime_error);
  EXPECT_EQ(r.count("nums"), 0);
}

}  // namespace
}  // namespace scriv::service
