// The fidelity locks one by one: golden files of (source, rewrite) -> locked
// text per family, and tables for the helpers the locks pair with.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fidelity/lock_internal.h"
#include "fidelity/names.h"
#include "fidelity/numbers.h"
#include "fidelity/quantities.h"
#include "fidelity/units.h"
#include "support/test_support.h"
#include "text/utf8.h"

namespace scriv::fidelity {
namespace {

using text::from_utf8;
using text::to_utf8;
using lock_fn = std::function<std::u32string(std::u32string_view, std::u32string_view)>;

const std::map<std::string, lock_fn>& locks() {
  static const std::map<std::string, lock_fn> table = {
      {"restore_numbers", restore_numbers}, {"lock_numbers", lock_numbers},
      {"_lock_numbers_seg", _lock_numbers_seg}, {"lock_adhesion", lock_adhesion},
      {"lock_units", lock_units},           {"_lock_units_seg", _lock_units_seg},
      {"lock_hist_unit", lock_hist_unit},   {"lock_vague", lock_vague},
      {"lock_yuan", lock_yuan},             {"lock_currency", lock_currency},
      {"lock_percent", lock_percent},       {"lock_tail", lock_tail},
      {"lock_magnitude", lock_magnitude},   {"lock_quantifier", lock_quantifier},
  };
  return table;
}

// Each line: lock, source, rewrite, expected, note (tab-separated); lines
// starting with # are comments.
void run_golden(const std::string& file) {
  std::istringstream in(testing::read_file(testing::test_data_dir() / "fidelity/data" / file));
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      f.push_back(line.substr(start, tab - start));
    f.push_back(line.substr(start));
    ASSERT_GE(f.size(), 4u) << file << ": " << line;
    std::u32string got;
    if (f[0] == "restore_names") {
      // A sixth field holds the article's global terms, separated by |.
      std::vector<std::u32string> terms;
      std::istringstream list(f.size() > 5 ? f[5] : "");
      for (std::string t; std::getline(list, t, '|');) terms.push_back(from_utf8(t));
      got = restore_names(from_utf8(f[1]), from_utf8(f[2]), f.size() > 5 ? &terms : nullptr);
    } else {
      auto it = locks().find(f[0]);
      ASSERT_NE(it, locks().end()) << "unknown lock " << f[0];
      got = it->second(from_utf8(f[1]), from_utf8(f[2]));
    }
    EXPECT_EQ(to_utf8(got), f[3])
        << file << ": " << f[0] << " source " << f[1] << " rewrite " << f[2]
        << (f.size() > 4 ? " (" + f[4] + ")" : "");
    ++rows;
  }
  EXPECT_GT(rows, 0) << file << " holds no cases";
}

TEST(LockGolden, Names) { run_golden("names.tsv"); }
TEST(LockGolden, Numbers) { run_golden("numbers.tsv"); }
TEST(LockGolden, Units) { run_golden("units.tsv"); }
TEST(LockGolden, Quantities) { run_golden("quantities.tsv"); }

std::vector<std::string> utf8_list(const std::vector<std::u32string>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(to_utf8(s));
  return out;
}

TEST(SplitSents, KeepsMarksAndEmptyPieces) {
  using v = std::vector<std::string>;
  EXPECT_EQ(utf8_list(_split_sents(U"甲。乙！")), (v{"甲。", "乙！", ""}));
  EXPECT_EQ(utf8_list(_split_sents(U"甲")), (v{"甲"}));
  EXPECT_EQ(utf8_list(_split_sents(U"a?b")), (v{"a?", "b"}));
  EXPECT_EQ(utf8_list(_split_sents(U"甲，乙")), (v{"甲，乙"}));
  EXPECT_EQ(utf8_list(_split_sents(U"")), (v{""}));
}

// Long paragraphs of sentences made of the same few characters, answered
// in another order: a sentence kept word for word pairs with itself wherever
// it moved, one reworded pairs with its like near its place, and one with
// nothing like it keeps its own place.
TEST(SentencePairing, SimilarSentencesPairSoundlyInLongParagraphs) {
  const char32_t chars[] = {U'甲', U'乙', U'丙', U'丁'};
  std::vector<std::u32string> source;
  std::uint64_t state = 5;
  for (int n = 0; n < 3000; ++n) {
    std::u32string s;
    const int len = 4 + n % 5;
    for (int k = 0; k < len; ++k) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      s += chars[(state >> 33) % 4];
    }
    s += U'。';
    source.push_back(s);
  }
  std::vector<std::u32string> rewrite(source.rbegin(), source.rend());
  const std::vector<std::size_t> paired = detail::source_sentence_of(source, rewrite);
  ASSERT_EQ(paired.size(), rewrite.size());
  for (std::size_t i = 0; i < rewrite.size(); ++i) EXPECT_EQ(source[paired[i]], rewrite[i]) << i;

