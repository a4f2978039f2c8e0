// A unit or measure word the engine dropped after a number comes back, in
// both modes: as a step of the lock chain and in the whole-article
// write-back; a rewrite that carries the unit another way keeps its words.
#include "fidelity/dropped_units.h"

#include <gtest/gtest.h>

#include "fidelity/cleaning.h"
#include "fidelity/numbers.h"
#include "fidelity/protect_nums.h"
#include "text/utf8.h"

namespace scriv::fidelity {
namespace {

using text::to_utf8;

struct row {
  const char* name;
  const char32_t* source;
  const char32_t* rewrite;
  const char32_t* expected;
};

const row ROWS[] = {
    {"dropped at the end", U"这片林地有120公顷", U"这片林地有120", U"这片林地有120公顷"},
    {"dropped before a full stop", U"这片林地有120公顷。", U"林地面积为120。",
     U"林地面积为120公顷。"},
    {"dropped before a comma", U"这片林地有120公顷，很大。", U"林地有120，很大。",
     U"林地有120公顷，很大。"},
    {"dropped before a function word", U"共有120公顷的林地。", U"林地共有120的规模。",
     U"林地共有120公顷的规模。"},
    {"a Chinese numeral", U"这片林地有120公顷。", U"这片林地有一百二十。",
     U"这片林地有一百二十公顷。"},
    {"a number with 万", U"投资3.5万元。", U"投资了3.5万。", U"投资了3.5万元。"},
    {"an approximate tail", U"有120多公顷。", U"有120多。", U"有120多公顷。"},
    {"the second bound of a range", U"价格为100到200元。", U"价格在100到200。",
     U"价格在100到200元。"},
    {"a measure word", U"共有35座公园。", U"公园共有35。", U"公园共有35座。"},
    // Every unit and measure word of the vocabulary.
    {"a unit the reader knows", U"全书共12章。", U"全书共12。", U"全书共12章。"},
    {"a measure word the reader knows", U"院里种了30棵树。", U"院里的树有30。",
     U"院里的树有30棵。"},
    // The rewrite carries the unit, another unit or a measure word: nothing changes.
    {"unit kept", U"这片林地有120公顷。", U"林地面积达120公顷。", U"林地面积达120公顷。"},
    {"another unit", U"价格100元。", U"价格100块。", U"价格100块。"},
    {"a measure word before the noun", U"共有5人参加。", U"参加的共5位。", U"参加的共5位。"},
    {"a character that could be a unit", U"面积120公顷。", U"面积120顷。", U"面积120顷。"},
    {"percent in words", U"增长了5%。", U"增长了百分之五。", U"增长了百分之五。"},
    {"percent in words, two characters", U"增长了15%。", U"增长了百分之十五。",
     U"增长了百分之十五。"},
    {"a Latin word after the number", U"搭载RTX 4060显卡。", U"搭载RTX 4060。", U"搭载RTX 4060。"},
    // Evidence that does not line up: nothing changes.
    {"the source writes the value bare too", U"有120公顷，编号120。", U"有120，编号120。",
     U"有120，编号120。"},
    {"the source writes the value with two units", U"花了120元，走了120公里。",
     U"花了120，走了120。", U"花了120，走了120。"},
    {"the rewrite holds it with its unit already", U"面积120公顷。", U"面积120公顷，也就是120。",
     U"面积120公顷，也就是120。"},
    {"a numeral word", U"有1个目标。", U"目标只有一个，要统一。", U"目标只有一个，要统一。"},
    {"no number in the source", U"林地很大。", U"林地有120。", U"林地有120。"},
    {"empty rewrite", U"有120公顷", U"", U""},
};

// 〇 is a numeral in every reader of numeral runs: 二〇二四 is one number,
// 2024, never 二 and 二四.
TEST(NumeralRuns, TheCircleZeroIsADigitInEveryReader) {
  const auto matches = _num_matches(U"成立于二〇二四年");
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(to_utf8(matches[0].text), "二〇二四");
  EXPECT_EQ(_seg_value(U"二〇二四"), 2024.0);
  EXPECT_EQ(to_utf8(restore_dropped_units(U"成立于2024年。", U"成立于二〇二四。")),
            "成立于二〇二四年。");
  // The 4 of 二四 is no reading of the rewrite: the lost 4 comes back.
  EXPECT_EQ(to_utf8(_protect_nums(U"他于二〇二四年来了不少次。",
                                  facts::fact_guard(U"他于2024年来了4次。"))),
            "他于二〇二四年来了4次。");
  EXPECT_EQ(to_utf8(restore_numbers(U"他于2024年来了4次。", U"他于二〇二四年来了四次。")),
            "他于二〇二四年来了四次。");
}

TEST(RestoreDroppedUnits, Table) {
  for (const auto& r : ROWS)
    EXPECT_EQ(to_utf8(restore_dropped_units(r.source, r.rewrite)), to_utf8(r.expected)) << r.name;
}

// Both modes: the whole-article write-back and the per-paragraph cleaning
// with its lock chain put the unit back, and leave a rewrite with the unit
// alone.
TEST(RestoreDroppedUnits, BothModes) {
  const facts::fact_guard dropped(U"这片林地有120公顷");
  EXPECT_EQ(to_utf8(_protect_nums(U"这片林地有120", dropped)), "这片林地有120公顷");
  EXPECT_EQ(to_utf8(clean_english(U"这片林地有120", dropped)), "这片林地有120公顷");
  const facts::fact_guard kept(U"这片林地有120公顷。");
  EXPECT_EQ(to_utf8(_protect_nums(U"这片林地共计120公顷。", kept)), "这片林地共计120公顷。");
  EXPECT_EQ(to_utf8(clean_english(U"这片林地共计120公顷。", kept)), "这片林地共计120公顷。");
}

}  // namespace
}  // namespace scriv::fidelity
