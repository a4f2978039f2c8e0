// What a review may touch: the lines held back from it, and a whole text's
// answer put back paragraph by paragraph.
#include "review/review_scope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/utf8.h"

namespace scriv::review {
namespace {

std::u32string u(const std::string& s) { return text::from_utf8(s); }

TEST(HeldFromReview, HeadingsSummariesAndLinesKeptAsWritten) {
  struct row {
    const char* source;
    const char* text;
    bool held;
  };
  const row rows[] = {
      {"## 一、重点工作", "## 一、重点工作", true},
      {"## 一、重点工作", "## 一、工作重点", true},  // the engine's heading is a heading too
      {"", "第一章 总论", true},
      {"摘要：本文讨论绿化。", "摘要：本文谈绿化。", true},
      {"感谢聆听！", "感谢聆听！", true},          // a single short sentence passed through
      {"感谢聆听！", "谢谢大家的聆听！", false},    // ... rewritten (whole-article mode)
      {"社区今年组织文体活动共52场，服务的老年居民超过三千人次。", "社区今年办了52场文体活动，服务老人三千多人次。", false},
      {"社区今年组织文体活动共52场，服务的老年居民超过三千人次。", "社区今年组织文体活动共52场，服务的老年居民超过三千人次。", false},
  };
  for (const row& r : rows) EXPECT_EQ(held_from_review(u(r.source), u(r.text)), r.held) << r.source << " | " << r.text;
}

TEST(SameButWhiteSpace, OnlyWhiteSpaceMayDiffer) {
  EXPECT_TRUE(same_but_white_space(U"甲段。\n乙段。", U" 甲段。\n\n 乙段。\n"));
  EXPECT_TRUE(same_but_white_space(U"甲段，乙段。", U"甲段，\n乙段。"));
  EXPECT_FALSE(same_but_white_space(U"共52场，服务", U"共52场。服务"));
  EXPECT_FALSE(same_but_white_space(U"## 标题", U"标题"));
}

const std::string SCOPE_SOURCE = "## 一、重点工作\n社区今年组织文体活动共52场，服务的老年居民超过三千人次。\n"
                           "## 二、下一步打算\n明年计划把活动增加到60场，服务范围扩大到周边小区。";
const std::string TEXT = "## 一、重点工作\n社区今年办了52场文体活动，服务老人三千多人次。\n"
                         "## 二、下一步打算\n明年打算把活动加到60场，服务也扩到周边小区。";

TEST(SelectForReview, HeadingsStayOutOnBothPaths) {
  const review_selection paired = select_for_review(u(SCOPE_SOURCE), u(TEXT));
  EXPECT_EQ(paired.held, (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(paired.sent, (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(paired.text, u("社区今年办了52场文体活动，服务老人三千多人次。\n\n明年打算把活动加到60场，服务也扩到周边小区。"));
  EXPECT_EQ(paired.source,
            u("社区今年组织文体活动共52场，服务的老年居民超过三千人次。\n\n明年计划把活动增加到60场，服务范围扩大到周边小区。"));
  // One paragraph fewer than the source: the headings are found by
  // themselves, and the source goes without its own.
  const std::string shorter = TEXT.substr(0, TEXT.rfind('\n'));
  const review_selection whole = select_for_review(u(SCOPE_SOURCE), u(shorter));
  EXPECT_EQ(whole.sent, (std::vector<std::size_t>{1}));
  EXPECT_EQ(whole.source,
            u("社区今年组织文体活动共52场，服务的老年居民超过三千人次。\n\n明年计划把活动增加到60场，服务范围扩大到周边小区。"));
  // Nothing held: the texts go as they came, single line breaks and all.
  const review_selection plain = select_for_review(U"甲段原文写的内容。\n乙段原文写的内容。", U"甲段改写的内容。\n乙段改写的内容。");
  EXPECT_EQ(plain.text, U"甲段改写的内容。\n乙段改写的内容。");
  // A paragraph the caller holds back (it kept its source) stays out too.
  EXPECT_EQ(select_for_review(u(SCOPE_SOURCE), u(TEXT), {false, true, false, false}).sent, (std::vector<std::size_t>{3}));
}

TEST(MergeReview, EachAnswerParagraphGoesBackOrIsRefused) {
  const review_selection sel = select_for_review(u(SCOPE_SOURCE), u(TEXT));
  const std::u32string first = u("社区今年办了52场文体活动，服务老人三千多人次。");
  const std::u32string second = u("明年打算把活动加到60场，服务也扩到周边小区。");
  const std::u32string fixed = u("社区今年办了52场文体活动，服务的老年居民三千多人次。");
  struct row {
    const char* name;
    std::u32string answer;
    bool placed;
    std::vector<bool> answered, corrected;
    std::size_t failed;
  };
  const std::vector<row> rows = {
      {"echo", sel.text, true, {false, true, false, true}, {false, false, false, false}, 0},
      {"echo, other white space", first + U"\n" + second + U"\n", true, {false, true, false, true}, {false, false, false, false}, 0},
      {"one corrected", fixed + U"\n\n" + second, true, {false, true, false, true}, {false, true, false, false}, 0},
      {"one unrelated", first + U"\n\n" + u("今天天气不错，适合带孩子去公园放风筝。"), true,
       {false, true, false, false}, {false, false, false, false}, 1},
      {"paragraphs run together", fixed + second, false, {false, false, false, false}, {false, false, false, false}, 2},
  };
  for (const row& r : rows) {
    const merged_review m = merge_review(sel, r.answer);
    ASSERT_EQ(m.paragraphs.has_value(), r.placed) << r.name;
    EXPECT_EQ(m.answered, r.answered) << r.name;
    EXPECT_EQ(m.corrected, r.corrected) << r.name;
    EXPECT_EQ(m.failed, r.failed) << r.name;
    if (!m.paragraphs) continue;
    // Headings stand as written whatever the answer.
    EXPECT_EQ((*m.paragraphs)[0], u("## 一、重点工作")) << r.name;
    EXPECT_EQ((*m.paragraphs)[2], u("## 二、下一步打算")) << r.name;
    EXPECT_EQ((*m.paragraphs)[1], r.corrected[1] ? fixed : first) << r.name;
    EXPECT_EQ((*m.paragraphs)[3], second) << r.name;
  }
  // Nothing held back: an answer with another paragraph count stands whole.
  const review_selection plain = select_for_review(U"甲段原文写的内容。\n乙段原文写的内容。", U"甲段改写的内容。\n乙段改写的内容。");
  const merged_review whole = merge_review(plain, U"甲段和乙段改写的内容合在一起。");
  ASSERT_TRUE(whole.paragraphs);
  EXPECT_EQ(*whole.paragraphs, std::vector<std::u32string>{U"甲段和乙段改写的内容合在一起。"});
}

}  // namespace
}  // namespace scriv::review