  // In place, one sentence reworded (a character added) and one written
  // anew: the first finds its source, the second stays at its place.
  rewrite = source;
  rewrite[1500] = U"戊" + source[1500];
  rewrite[2000] = U"完全不同的一句话。";
  const std::vector<std::size_t> near = detail::source_sentence_of(source, rewrite);
  EXPECT_EQ(source[near[1500]], source[1500]);
  EXPECT_EQ(near[2000], 2000u);
  for (std::size_t i = 0; i < rewrite.size(); ++i) {
    if (i != 1500 && i != 2000) {
      EXPECT_EQ(source[near[i]], rewrite[i]) << i;
    }
  }
}

TEST(NumMatches, Table) {
  struct row {
    const char32_t* text;
    std::vector<std::string> matches;
  };
  const row rows[] = {
      {U"共3 万人", {"3 万"}},
      {U"300 元", {"300 "}},
      {U"一个人", {}},
      {U"十个", {"十"}},
      {U"三五天", {"三五"}},
      {U"两万", {"两万"}},
      {U"三万两千两白银", {"三万两千"}},
      {U"二〇二六", {"二〇二六"}},
      {U"十二点五和零点五万", {"十二点五", "零点五万"}},
      {U"三点五十分", {"五十"}},
      {U"十分可爱的老百姓", {}},
      {U"百分之五", {}},
      {U"百年老店有十个人", {"百", "十"}},
      {U"二千五百万千瓦", {"二千五百万"}},
      {U"1,000", {"1,000"}},
      {U"1,256,000和12,34", {"1,256,000", "12", "34"}},
      {U"一点一点地教", {}},
      {U"３.５万", {"３.５万"}},
      {U"这3天千万不要出门", {"3"}},
      {U"损失千万元", {"千万"}},
      {U"万一下雨", {}},
      {U"十一期间有三万人", {"三万"}},
      {U"第十一章和十一月", {"十一", "十一"}},
      // The numeral words the reader knows are words to the locks too.
      {U"亿万富翁略知一二", {}},
      // Any unit of two characters counts, not only 小时 and 公里.
      {U"开了十分钟，种了十公顷", {"十", "十"}},
  };
  for (const auto& r : rows) {
    std::vector<std::string> got;
    for (const auto& m : _num_matches(r.text)) got.push_back(to_utf8(m.text));
    EXPECT_EQ(got, r.matches) << to_utf8(r.text);
  }
  auto m = _num_matches(U"共3 万人");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].start, 1u);
  EXPECT_EQ(m[0].end, 4u);
}

TEST(SegValue, DigitsKeepTheirFractionNumeralsReadAsValues) {
  EXPECT_EQ(_seg_value(U"1.5万"), 15000.0);
  EXPECT_EQ(_seg_value(U"300 "), 300.0);
  EXPECT_EQ(_seg_value(U"3千"), 3000.0);
  EXPECT_EQ(_seg_value(U"５万"), 50000.0);
  EXPECT_EQ(_seg_value(U"三百"), 300.0);
  EXPECT_EQ(_seg_value(U"两万"), 20000.0);
  EXPECT_EQ(_seg_value(U"五"), 5.0);
  EXPECT_EQ(_seg_value(U"万"), 0.0);
}

