#include "article/segments.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "article/fake_engine.h"
#include "prompting/budget.h"
#include "prompting/prompts.h"
#include "support/clause_paragraph.h"
#include "text/chars.h"
#include "text/utf8.h"

namespace scriv::article {
namespace {

using scriv::testing::engine_call;
using scriv::testing::fake_engine;

std::u32string u32(const std::string& s) { return text::from_utf8(s); }

// The paragraph of a per-paragraph prompt: the user turn after the rule line
// and the number-lock line.
std::u32string paragraph_of(const engine_call& call) {
  std::u32string user = call.user();
  for (std::size_t nl; (nl = user.find(U'\n')) != std::u32string::npos &&
                       (text::starts_with(user, prompting::FORCE_SAFE_RULES.substr(0, 5)) ||
                        text::starts_with(user, U"⟦数字锁定⟧"));)
    user = user.substr(nl + 1);
  return user;
}

// A faithful rewrite: every sentence with its comma clauses in reverse order.
std::u32string reorder(std::u32string_view para) {
  std::u32string out;
  std::size_t start = 0;
  while (start < para.size()) {
    std::size_t end = para.find(U'。', start);
    const bool marked = end != std::u32string_view::npos;
    if (!marked) end = para.size();
    std::vector<std::u32string> clauses;
    std::u32string body(para.substr(start, end - start));
    for (std::size_t c = 0;;) {
      std::size_t comma = body.find(U'，', c);
      clauses.push_back(body.substr(c, comma == std::u32string::npos ? std::u32string::npos : comma - c));
      if (comma == std::u32string::npos) break;
      c = comma + 1;
    }
    std::reverse(clauses.begin(), clauses.end());
    out += text::join(clauses, U"，");
    if (marked) out += U"。";
    start = end + 1;
  }
  return out;
}

std::u32string rewrite(const engine_call& call) { return reorder(paragraph_of(call)); }

// Paragraphs of three clauses, long enough to need the engine.
std::u32string para(int i) {
  return u32("第") + std::u32string(1, U"一二三四五六七八九"[i]) +
         u32("家工厂去年扩建了车间，新招的工人大多来自附近村镇，订单一直排到了明年春天。");
}

TEST(RewriteSegments, OneBatchWithTheLargestBudget) {
  fake_engine engine(rewrite);
  std::vector<std::u32string> paras = {para(0), para(1) + u32("厂长说，还要再建一座仓库，明年就开工。"), para(2)};
  const auto records = rewrite_segments(paras, true, 2);
  ASSERT_EQ(records.size(), 3u);
  ASSERT_EQ(engine.calls.size(), 3u);
  const int budget = prompting::max_new_for(static_cast<std::int64_t>(paras[1].size()), 2);
  for (const auto& call : engine.calls) EXPECT_EQ(call.max_new, budget);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i].orig, paras[i]);
    EXPECT_EQ(records[i].outcome, segment_outcome::rewritten);
    EXPECT_FALSE(records[i].new_text.empty());
    EXPECT_NE(records[i].new_text, paras[i]);
  }
}

TEST(RewriteSegments, BatchesOfFourEachWithItsOwnBudget) {
  fake_engine engine(rewrite);
  std::vector<std::u32string> paras;
  for (int i = 0; i < 4; ++i) paras.push_back(para(i) + para(i));  // long ones first
  paras.push_back(para(4));
  const auto records = rewrite_segments(paras, true, 3);
  ASSERT_EQ(records.size(), 5u);
  ASSERT_EQ(engine.calls.size(), 5u);
  EXPECT_EQ(engine.calls[0].max_new, prompting::max_new_for(static_cast<std::int64_t>(paras[0].size()), 3));
  EXPECT_EQ(engine.calls[4].max_new, prompting::max_new_for(static_cast<std::int64_t>(paras[4].size()), 3));
}

