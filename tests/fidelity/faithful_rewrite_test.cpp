// Faithful rewrites stay faithful: a generator of correct paraphrases over a
// small table of source sentences (numbers with units, ranges, percents,
// currencies, grade words, names, years) rewrites each by fact-preserving
// moves: digits to Chinese numerals with 两 and short forms such as 一万五,
// 百分之 forms, clauses and sentences in another order, currency synonyms,
// 〇 years, a longer noun after a historical unit, function words added or
// dropped, two clauses merged into one, a phrase moved before its noun, two
// counts with one measure word in another order, digit groups. The
// whole-article write-back (on articles of up to three paragraphs) must give
// every such rewrite back unchanged; the per-paragraph cleaning with its lock chain (on one paragraph, with its source) may only
// write a number in the source's numeral form (两千 back as 2000). Fact-damaging moves (a
// digit changed, a unit dropped, a name garbled) must come back repaired or as the engine wrote
// them, never worse.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fidelity/cleaning.h"
#include "fidelity/protect_nums.h"
#include "postprocess/punctuation.h"
#include "text/utf8.h"

namespace scriv::fidelity {
namespace {

using text::to_utf8;

// A source sentence as a template: "{a|b|c}" is a word or a fact written as
// a (the source) or, in a faithful rewrite, as b or c; "[a|b]" is a number
// written in another numeral form (a in the source). "，" separates clauses
// that a rewrite may put in another order when `reorder` is set. `damage`
// lists (source text, damaged text) pairs an engine might produce.
struct source_row {
  const char32_t* pattern;
  bool reorder;
  std::vector<std::pair<std::u32string, std::u32string>> damage;
};

const std::vector<source_row> ROWS = {
    {U"全县共有[3万|三万]户", false, {{U"3万户", U"4万户"}}},
    {U"公司{有|共有}[2000|两千]名员工", false, {{U"2000名", U"2001名"}}},
    {U"当天来了[20万|二十万]人", false, {{U"20万人", U"20人"}}},
    {U"今年利润增长了[5%|百分之五]", false, {{U"5%", U"6%"}}},
    {U"利润率达到[12.5%|百分之十二点五]", false, {}},
    {U"价格从[100|一百]元涨到[150|一百五十]元", false, {{U"150元", U"160元"}}},
    {U"这笔投资为{100万美元|100万美金}", false, {}},
    {U"他们筹到{500万港元|500万港币}", false, {}},
    {U"他{一共|}花了{5万元|5万块钱}", false, {}},
    {U"他获得了一等奖，她获得了二等奖", true, {{U"二等奖", U"三等奖"}}},
    {U"后来他官至从一品", false, {{U"从一品", U"正一品"}}},
    {U"北京大学成立于[1898|一八九八]年", false, {{U"北京大学", U"北京大雪"}}},
    {U"张伟在[2019|二〇一九]年加入了华为公司", false, {{U"2019年", U"2018年"}}},
    {U"他家有[30|三十]亩{田|农田}", false, {{U"30亩", U"30"}}},
    {U"仓库里有5升{米|大米}", false, {}},
    {U"会议{将|}持续{两三天|两到三天}", false, {}},
    {U"现场只有{一两个人|一到两个人}", false, {}},
    {U"观众{有|共有}[15000|一万五千|1.5万]人", false, {{U"15000人", U"15000"}}},
    {U"他今年[5|五]岁", false, {{U"5岁", U"6岁"}}},
    {U"甲地有[3|三]所学校，乙地有[5|五]家医院", true, {{U"5家", U"5"}}},
    {U"这片林地有[120|一百二十]公顷", false, {{U"120公顷", U"120"}}},
    {U"共有[200|两百]多人参加", false, {}},
    {U"这座桥长[1200|一千二百]米", false, {{U"1200米", U"1300米"}}},
    // two clauses merged into one, a phrase moved before its noun, two
    // counts with one measure word
    {U"{他跑了5公里，用了30分钟|他用30分钟跑完了5公里|他花了30分钟跑完5公里}", false,
     {{U"30分钟", U"35分钟"}}},
    {U"{小王今年25岁，身高180厘米|身高180厘米的小王今年25岁}", false, {{U"25岁", U"26岁"}}},
    {U"{会议持续了2天，共有300人参加|共有300人参加了为期2天的会议}", false,
     {{U"300人", U"200人"}}},
    {U"老张有{2个儿子和3个女儿|3个女儿和2个儿子}", false, {{U"3个女儿", U"4个女儿"}}},
    {U"事故造成{4辆货车和2辆小轿车|2辆小轿车和4辆货车}受损", false, {{U"4辆货车", U"5辆货车"}}},
    {U"全厂有[1,200|一千二百|1200]名工人", false, {{U"1,200名", U"1,300名"}}},
};

// One rendering of a row: its source sentence, a faithful rewrite, and the
// forms of that rewrite with any of its numbers written back as the source
// writes them (the same facts: a lock may write the source's numeral form).
struct rendering {
  std::u32string source, rewrite;
  std::vector<std::u32string> forms;
};

rendering render(const source_row& row, std::mt19937& rng) {
  // Per clause, its pieces: (rewrite text, source text, a numeral slot?).
  struct piece {
    std::u32string chosen, source;
    bool numeral;
  };
  std::vector<std::vector<piece>> clauses(1);
  const std::u32string p = row.pattern;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == U'，') {
      clauses.emplace_back();
    } else if (p[i] == U'{' || p[i] == U'[') {
      const std::size_t close = p.find(p[i] == U'{' ? U'}' : U']', i);
      std::vector<std::u32string> alts(1);
      for (std::size_t k = i + 1; k < close; ++k) {
        if (p[k] == U'|')
          alts.emplace_back();
        else
          alts.back() += p[k];
      }
      const std::size_t pick = std::uniform_int_distribution<std::size_t>(0, alts.size() - 1)(rng);
      clauses.back().push_back({alts[pick], alts[0], p[i] == U'['});
      i = close;
    } else {
      clauses.back().push_back({std::u32string(1, p[i]), std::u32string(1, p[i]), false});
    }
  }
  std::vector<std::size_t> order(clauses.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (row.reorder && std::bernoulli_distribution(0.5)(rng))
    std::shuffle(order.begin(), order.end(), rng);
  std::size_t slots = 0;
  for (const auto& c : clauses)
    for (const auto& pc : c) slots += pc.numeral;
  // mask bit k set: the k-th numeral slot (in rewrite order) in source form.
  auto build = [&](unsigned mask, bool source_side) {
    std::u32string out;
    unsigned k = 0;
    for (std::size_t i = 0; i < clauses.size(); ++i) {
      if (i) out += U"，";
      for (const auto& pc : clauses[source_side ? i : order[i]]) {
        const bool as_source = source_side || (pc.numeral && (mask >> k++) & 1u);
        out += as_source ? pc.source : pc.chosen;
      }
    }
    return out + U"。";
  };
  rendering r{build(0, true), build(0, false), {}};
  for (unsigned mask = 0; mask < (1u << slots); ++mask) r.forms.push_back(build(mask, false));
  return r;
}

// A generated case: a source text of one to three paragraphs, each of one to
// three sentences of the table, and a faithful rewrite with its sentences in
// another order; `damaged` is the rewrite with one fact damaged (or empty).
// `forms` and `damaged_forms` hold, per sentence of the rewrite in its
// order, the texts that keep the same facts.
struct generated {
  std::u32string source, rewrite, damaged;
  std::vector<std::vector<std::u32string>> forms, damaged_forms;
};

generated generate(std::mt19937& rng, int max_paragraphs) {
  generated g;
  const int paragraphs = std::uniform_int_distribution<int>(1, max_paragraphs)(rng);
  std::vector<std::size_t> order(ROWS.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  std::size_t next = 0;
  std::vector<std::pair<const source_row*, std::size_t>> used;  // row, sentence index
  for (int p = 0; p < paragraphs; ++p) {
    const int sentences = std::uniform_int_distribution<int>(1, 3)(rng);
    std::vector<std::pair<rendering, const source_row*>> rs;
    for (int s = 0; s < sentences; ++s, ++next)
      rs.emplace_back(render(ROWS[order[next]], rng), &ROWS[order[next]]);
    std::u32string src, out;
    for (const auto& r : rs) src += r.first.source;
    if (std::bernoulli_distribution(0.5)(rng)) std::shuffle(rs.begin(), rs.end(), rng);
    for (const auto& r : rs) {
      out += r.first.rewrite;
      used.emplace_back(r.second, g.forms.size());
      g.forms.push_back(r.first.forms);
    }
    g.source += (p ? U"\n\n" : U"") + src;
    g.rewrite += (p ? U"\n\n" : U"") + out;
  }
  g.damaged_forms = g.forms;
  // One damage, on a fact the rewrite still writes as the source does.
  std::vector<std::pair<std::pair<std::u32string, std::u32string>, std::size_t>> options;
  for (const auto& [row, sentence] : used)
    for (const auto& d : row->damage)
      if (g.forms[sentence][0].find(d.first) != std::u32string::npos)
        options.emplace_back(d, sentence);
  if (!options.empty()) {
    const auto& [d, sentence] =
        options[std::uniform_int_distribution<std::size_t>(0, options.size() - 1)(rng)];
    const std::u32string& before = g.forms[sentence][0];
    const std::size_t at = g.rewrite.find(before);
    std::u32string hurt = before;
    hurt.replace(hurt.find(d.first), d.first.size(), d.second);
    g.damaged = g.rewrite;
    g.damaged.replace(at, before.size(), hurt);
    g.damaged_forms[sentence].clear();
    for (std::u32string f : g.forms[sentence]) {
      if (f.find(d.first) == std::u32string::npos) continue;
      f.replace(f.find(d.first), d.first.size(), d.second);
      g.damaged_forms[sentence].push_back(f);
    }
  }
  return g;
}

// The sentences of a text, each with its 。, paragraph breaks dropped.
std::vector<std::u32string> sentences(const std::u32string& t) {
  std::vector<std::u32string> out(1);
  for (char32_t c : t) {
    if (c == U'\n') continue;
    out.back() += c;
    if (c == U'。') out.emplace_back();
  }
  if (out.back().empty()) out.pop_back();
  return out;
}

bool one_of(const std::u32string& s, const std::vector<std::u32string>& forms) {
  return std::find(forms.begin(), forms.end(), s) != forms.end();
}

// Whether every sentence of `out` is one of its sentence's forms in `a`,
// or (with `b`) one of the damaged forms; `all_a` tells whether none needed
// the damaged forms.
bool sentences_match(const std::u32string& out, const std::vector<std::vector<std::u32string>>& a,
                     const std::vector<std::vector<std::u32string>>* b, bool* all_a) {
  const auto ss = sentences(out);
  if (ss.size() != a.size()) return false;
  if (all_a) *all_a = true;
  for (std::size_t i = 0; i < ss.size(); ++i) {
    if (one_of(ss[i], a[i])) continue;
    if (!b || !one_of(ss[i], (*b)[i])) return false;
    if (all_a) *all_a = false;
  }
  return true;
}

// Runs `step` (rewrite, source) on generated cases: a faithful rewrite comes
// back unchanged (`exact`) or, for a step that writes the source's numeral
// form over another form of the same number, with the same facts and no
// other character changed; a damaged one comes back repaired or as it was.
template <typename Step>
void check_property(Step step, int cases, int max_paragraphs, unsigned seed, bool exact) {
  std::mt19937 rng(seed);
  int changed = 0, worse = 0, repaired = 0, damaged_cases = 0;
  std::string report;
  for (int n = 0; n < cases; ++n) {
    const generated g = generate(rng, max_paragraphs);
    const std::u32string out = step(g.rewrite, g.source);
    const bool kept = exact ? out == g.rewrite : sentences_match(out, g.forms, nullptr, nullptr);
    if (!kept && ++changed <= 8)
      report += "\nfaithful rewrite changed\n  source:  " + to_utf8(g.source) +
                "\n  rewrite: " + to_utf8(g.rewrite) + "\n  result:  " + to_utf8(out);
    if (g.damaged.empty()) continue;
    ++damaged_cases;
    const std::u32string fixed = step(g.damaged, g.source);
    bool all_repaired = false;
    const bool ok = exact ? (fixed == g.rewrite || fixed == g.damaged)
                          : sentences_match(fixed, g.forms, &g.damaged_forms, &all_repaired);
    if (exact) all_repaired = fixed == g.rewrite;
    if (!ok) {
      if (++worse <= 8)
        report += "\ndamaged rewrite made worse\n  source:  " + to_utf8(g.source) +
                  "\n  damaged: " + to_utf8(g.damaged) + "\n  result:  " + to_utf8(fixed);
    } else if (all_repaired) {
      ++repaired;
    }
  }
  EXPECT_EQ(changed, 0) << report;
  EXPECT_EQ(worse, 0) << report;
  std::printf("%d faithful rewrites, %d damaged: %d repaired, %d left as written\n", cases,
              damaged_cases, repaired, damaged_cases - repaired - worse);
}

TEST(FaithfulRewrites, WholeArticleWriteBack) {
  check_property(
      [](const std::u32string& rewrite, const std::u32string& source) {
        return _protect_nums(rewrite, facts::fact_guard(source));
      },
      600, 3, 23, true);
}

// A paragraph of per-paragraph mode: the cleaning with its lock chain, and
// the closing chain's percent step, which writes the lock chain's 五% (for a
// source's 5%) as 5%.
TEST(FaithfulRewrites, PerParagraphLockChain) {
  check_property(
      [](const std::u32string& rewrite, const std::u32string& source) {
        return postprocess::cn_percent_to_arabic(clean_english(rewrite, facts::fact_guard(source)), facts::no_guard());
      },
      600, 1, 24, false);
}

}  // namespace
}  // namespace scriv::fidelity
