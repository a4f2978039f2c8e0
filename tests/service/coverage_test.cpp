// The coverage test (checks::find_coverage_gap), calibrated on the
// fact-survival corpus: no faithful answer leaves out a sentence of its
// source, and every answer made from one by leaving out a sentence, its
// second half, or all but its first sentence is caught.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "article/whole_article.h"
#include "checks/measures.h"
#include "paragraph/paragraph.h"
#include "service/fact_survival_harness.h"
#include "service/faithful_pairs.h"
#include "text/chars.h"
#include "text/utf8.h"

namespace scriv::testing::survival {
namespace {

using text::from_utf8;
using text::to_utf8;

std::string gap_text(const checks::coverage_gap& gap) {
  std::string out;
  for (const auto& s : gap.sentences) out += "「" + to_utf8(s) + "」";
  return out;
}

std::size_t distinct_han(const std::u32string& s) {
  std::unordered_set<char32_t> seen;
  for (char32_t c : s)
    if (text::is_cjk(c)) seen.insert(c);
  return seen.size();
}

// The source and answer paragraphs of each faithful pair that keeps its
// paragraph count.
template <class F>
void each_paragraph(const std::vector<item>& pairs, F f) {
  for (const item& it : pairs) {
    const auto sources = paragraph::split_paragraphs(from_utf8(it.source));
    const auto answers = paragraph::split_paragraphs(from_utf8(it.answer));
    if (sources.size() != answers.size()) continue;
    for (std::size_t i = 0; i < sources.size(); ++i) f(it, sources[i], answers[i]);
  }
}

TEST(Coverage, NoFaithfulAnswerLeavesOutASentence) {
  const auto pairs = faithful_pairs();
  ASSERT_GE(pairs.size(), 400u);
  std::size_t paragraphs = 0;
  each_paragraph(pairs, [&](const item& it, const std::u32string& source, const std::u32string& answer) {
    ++paragraphs;
    const auto gap = checks::find_coverage_gap(source, answer);
    EXPECT_TRUE(gap.empty()) << it.id << ": " << gap_text(gap) << "\n  source: " << to_utf8(source)
                             << "\n  answer: " << to_utf8(answer);
  });
  std::printf("faithful paragraphs judged: %zu\n", paragraphs);
}

// Whether `left` has lost a number of the source, by value.
bool takes_a_fact(const std::u32string& source, const std::u32string& left) {
  std::set<std::u32string> kept;
  for (const facts::fact& f : facts::read_facts(left).facts)
    if (f.what == facts::fact::kind::number) kept.insert(std::u32string(checks::number_value_of(f.key)));
  for (const facts::fact& f : facts::read_facts(source).facts)
    if (f.what == facts::fact::kind::number && !kept.count(std::u32string(checks::number_value_of(f.key)))) return true;
  return false;
}

TEST(Coverage, EveryMadeOmissionIsCaught) {
  const auto pairs = faithful_pairs();
  std::size_t made = 0, caught = 0;
  each_paragraph(pairs, [&](const item& it, const std::u32string& source, const std::u32string& answer) {
    const auto pieces = checks::coverage_sentences(answer);
    if (pieces.size() < 2) return;
    // A source of one sentence has no sentence to leave out: an answer that
    // keeps part of it is judged by the fact checks and the rewrite test.
    if (checks::coverage_sentences(source).size() < 2) return;
    // Each omission: the pieces [from, to) left out. What is left out holds
    // at least four content characters (a bare speaker tag moved behind its
    // quotation, 老板说。, is no sentence of the source's).
    std::vector<std::pair<std::size_t, std::size_t>> cuts;
    for (std::size_t j = 0; j < pieces.size(); ++j) cuts.push_back({j, j + 1});
    cuts.push_back({(pieces.size() + 1) / 2, pieces.size()});
    cuts.push_back({1, pieces.size()});
    for (const auto& [from, to] : cuts) {
      std::u32string left, out;
      for (std::size_t j = 0; j < pieces.size(); ++j) (j >= from && j < to ? out : left) += pieces[j];
      if (distinct_han(out) < 4) continue;
      // An answer written the machine's way adds sentences of its own (综上所述…,
      // 值得一提的是…): leaving one of those out leaves out nothing of the source,
      // so there a cut counts only when it takes a source fact with it.
      if (it.id.rfind("ai-", 0) == 0 && !takes_a_fact(source, left)) continue;
      ++made;
      // A paragraph of one sentence is judged whole: no rewrite of it at all.
      const auto gap = checks::find_coverage_gap(source, left);
      if (!gap.empty() || article::is_no_rewrite(source, left)) {
        ++caught;
      } else {
        ADD_FAILURE() << it.id << " left out「" << to_utf8(out) << "」\n  source: " << to_utf8(source)
                      << "\n  candidate: " << to_utf8(left);
      }
    }
  });
  EXPECT_GE(made, 200u);
  std::printf("made omissions: %zu, caught %zu\n", made, caught);
}

TEST(Coverage, WhatIsLeftOutIsNamed) {
  struct row {
    const char* source;
    const char* candidate;
    std::vector<std::string> dropped;
    std::vector<std::string> facts;  // the facts lost with them, as written
  } rows[] = {
      // A paragraph answered with one of its sentences.
      {"张大爷今年65岁，是社区的志愿者。他每周三上午到活动中心教老人用手机。去年他一共带了12个班。",
       "张大爷已经65岁了，在社区做志愿者。", {"他每周三上午到活动中心教老人用手机。", "去年他一共带了12个班。"}, {"12个班"}},
      // Parallel sentences are told apart by their values.
      {"上半年公司赚了200万元。下半年公司的利润达到了350万元。", "下半年公司赚了350万元。", {"上半年公司赚了200万元。"}, {"200万元"}},
      // A changed value stands where a lock can mend it: no sentence is gone.
      {"上半年公司赚了200万元。下半年公司的利润达到了350万元。", "上半年赚了200万元，下半年的利润达到305万元。", {}, {}},
      // Merged sentences and a heavy paraphrase cover their source.
      {"会议定在周五。地点是三楼会议室。请大家准时参加。", "周五在三楼会议室开会，请大家准时到场。", {}, {}},
      // A paragraph of one sentence has none to leave out (a heavy paraphrase
      // that drops a count another paragraph writes is still its rewrite).
      {"三次巡检一共记录了12条问题，其中8条已经整改完毕。", "前后查出12条毛病，到现在有8条改好了。", {}, {}},
      {"好。", "", {}, {}},
      // A chatty answer's own sentence supplies no characters to the one it
      // left out.
      {"公司年会定于12月30日晚上举行，所有员工须着正装出席。家属不能参加。",
       "公司年会将在12月30日晚上举办，全体员工需要穿正装出席。期待大家度过一个愉快的夜晚！",
       {"家属不能参加。"}, {}},
      // A short sentence without facts reworded away is kept.
      {"首先是质量问题，有3批货不合格。其次是价格问题。", "先说质量，有3批货不合格。再来说价格。", {}, {}},
      // No sentence ends inside a title: the title's year is no fact of its own.
      {"各单位要认真学习《加油！2023年工作总结》的经验。各单位要认真学习《加油！2024年工作总结》的经验。",
       "各单位都要好好学习《加油！2023年工作总结》中的经验。各单位都要好好学习《加油！2024年工作总结》中的经验。",
       {}, {}},
  };
  for (const auto& r : rows) {
    const auto gap = checks::find_coverage_gap(from_utf8(r.source), from_utf8(r.candidate));
    std::vector<std::string> dropped, lost;
    for (const auto& s : gap.sentences) dropped.push_back(to_utf8(s));
    for (const auto& f : gap.facts) lost.push_back(to_utf8(f.text));
    EXPECT_EQ(dropped, r.dropped) << r.source;
    EXPECT_EQ(lost, r.facts) << r.source;
  }
  // A paragraph of one sentence is judged too: by what the audit reads.
  EXPECT_FALSE(article::omitted_from(U"为保证安全，现场谢绝携带宠物。", U"现场的安全措施非常到位，请大家放心参加。").empty());
  EXPECT_FALSE(article::omitted_from(U"今年共接待游客120万人次。", U"今年的游客非常多，景区运转良好。").empty());
  // A sentence left out while the next one's words keep some of its own.
  EXPECT_FALSE(article::omitted_from(U"仓库内严禁烟火。仓库里的货物每天清点一次。", U"仓库里的货物每天都要清点一次。").empty());
}

}  // namespace
}  // namespace scriv::testing::survival
