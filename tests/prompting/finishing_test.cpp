#include "prompting/finishing.h"

#include <gtest/gtest.h>

#include <string>

#include "text/utf8.h"

namespace scriv::prompting {
namespace {

std::string correct(const std::string& orig, const std::string& gen) {
  return text::to_utf8(post_correct_text(text::from_utf8(orig), text::from_utf8(gen)));
}

TEST(PostCorrectText, RowsApplyInOrderAndTheResultIsStripped) {
  struct row {
    const char* orig;
    const char* gen;
    const char* out;
  };
  const row rows[] = {
      {"任意", "  他是硅业硕士，学了技术栩。 ", "他是硕士，学了技术栈。"},
      {"任意", "两七八个大厂", "七八个大厂"},  // row 8 before row 16
      {"任意", "两七八个人", "两三个人"},
      {"任意", "三个个月", "三个月"},
      {"", "技术栉刃和简历筹选", "技术栈和简历筛选"},  // no source: every row applies
      {"任意", "没有要改的", "没有要改的"},
  };
  for (const auto& r : rows) EXPECT_EQ(correct(r.orig, r.gen), r.out) << r.gen;
}

// Each row mends a slip of the small model; where the source itself holds
// the matched text it is a correct word and must survive.
TEST(PostCorrectText, WordsTheSourceHoldsAreNotCorrupted) {
  const char* const kept[] = {
      "上千亿美元的投资", "债务进入偿还阶段", "员工同事都来了", "两者呈负向的关系",
      "一个个月饼摆好",   "毕业生涯的回忆",
  };
  for (const char* s : kept) EXPECT_EQ(correct(s, s), s);
  // A slip the source does not hold is still mended beside a kept word.
  EXPECT_EQ(correct("员工同事都来了", "员工同事都来了，他是硅业硕士"), "员工同事都来了，他是硕士");
}

std::string finalize(const std::string& t, const std::string& orig = "") {
  return text::to_utf8(finalize_segment(text::from_utf8(t), text::from_utf8(orig)));
}

TEST(FinalizeSegment, ClosingFullStop) {
  struct row {
    const char* text;
    const char* orig;
    const char* out;
  };
  const row rows[] = {
      {"今天天气不错", "原文。", "今天天气不错。"},
      {"今天天气不错  ", "原文。", "今天天气不错。"},
      {"好。  ", "原文。", "好。  "},
      {"他说：“走”", "原文。", "他说：“走”"},
      {"他说：\"走\"", "原文。", "他说：\"走\""},
      {"真的吗？", "", "真的吗？"},
      {"然后……", "", "然后……"},
      {"价格上涨，", "原文。", "价格上涨，。"},
      {"", "原文。", ""},
      {"   ", "原文。", "   "},
      {"第一章 总则", "第一章 总则", "第一章 总则"},        // heading source
      {"摘要：本文讨论", "摘要：本文讨论……", "摘要：本文讨论"},  // summary source
      {"第一章 总则", "", "第一章 总则。"},                 // no source: no heading test
  };
  for (const auto& r : rows) EXPECT_EQ(finalize(r.text, r.orig), r.out) << r.text;
}

}  // namespace
}  // namespace scriv::prompting