TEST(UnitHelpers, UnitAfterAndSplitUnit) {
  EXPECT_EQ(to_utf8(_unit_after(U"400两银子", 3)), "两银子");
  EXPECT_EQ(to_utf8(_unit_after(U"3人民币", 1)), "人民币");
  EXPECT_EQ(to_utf8(_unit_after(U"400", 3)), "");
  EXPECT_EQ(to_utf8(_unit_after(U"400 元", 3)), "");
  auto [core, unit] = _split_unit(U"四百两");
  EXPECT_EQ(to_utf8(core), "四百");
  EXPECT_EQ(to_utf8(unit), "两");
  EXPECT_EQ(to_utf8(_split_unit(U"两万").first), "两万");
  EXPECT_EQ(to_utf8(_split_unit(U"两").second), "");
}

TEST(HistUnitNoun, ReadingStopsWhereTheNounCannotGoOn) {
  struct row {
    const char32_t* text;
    const char* unit;
    const char* noun;
  };
  const row rows[] = {
      {U"180两白银和黄金", "两", "白银"},  {U"180两的白银。", "两", "的白银"},
      {U"180两白银万两", "两", "白银"},    {U"180两斤大米", "两", "斤大米"},
      {U"180两 白银", "两", ""},           {U"180两白银被抢了", "两", "白银被抢"},
      {U"180斤白银", "", ""},
  };
  for (const auto& r : rows) {
    auto [unit, noun] = _hist_unit_noun(r.text, 3);
    EXPECT_EQ(to_utf8(unit), r.unit) << to_utf8(r.text);
    EXPECT_EQ(to_utf8(noun), r.noun) << to_utf8(r.text);
  }
}

TEST(Backfill, WritesOverTheNumeralSpanBeforeTheAnchor) {
  EXPECT_EQ(to_utf8(_backfill(U"约3万，后来5万", U"三四万", U"万")), "约3万，后来三四万");
  EXPECT_EQ(to_utf8(_backfill(U"约3万，后来5万", U"三四万", U"万", 2)), "约三四万，后来5万");
  EXPECT_EQ(to_utf8(_backfill(U"涨了4至6倍", U"四到六倍", U"倍")), "涨了四到六倍");
  EXPECT_EQ(to_utf8(_backfill(U"五个人", U"三五", U"五")), "五个人");
  EXPECT_EQ(to_utf8(_backfill(U"没有", U"三五", U"五")), "没有");
}

TEST(TailAndQuantAfter, OneCharacterAtThePosition) {
  EXPECT_EQ(to_utf8(_tail_after(U"30多", 2)), "多");
  EXPECT_EQ(to_utf8(_tail_after(U"30多", 3)), "");
  EXPECT_EQ(to_utf8(_tail_after(U"30人", 2)), "");
  EXPECT_EQ(to_utf8(_quant_after(U"3辆", 1)), "辆");
  EXPECT_EQ(to_utf8(_quant_after(U"3人", 1)), "");
}

TEST(Adhesion, OneParagraphOfMillionsOfDigitsIsLeftAsItStands) {
  // The range pattern gave up on a run this long and the writer got its
  // error; a run with no range word has no glued range to part.
  const std::u32string run(3'400'000, U'7');
  std::u32string got;
  EXPECT_NO_THROW(got = lock_adhesion(run, run));
  EXPECT_TRUE(got == run);
  const std::u32string source = run + U"到9", glued = run + U"9";
  EXPECT_NO_THROW(got = lock_adhesion(source, glued));
  EXPECT_TRUE(got == source);
}

}  // namespace
}  // namespace scriv::fidelity
