#include <gtest/gtest.h>

#include "article/pieces.h"
#include "text/utf8.h"

namespace scriv::article {
namespace {

// A sentence of n characters ending with `mark`.
std::u32string sentence(std::size_t n, char32_t mark = U'。') { return std::u32string(n - 1, U'字') + mark; }

std::vector<std::size_t> lengths(const std::vector<std::u32string>& groups) {
  std::vector<std::size_t> out;
  for (const auto& g : groups) out.push_back(g.size());
  return out;
}

std::u32string repeat(const std::u32string& s, int n) {
  std::u32string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SplitChunk, GroupSizes) {
  struct row {
    std::u32string para;
    std::vector<std::size_t> want;
  };
  const row rows[] = {
      {std::u32string(260, U'字'), {260}},
      {repeat(sentence(87), 3), {174, 87}},          // 261: target 2, per 2
      {repeat(sentence(60), 10), {240, 240, 120}},   // target 3, per 4
      {std::u32string(300, U'字'), {300}},           // nothing to cut at
      {repeat(sentence(100, U'，'), 3), {200, 100}},  // comma clauses
      {repeat(sentence(66), 4) + std::u32string(10, U'尾'), {198, 76}},  // five pieces, per 3
      {U"", {0}},
  };
  for (const auto& r : rows) EXPECT_EQ(lengths(split_chunk(r.para)), r.want) << r.para.size();
}

TEST(SplitChunk, WhiteSpacePiecesAreDropped) {
  const std::u32string para = repeat(sentence(87), 3) + U"  \n";
  const auto groups = split_chunk(para);
  EXPECT_EQ(lengths(groups), (std::vector<std::size_t>{174, 87}));
  // Leading white space stays with the piece it begins.
  const std::u32string spaced = sentence(150) + U" " + sentence(150);
  EXPECT_EQ(split_chunk(spaced), (std::vector<std::u32string>{sentence(150), U" " + sentence(150)}));
}

TEST(SplitDense, OneUnit) {
  EXPECT_EQ(split_dense(U"甲。乙。", 5), (std::vector<text_piece>{{U"甲。乙。", U""}}));
}

TEST(JoinSubs, Table) {
  EXPECT_EQ(text::to_utf8(join_subs({{U"  甲。 ", U""}, {U"乙。", U""}})), "甲。乙。");
  EXPECT_EQ(text::to_utf8(join_subs({{U"甲。。", U"；"}})), "甲；");
  EXPECT_EQ(text::to_utf8(join_subs({{U"甲。\n", U"，"}})), "甲，");
  EXPECT_EQ(join_subs({}), U"");
}

}  // namespace
}  // namespace scriv::article