TEST(RewriteSegments, LongParagraphInPiecesHeadingsPassed) {
  fake_engine engine(rewrite);
  std::u32string long_para;  // ten sentences of 60 characters
  for (int i = 0; i < 10; ++i) {
    std::u32string s = para(i % 9);
    s.pop_back();
    long_para += s + u32("，车间里一片忙碌，师傅们个个干劲十足很开心。");
  }
  ASSERT_EQ(long_para.size(), 600u);
  const std::u32string heading = u32("第一章 总则");
  const auto records = rewrite_segments({heading, long_para}, true, 2);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].new_text, heading);  // no engine call, no full stop
  EXPECT_EQ(records[0].outcome, segment_outcome::passed_through);
  EXPECT_EQ(engine.calls.size(), 3u);  // three pieces
  EXPECT_EQ(records[1].outcome, segment_outcome::rewritten);
  EXPECT_EQ(records[1].new_text.find(U'\n'), std::u32string::npos);
}

// Fault row: a paragraph over 260 characters cut at commas had "。" put after
// the "，" its first piece's answer ends with, so "，。" stood inside it.
TEST(RewriteSegments, PiecesInsideAParagraphKeepTheirOwnClosingMark) {
  // Each piece is answered with its clauses in reverse order and its own
  // closing mark.
  fake_engine engine([](const engine_call& call) {
    std::u32string piece = paragraph_of(call);
    const char32_t mark = piece.back();
    piece.pop_back();
    std::vector<std::u32string> clauses;
    for (std::size_t c = 0;;) {
      const std::size_t comma = piece.find(U'，', c);
      clauses.push_back(piece.substr(c, comma == std::u32string::npos ? std::u32string::npos : comma - c));
      if (comma == std::u32string::npos) break;
      c = comma + 1;
    }
    std::reverse(clauses.begin(), clauses.end());
    return text::join(clauses, U"，") + std::u32string(1, mark);
  });
  const std::u32string long_para = u32(scriv::testing::twenty_clause_paragraph());
  ASSERT_GT(long_para.size(), 260u);
  const auto records = rewrite_segments({long_para}, true, 2);
  ASSERT_EQ(engine.calls.size(), 2u);  // two pieces of ten clauses
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].new_text.find(U"，。"), std::u32string::npos) << text::to_utf8(records[0].new_text);
  EXPECT_EQ(records[0].new_text.back(), U'。');
  EXPECT_EQ(records[0].new_text.size(), long_para.size());
}

// A correct one-sentence rewrite that reads like a weak sentence holds the
// source's number: it is the writer's sentence, which the echo strip used to
// take, leaving the record empty.
TEST(RewriteSegments, ACorrectRewriteShapedLikeAWeakSentenceStays) {
  const std::u32string source = u32("该市去年的生产总值达到了1.2万亿元，比前年多了不少。");
  fake_engine engine([](const engine_call&) {
    return u32("数据显示，前年以来这座城市的经济规模增长为1.2万亿元。");
  });
  const auto records = rewrite_segments({source}, true, 2);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].outcome, segment_outcome::rewritten);
  EXPECT_EQ(text::to_utf8(records[0].new_text), "数据显示，前年以来这座城市的经济规模增长为1.2万亿元。");
}

TEST(RewriteSegments, NothingFromTheEngine) {
  {
    fake_engine engine([](const engine_call&) { return std::u32string(); });
    const auto records = rewrite_segments({para(0), u32("第二章 细则")}, true, 2);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].outcome, segment_outcome::nothing_from_engine);
    EXPECT_EQ(records[0].new_text, U"");
    EXPECT_EQ(records[1].outcome, segment_outcome::passed_through);
  }
  {
    // One piece of a long paragraph got nothing: its source piece stands.
    std::u32string long_para;
    for (int i = 0; i < 8; ++i) long_para += para(i);  // two pieces of four sentences
    ASSERT_GT(long_para.size(), 260u);
    fake_engine engine([](const engine_call& call) {
      const std::u32string p = paragraph_of(call);
      return text::contains(p, para(0)) ? std::u32string() : reorder(p);
    });
    const auto records = rewrite_segments({long_para}, true, 2);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].outcome, segment_outcome::rewritten);
    EXPECT_TRUE(text::contains(records[0].new_text, para(0) + para(1) + para(2) + para(3)))
        << text::to_utf8(records[0].new_text);
  }
  fake_engine engine(rewrite);
  EXPECT_TRUE(rewrite_segments({}, true, 2).empty());
  EXPECT_TRUE(engine.calls.empty());
}

}  // namespace
}  // namespace scriv::article
