// The paragraph model: splitting and the three short-paragraph tests.
#include "paragraph/paragraph.h"

#include <gtest/gtest.h>

#include <vector>

#include "text/utf8.h"

namespace scriv::paragraph {
namespace {

std::u32string repeat(char32_t c, std::size_t n) { return std::u32string(n, c); }

TEST(SplitParagraphs, MixedLineEndsBlankLinesAndStripping) {
  const std::u32string article = U"甲\r\n\r乙\n丙\r\n　　丁　\r  \n";
  EXPECT_EQ(split_paragraphs(article), (std::vector<std::u32string>{U"甲", U"乙", U"丙", U"丁"}));
}

TEST(SplitParagraphs, OnlyLineFeedCuts) {
  EXPECT_EQ(split_paragraphs(U"甲\r\n\r\n乙\r丙\n\u3000\u3000丁\u3000\r\n  "),
            (std::vector<std::u32string>{U"甲", U"乙", U"丙", U"丁"}));
  EXPECT_TRUE(split_paragraphs(U" \n\u3000\r\n\t").empty());
  EXPECT_TRUE(split_paragraphs(U"").empty());
  EXPECT_TRUE(split_paragraphs(U" \t\u3000\r\n\u2028 ").empty());
  // U+2028, NEL, VT and FF stay inside a line.
  EXPECT_EQ(split_paragraphs(U"前\u2028后\n甲\u0085乙\v丙\f丁"),
            (std::vector<std::u32string>{U"前\u2028后", U"甲\u0085乙\v丙\f丁"}));
  // "\r\r\n" is two line ends; "\n\r" too.
  EXPECT_EQ(split_paragraphs(U"a\r\r\nb\n\rc"), (std::vector<std::u32string>{U"a", U"b", U"c"}));
}

struct case_row {
  std::u32string text;
  bool expected;
};

TEST(IsHeading, Rules) {
  const std::vector<case_row> rows = {
      {U"一、研究背景", true},
      {U"（1）", true},
      {U"第十二章 结局", true},
      {U"#", true},
      {U"## 小结", true},
      {U"目录", true},
      {U"1. 结论", true},            // the blank defeats the numbered pattern; short phrase
      {U"标题：春天来了。", false},  // sentence end comes before the prefix
      {U"第3节的内容。", false},
      {U"我们的", false},
      {U"今天，天气很好", false},
      {U"一、背景，方法", true},           // the numbered pattern comes before the comma rule
      {U"一、研究背景以及方法的", false},  // more than 6 after the mark, ends in a function word
      {U"好吧…", false},
      {U"\u3000 研究方法 \t", true},
      {repeat(U'字', 20), true},
      {repeat(U'字', 21), false},
      {U"#" + repeat(U'字', 40), false},
      {U"", false},
      {U" \u3000\n", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(_is_heading(row.text), row.expected) << text::to_utf8(row.text);
  }
}

TEST(IsSummary, Rules) {
  const std::vector<case_row> rows = {
      {U"摘要：本文讨论" + repeat(U'字', 500), true},
      {U"内容摘要:一", true},
      {U"导语:", true},
      {U"  简介：x", true},
      {U"摘要", false},
      {U"本文摘要：", false},
      {U"摘要 ：x", false},
      {U"", false},
      {U"\u3000", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(_is_summary(row.text), row.expected) << text::to_utf8(row.text);
  }
}

TEST(IsSingleShortSentence, Rules) {
  const std::vector<case_row> rows = {
      {U"好的。", true},
      {U"等一下…", true},
      {U"他说：好。", true},
      {U" 好的！ ", true},
      {U"他来了。她走了。", false},
      {U"真的吗？！", false},
      {U"你好，世界。", false},
      {U"你好；世界。", false},
      {repeat(U'字', 24) + U"。", true},
      {repeat(U'字', 25) + U"。", false},
      {U"好的", false},
      {U"", false},
      {U"  ", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(_is_single_short_sentence(row.text), row.expected) << text::to_utf8(row.text);
  }
}

TEST(BadCharRe, MatchesExactlyTheThirtyCodePoints) {
  const text::regex& re = BAD_CHAR_RE();
  for (char32_t c : {0x0, 0x1, 0x8, 0xB, 0xC, 0xE, 0x1C, 0x1F, 0xFFFD}) {
    EXPECT_TRUE(re.contains(std::u32string(1, c))) << static_cast<unsigned>(c);
  }
  for (char32_t c : {0x9, 0xA, 0xD, 0x20, 0x7F, 0x200B, 0x41, 0x5B57, 0xFFFC}) {
    EXPECT_FALSE(re.contains(std::u32string(1, c))) << static_cast<unsigned>(c);
  }
  // One character per match, found inside ordinary text.
  const auto m = re.search(U"正常\u0007文本");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->start(), 2u);
  EXPECT_EQ(m->end(), 3u);
}

}  // namespace
}  // namespace scriv::paragraph
