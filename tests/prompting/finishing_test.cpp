#include "prompting/finishing.h"

#include <gtest/gtest.h>

#include <string>

#include "text/utf8.h"

namespace scriv::prompting {
namespace {

std::string correct(const std::string& orig, const std::string& gen) {
  return text::to_utf8(
      post_correct_text(text::from_utf8(gen), facts::fact_guard(text::from_utf8(orig))));
}

struct row {
  const char* orig;
  const char* gen;
  const char* out;
};

TEST(PostCorrectText, RowsApplyInOrderAndTheResultIsStripped) {
  const row rows[] = {
      {"他是硕士，会用技术栈。", "  他是硅业硕士，学了技术栩。 ", "他是硕士，学了技术栈。"},
      {"", "技术栉刃和简历筹选", "技术栈和简历筛选"},  // no source: no evidence needed
      {"任意", "没有要改的", "没有要改的"},
      // A correction that would change a number never applies: 两七八 is
      // not 七八 nor 两三.
      {"七八个大厂", "两七八个大厂", "两七八个大厂"},
      {"两三个人", "两七八个人", "两七八个人"},
      {"", "三个985个", "三个985个"},
      // 个个月 does not stand as a word in 三个个月 (三个 reaches across it).
      {"三个月", "三个个月", "三个个月"},
      // The source is the evidence of a slip: without the right form in it,
      // the words stand as the engine wrote them.
      {"任意", "他是硅业硕士", "他是硅业硕士"},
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
  // Correct words of a faithful rewrite whose source says it otherwise.
  const row paraphrased[] = {
      {"单位的工位同事都来了。", "单位的职工同事都来了。", "单位的职工同事都来了。"},
      {"两者呈反向关系。", "两者呈负向的关系。", "两者呈负向的关系。"},
      {"来了两三个人。", "来了两七八个人。", "来了两七八个人。"},
  };
  for (const auto& r : paraphrased) EXPECT_EQ(correct(r.orig, r.gen), r.out) << r.gen;
  // A wrong form that reads as real words is a correct phrase: 毕业生涯 is
  // 毕业 and 生涯, never 毕业生, though the source holds 毕业生.
  EXPECT_EQ(correct("作为一名毕业生，我很怀念大学生涯。", "回顾这段毕业生涯，作为毕业生的我很怀念。"),
            "回顾这段毕业生涯，作为毕业生的我很怀念。");
  // A slip the source does not hold is still mended beside a kept word.
  EXPECT_EQ(correct("员工同事都来了，他是硕士", "员工同事都来了，他是硅业硕士"), "员工同事都来了，他是硕士");
}

std::string finalize(const std::string& t, const std::string& orig = "") {
  return text::to_utf8(
      finalize_segment(text::from_utf8(t), facts::fact_guard(text::from_utf8(orig))));
}

TEST(FinalizeSegment, ClosingFullStop) {
  struct stop_row {
    const char* text;
    const char* orig;
    const char* out;
  };
  const stop_row rows[] = {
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
      {"第一章 总则", "", "第一章 总则。"},  // no source: no heading test
      // Ends that close a paragraph already: a semicolon (a list item), a
      // closing quotation mark or bracket.
      {"2. 每个人最多报两个项目；", "2. 每个人最多报两个项目；", "2. 每个人最多报两个项目；"},
      {"说白了，真的吗？", "真的吗？", "说白了，真的吗？"},
      {"他写了《平凡的世界》", "原文。", "他写了《平凡的世界》"},
      {"详见附件（表一）", "原文。", "详见附件（表一）"},
      {"她说：「好」", "原文。", "她说：「好」"},
      // A source paragraph without a sentence end is a title or a list
      // heading: the rewrite stays open as well.
      {"关于做好2024年寒假期间校园安全管理工作的通知", "关于做好2024年寒假期间校园安全管理工作的通知",
       "关于做好2024年寒假期间校园安全管理工作的通知"},
      {"录取通知书原件以及身份证复印件", "录取通知书原件，以及身份证复印件", "录取通知书原件以及身份证复印件"},
      {"各学院、各部门", "各学院、各部门：", "各学院、各部门"},
  };
  for (const auto& r : rows) EXPECT_EQ(finalize(r.text, r.orig), r.out) << r.text;
}

// The closing full stop runs under the source's guard: a stop that would
// turn the writer's heading line into a sentence is undone.
TEST(FinalizeSegment, NeverTurnsASourceHeadingIntoASentence) {
  ::testing::internal::CaptureStdout();
  const std::string out = finalize("这一章讲了方法。\n第三章 总结", "这一章讲方法。\n第三章 总结\n全书到此结束。");
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "这一章讲了方法。\n第三章 总结");
  EXPECT_NE(log.find("[guard] finalize_segment 已撤销: 会丢失「第三章 总结」"), std::string::npos) << log;
}

}  // namespace
}  // namespace scriv::prompting
