// The text-quality rows (tests/corpus/text_quality.txt) through each mode's
// whole chain on both routes: what a route gives back for a correct answer
// holds none of the garbled forms the row names (一六国, 表3到2, 近98人,
// 一千六百零八, 3小时十五分钟), forms in which every value survives and so
// no fact measure sees.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "service/fact_survival_harness.h"

namespace scriv::testing::survival {
namespace {

const std::vector<std::string> ROUTES = {"/api/rewrite", "/api/rewrite/stream"};
constexpr std::string_view MUST_NOT = "@@ must not ";

// The rows as corpus items, with the forms each pair's result must not hold.
struct rows {
  std::vector<item> items;
  std::map<std::string, std::vector<std::string>> must_not;
};

rows load_rows() {
  std::ifstream in(SCRIV_TEXT_QUALITY_ROWS);
  EXPECT_TRUE(in) << SCRIV_TEXT_QUALITY_ROWS;
  rows out;
  std::ostringstream corpus;
  std::string line, pair;
  while (std::getline(in, line)) {
    if (line.rfind("@@ pair ", 0) == 0) {
      std::istringstream words(line.substr(8));
      words >> pair;
    }
    if (line.rfind(MUST_NOT, 0) == 0) {
      out.must_not[pair].push_back(line.substr(MUST_NOT.size()));
      continue;
    }
    corpus << line << '\n';
  }
  // The loader reads a file: the rows without their "must not" lines.
  std::string path = ::testing::TempDir() + "text_quality_" + std::to_string(::getpid()) + ".txt";
  std::ofstream(path) << corpus.str();
  std::string error;
  out.items = load_corpus(path, &error);
  std::remove(path.c_str());
  EXPECT_TRUE(error.empty()) << error;
  return out;
}

TEST(TextQuality, EveryRowNamesWhatItMustNotHold) {
  const rows r = load_rows();
  ASSERT_FALSE(r.items.empty());
  for (const item& it : r.items) EXPECT_FALSE(r.must_not.count(it.id) == 0) << it.id;
}

TEST(TextQuality, NoRouteWritesAGarbledForm) {
  const rows r = load_rows();
  const mode_outcomes both = run_both_modes(r.items, ROUTES);
  ASSERT_TRUE(both.error.empty()) << both.error;
  for (const auto* mode : {&both.whole, &both.per_paragraph}) {
    ASSERT_EQ(mode->size(), r.items.size() * ROUTES.size());
    for (const outcome& o : *mode) {
      EXPECT_NE(o.what, verdict::failed) << o.route << " " << o.id;
      for (const std::string& bad : r.must_not.at(o.id))
        EXPECT_EQ(o.result.find(bad), std::string::npos)
            << (mode == &both.whole ? "whole-article " : "per-paragraph ") << o.route << " " << o.id
            << " holds 「" << bad << "」:\n" << o.result;
    }
  }
}

}  // namespace
}  // namespace scriv::testing::survival
