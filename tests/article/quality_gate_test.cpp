#include <gtest/gtest.h>

#include <string>

#include "article/whole_article.h"
#include "text/matcher.h"
#include "text/utf8.h"

namespace scriv::article {
namespace {

using text::to_utf8;

// Distinct characters starting at `base`, so that ratios are known exactly.
std::u32string run(char32_t base, std::size_t n) {
  std::u32string s;
  for (std::size_t k = 0; k < n; ++k) s += static_cast<char32_t>(base + k);
  return s;
}
// A draft that shares nothing with a source of distinct characters.
std::u32string stranger(std::size_t n) { return run(0x8000, n); }

TEST(FullQualityGate, Numbers) {
  struct number_case {
    const char* name;
    std::u32string orig, out;
    bool ok;
  };
  std::u32string ten_tokens = U"甲1乙2丙3丁4戊5己6庚7辛8壬9癸10";
  const number_case cases[] = {
      // Numbers are read by value in any form: 三个人 keeps 3人 (text tokens
      // counted the 3 as lost and failed this draft).
      {"a number in Chinese numerals is the same number", U"共3人，花了10.5元",
       U"三个人在路上用掉了10.5元钱", true},
      {"a number lost is lost in any form", U"共3人，花了10.5元", U"几个人在路上用掉了10.5元钱", false},
      {"2 of 10 missing with 一 present", ten_tokens, U"子1丑2寅3卯4辰5巳6午7未8一起", true},
      {"3 of 10 missing", ten_tokens, U"子1丑2寅3卯4辰5巳6午7一起", false},
      {"missing without any numeral", ten_tokens, U"子1丑2寅3卯4辰5巳6午7未8申9酉", false},
      {"full-width digits are the same number", U"编号12号楼", U"楼号是１２啊啊啊", true},
      {"every number kept", U"编号12号楼", U"楼号是12啊啊啊", true},
      // A count with another measure word, a part of the day written short:
      // the same facts, and a correct rewrite passes the first test.
      {"五通电话 is 五个电话, 晚8点 is 晚上8点", U"他上午打了五个电话，晚上8点才下班。",
       U"那天上午他一共拨出五通电话，直到晚8点方才离开公司。", true},
  };
  for (const auto& c : cases) EXPECT_EQ(_full_quality_ok(c.orig, c.out), c.ok) << c.name;
}

TEST(FullQualityGate, ParagraphLoss) {
  std::u32string three = run(0x4E00, 10) + U"\n\n" + run(0x4E10, 10) + U"\n\n" + run(0x4E20, 10);
  EXPECT_FALSE(_full_quality_ok(three, stranger(30)));
  EXPECT_TRUE(_full_quality_ok(three, stranger(15) + U"\n\n" + run(0x9000, 15)));
  std::u32string two = run(0x4E00, 10) + U"\n\n" + run(0x4E10, 10);
  EXPECT_TRUE(_full_quality_ok(two, stranger(20)));
  EXPECT_FALSE(_full_quality_ok(two, U""));
  std::u32string lines = run(0x4E00, 10) + U"\n" + run(0x4E10, 10) + U"\n" + run(0x4E20, 10);
  EXPECT_TRUE(_full_quality_ok(lines, stranger(30)));
}

TEST(FullQualityGate, LengthShare) {
  // 0.55 × 100 is slightly above 55 in double precision.
  EXPECT_FALSE(_full_quality_ok(run(0x4E00, 100), stranger(55)));
  EXPECT_TRUE(_full_quality_ok(run(0x4E00, 100), stranger(56)));
  EXPECT_TRUE(_full_quality_ok(run(0x4E00, 20), stranger(11)));
}

TEST(FullQualityGate, SimilarityBoundIsInclusive) {
  std::u32string orig = run(0x4E00, 20);
  std::u32string at_bound = run(0x4E00, 13) + stranger(7);  // 26/40
  ASSERT_EQ(text::similarity(orig, at_bound), 0.65);
  EXPECT_TRUE(_full_quality_ok(orig, at_bound));
  std::u32string above = run(0x4E00, 33) + stranger(17);  // 66/100
  EXPECT_FALSE(_full_quality_ok(run(0x4E00, 50), above));
}

TEST(FullQualityGate, EmptyDraftFails) { EXPECT_FALSE(_full_quality_ok(U"一段话", U"")); }

TEST(DetectTimeMisread, Table) {
  struct time_case {
    const char32_t* orig;
    const char32_t* out;
    bool misread;
  };
  const time_case cases[] = {
      {U"晚上8点到家", U"熬了8个小时才到家", true},
      {U"晚上8点到家", U"熬了8个小时，8点到家", false},
      {U"到十一点", U"干了11小时", true},
      {U"到十一点", U"干了11小时，到11点", false},
      {U"下午两点开会", U"开了2小时", false},  // 两 is no clock hour here
      {U"今天开会", U"开了2小时", false},
      {U"早上7点出门", U"走了8小时", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_detect_time_misread(c.orig, c.out), c.misread)
        << to_utf8(c.orig) << " / " << to_utf8(c.out);
  EXPECT_FALSE(_full_quality_ok(U"晚上8点到家了，今天很累。", U"熬了8个小时才回去，真是辛苦。"));
}

}  // namespace
}  // namespace scriv::article
