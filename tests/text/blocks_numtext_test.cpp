// Newlines, sentence cutting, number tokens and number text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "text/blocks.h"
#include "text/numtext.h"

namespace scriv::text {
namespace {

using texts = std::vector<std::u32string>;

TEST(Blocks, NormalizeNewlines) { EXPECT_EQ(normalize_newlines(U"a\r\n\rb\n\r"), U"a\n\nb\n\n"); }

TEST(Blocks, CutAfterMarks) {
  const struct {
    std::u32string text;
    bool keep_empty;
    texts pieces;
  } cases[] = {
      {U"甲。乙！？丙", false, {U"甲。", U"乙！", U"？", U"丙"}},
      {U"甲。乙！", true, {U"甲。", U"乙！", U""}},
      {U"甲。乙！", false, {U"甲。", U"乙！"}},
      {U"", true, {U""}},
      {U"", false, {}},
      {U"没有句号", false, {U"没有句号"}},
      {U"。。", false, {U"。", U"。"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_after(c.text, U"。！？", c.keep_empty), c.pieces);
  }
}

TEST(Blocks, PiecesWithoutBlankOnes) {
  // As written keeps a piece's white space; stripped drops it. A line break
  // among the marks cuts lines as well (the guard's sentences).
  const struct {
    std::u32string text, marks;
    texts nonblank, stripped;
  } cases[] = {
      {U" 甲。 \n乙！ ", U"。！", {U" 甲。", U" \n乙！"}, {U"甲。", U"乙！"}},
      {U"甲。\r\n乙", U"。\n\r", {U"甲。", U"乙"}, {U"甲。", U"乙"}},
      {U"一行\n  \n二行", U"\n", {U"一行\n", U"二行"}, {U"一行", U"二行"}},
      {U"  ", U"。", {}, {}},
      {U"", U"。", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nonblank_pieces(c.text, c.marks), c.nonblank);
    EXPECT_EQ(stripped_pieces(c.text, c.marks), c.stripped);
  }
}

TEST(Blocks, CutSpansKeepsTheRangeAndTheGroupComma) {
  using spans = std::vector<std::pair<std::size_t, std::size_t>>;
  auto as_pairs = [](const std::vector<piece_span>& in) {
    spans out;
    for (const piece_span& p : in) out.emplace_back(p.start, p.end);
    return out;
  };
  const std::u32string s = U"共1,200元，涨5%。好";
  EXPECT_EQ(as_pairs(cut_spans(s, U"，,。")), (spans{{0, 3}, {3, 8}, {8, 12}, {12, 13}}));
  EXPECT_EQ(as_pairs(cut_spans(s, U"，,。", {0, s.size()}, group_comma::inside_number)),
            (spans{{0, 8}, {8, 12}, {12, 13}}));
  // Within a range: the clauses of one sentence.
  EXPECT_EQ(as_pairs(cut_spans(s, U"，,", {8, 12})), (spans{{8, 12}}));
  EXPECT_EQ(as_pairs(cut_spans(s, U"，", {3, 12})), (spans{{3, 8}, {8, 12}}));
  // A text that ends with a mark has no empty rest; an empty one is one span.
  EXPECT_EQ(as_pairs(cut_spans(U"甲。", U"。")), (spans{{0, 2}}));
  EXPECT_EQ(as_pairs(cut_spans(U"", U"。")), (spans{{0, 0}}));
}

TEST(Blocks, NumberTokens) {
  EXPECT_EQ(number_tokens(U"增长１２.５%，3.14和7.，1.2.3，第2024年"),
            (texts{U"１２.５", U"3.14", U"7", U"1.2", U"3", U"2024"}));
  EXPECT_EQ(number_tokens(U"\u0663\u0664 ² ③ 一百"), (texts{U"\u0663\u0664"}));
  EXPECT_EQ(number_tokens(U"10.0与10"), (texts{U"10.0", U"10"}));
  EXPECT_EQ(number_tokens(U".5 5．5"), (texts{U"5", U"5", U"5"}));
  EXPECT_TRUE(number_tokens(U"").empty());
}

TEST(NumText, FloatTextIsTheShortestRoundTrip) {
  const struct {
    double x;
    const char* text;
  } cases[] = {
      {0.5, "0.5"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {1e16, "1e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {1e22, "1e+22"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3, "0.3333333333333333"},
      {-12345.678, "-12345.678"},
      {2.5e-300, "2.5e-300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
      {-std::nan(""), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_text(c.x), c.text) << c.text;
}

TEST(NumText, FormatFixed) {
  const struct {
    double x;
    int decimals;
    const char* text;
  } cases[] = {
      {0.5, 1, "0.5"},   {12345.678, 1, "12345.7"}, {12345.678, 2, "12345.68"}, {0.05, 1, "0.1"},
      {0.25, 1, "0.2"},  {2.675, 2, "2.67"},        {-0.0, 1, "-0.0"},          {7.5, 0, "8"},
      {1e16, 1, "10000000000000000.0"},             {-1.25, 1, "-1.2"},
      {std::numeric_limits<double>::infinity(), 1, "inf"},
      {-std::nan(""), 2, "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_fixed(c.x, c.decimals), c.text) << c.text;
  EXPECT_EQ(format_fixed(1.7976931348623157e308, 1).size(), 311u);
}

TEST(NumText, ReadNumberTakesEveryDecimalDigitByItsValue) {
  const struct {
    std::u32string token;
    std::optional<double> value;
  } cases[] = {
      {U"400", 400.0},
      {U"４００", 400.0},
      {U"１.５", 1.5},
      {U"\u0663\u0664", 34.0},
      {U"0.1", 0.1},
      {U"007", 7.0},
      {U"9007199254740993", 9007199254740992.0},  // rounds to nearest, as float() does
      {U"0." + std::u32string(400, U'0') + U"1", 0.0},
      {std::u32string(400, U'9'), std::nullopt},
      {U"", std::nullopt},
      {U".5", std::nullopt},
      {U"5.", std::nullopt},
      {U"1.2.3", std::nullopt},
      {U"-1", std::nullopt},
      {U"1e5", std::nullopt},
      {U" 1", std::nullopt},
      {U"²", std::nullopt},
      {U"一", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token.size());
    EXPECT_EQ(read_number(c.token), c.value);
  }
}

}  // namespace
}  // namespace scriv::text
