// The fact-survival corpus (tests/corpus/fact_survival.txt) through each
// mode's whole chain on both rewrite routes, in process, the engine stand-in
// answering each source with the corpus's answer: a faithful answer comes
// back with every fact, paragraph, heading and verbatim run of the writer's
// that it held; a damaged one (one fact changed, dropped or swapped) never
// comes back worse than the engine wrote it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "service/fact_survival_harness.h"

namespace scriv::testing::survival {
namespace {

const std::vector<std::string> ROUTES = {"/api/rewrite", "/api/rewrite/stream"};

std::vector<item> corpus() {
  std::string error;
  std::vector<item> items = load_corpus(SCRIV_FACT_SURVIVAL_CORPUS, &error);
  EXPECT_TRUE(error.empty()) << error;
  return items;
}

TEST(FactSurvivalCorpus, IsWellFormed) {
  const std::vector<item> items = corpus();
  std::size_t faithful = 0, damaged = 0;
  std::set<std::string> kinds;
  for (const item& it : items) {
    (it.damaged ? damaged : faithful) += 1;
    if (it.damaged) {
      EXPECT_NE(it.answer, it.source) << it.id;
      EXPECT_TRUE(it.damage == "changed" || it.damage == "dropped" || it.damage == "swapped") << it.id;
    }
    EXPECT_FALSE(it.tags.empty()) << it.id << " names no kind";
    for (const std::string& t : it.tags) kinds.insert(t);
  }
  EXPECT_GE(faithful, 400u);
  EXPECT_GE(damaged, 150u);
  EXPECT_GE(kinds.size(), 30u);
}

// The corpus as the fact reader reads it: each faithful answer holds every
// source fact, and each damaged answer lacks one or holds one the source
// does not. Disabled until the reader reads the forms the corpus writes (a
// noun before its number in one text and after it in the other, 五成,
// 三遍, grade words, 零下5度; `bench_fact_survival --reader` lists them).
TEST(FactSurvivalCorpus, DISABLED_TheFactReaderReadsEachAnswerAsWritten) {
  for (const item& it : corpus()) {
    if (it.damaged) {
      EXPECT_FALSE(answer_losses(it).empty() && answer_foreign(it).empty())
          << it.id << " (" << it.damage_what << ") reads as whole:\n" << it.answer;
      continue;
    }
    for (const std::string& loss : answer_losses(it))
      ADD_FAILURE() << it.id << ": the fact reader reads the faithful answer as losing " << loss;
  }
}

// One line per mode and route for the log, whatever the outcome.
void summary(const std::vector<outcome>& outcomes, const char* mode) {
  for (const std::string& route : ROUTES) {
    std::size_t faithful = 0, kept = 0, damaged = 0, worse = 0;
    for (const outcome& o : outcomes) {
      if (o.route != route) continue;
      if (o.damaged) {
        ++damaged;
        worse += o.what == verdict::worse || o.what == verdict::failed ? 1 : 0;
      } else {
        ++faithful;
        kept += o.what == verdict::kept ? 1 : 0;
      }
    }
    std::printf("%s %s: faithful kept %zu of %zu, damaged made worse %zu of %zu\n", mode, route.c_str(), kept,
                faithful, worse, damaged);
  }
}

std::string why(const outcome& o) {
  std::string out;
  for (const std::string& p : o.problems) out += "\n  " + p;
  return out + "\n  -> " + o.result;
}

// Both modes over `items`, and each outcome with its mode.
std::vector<std::pair<const char*, outcome>> run_corpus(const std::vector<item>& items) {
  const mode_outcomes run = run_both_modes(items, ROUTES);
  EXPECT_TRUE(run.error.empty()) << run.error;
  EXPECT_EQ(run.whole.size(), items.size() * ROUTES.size());
  EXPECT_EQ(run.per_paragraph.size(), items.size() * ROUTES.size());
  summary(run.whole, "whole-article");
  summary(run.per_paragraph, "per-paragraph");
  std::vector<std::pair<const char*, outcome>> out;
  for (const outcome& o : run.whole) out.emplace_back("whole-article", o);
  for (const outcome& o : run.per_paragraph) out.emplace_back("per-paragraph", o);
  return out;
}

std::vector<item> only(bool damaged) {
  std::vector<item> items = corpus();
  items.erase(std::remove_if(items.begin(), items.end(), [&](const item& it) { return it.damaged != damaged; }),
              items.end());
  return items;
}

TEST(FactSurvivalCorpus, EveryModeAndRouteKeepsEachFaithfulPairWhole) {
  const std::vector<item> items = only(false);
  ASSERT_FALSE(items.empty());
  for (const auto& [mode, o] : run_corpus(items)) {
    EXPECT_EQ(o.what, verdict::kept) << mode << " " << o.route << " " << o.id << " not kept whole:" << why(o);
    EXPECT_EQ(o.unmatched_prompts, 0) << mode << " " << o.route << " " << o.id
                                      << ": the engine was asked for text the corpus has no answer for";
    // What reaches the writer reads as a person's text.
    const auto it = std::find_if(items.begin(), items.end(), [&](const item& i) { return i.id == o.id; });
    if (it == items.end()) continue;
    for (const std::string& bad : it->must_not)
      EXPECT_EQ(o.result.find(bad), std::string::npos)
          << mode << " " << o.route << " " << o.id << " writes 「" << bad << "」: " << o.result;
  }
}

// One mode over the damaged answers: none comes back worse than written.
void expect_never_worse(bool whole_article) {
  const char* mode = whole_article ? "whole-article" : "per-paragraph";
  const std::vector<item> items = only(true);
  ASSERT_FALSE(items.empty());
  std::string error;
  const std::vector<outcome> outcomes = run_mode(whole_article, items, ROUTES, &error);
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_EQ(outcomes.size(), items.size() * ROUTES.size());
  summary(outcomes, mode);
  for (const outcome& o : outcomes) {
    EXPECT_NE(o.what, verdict::worse) << mode << " " << o.route << " " << o.id << " made worse:" << why(o);
    EXPECT_NE(o.what, verdict::failed) << mode << " " << o.route << " " << o.id << " failed:" << why(o);
  }
}

TEST(FactSurvivalCorpus, PerParagraphModeNeverMakesADamagedAnswerWorse) { expect_never_worse(false); }

TEST(FactSurvivalCorpus, WholeArticleModeNeverMakesADamagedAnswerWorse) { expect_never_worse(true); }

}  // namespace
}  // namespace scriv::testing::survival
