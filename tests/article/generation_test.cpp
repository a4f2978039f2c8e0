// Whole-article generation, re-splitting, and single-paragraph and forced
// regeneration, against a scripted engine.
#include <gtest/gtest.h>

#include <algorithm>

#include "paragraph/paragraph.h"

#include <stdexcept>
#include <string>

#include "article/fake_engine.h"
#include "article/whole_article.h"
#include "text/utf8.h"

namespace scriv::article {
namespace {

using testing::engine_call;
using testing::fake_engine;
using text::to_utf8;

std::u32string repeat(char32_t c, std::size_t n) { return std::u32string(n, c); }

TEST(RewriteFullArticle, BlankContentComesBackWithoutAnEngineCall) {
  fake_engine engine([](const engine_call&) { return U"不该调用"; });
  EXPECT_EQ(rewrite_full_article(U" \n "), U" \n ");
  EXPECT_EQ(rewrite_full_article(U""), U"");
  EXPECT_TRUE(engine.calls.empty());
}

TEST(RewriteFullArticle, PromptWithoutNumbers) {
  fake_engine engine([](const engine_call&) { return U"改写甲。\n\n改写乙。"; });
  std::u32string content = U"  甲段。\n乙段。\n";
  EXPECT_EQ(rewrite_full_article(content), U"改写甲。\n\n改写乙。");
  ASSERT_EQ(engine.calls.size(), 1u);
  std::u32string expected =
      U"<|im_start|>system\n" + std::u32string(FULL_SYSTEM) +
      U"【段落铁律】原文共2段。输出必须保持2段，段与段之间用空行分隔，不得合并或拆分段落。"
      U"<|im_end|>\n<|im_start|>user\n" +
      content + U"<|im_end|>\n<|im_start|>assistant\n";
  EXPECT_EQ(to_utf8(engine.calls[0].prompt), to_utf8(expected));
  EXPECT_TRUE(engine.calls[0].sample);
  // What the system text tells the engine, in its order: its role, what
  // survives, and the four rules, the last one right before the request's
  // paragraph rule.
  struct told {
    const char* what;
    std::u32string_view words;
  };
  const told rules[] = {
      {"the role", U"你是一个专门消除\"AI味\"的改写引擎。把整篇文章重写成真人手写的样子："},
      {"what survives", U"保留所有数字、专名、语义不变，全文通顺无病句。"},
      {"rule 1: faithful to the source", U"【铁律】①必须忠实原文语义：人物身份/事物类型/数字数值/动作行为/逻辑关系一律不能改错"},
      {"rule 2: Chinese only", U"；②只输出中文，禁止混入任何英文单词（km/battery/OK等）；"},
      {"rule 3: the spoken register", U"③保持口语化叙述，禁止改写成书面语/公文腔"},
      {"rule 4: numbers in their own form",
       U"；④原文的数字形式保持原样（中文数字保持中文、阿拉伯数字保持阿拉伯），不要混用。【段落铁律】"},
  };
  const std::u32string system = engine.calls[0].system();
  EXPECT_TRUE(system.starts_with(rules[0].words)) << to_utf8(system);
  std::size_t at = 0;
  for (const told& t : rules) {
    at = system.find(t.words, at);
    ASSERT_NE(at, std::u32string::npos) << t.what << " missing or out of order: " << to_utf8(system);
  }
}

TEST(RewriteFullArticle, NumberRuleListsEveryTokenInOrderAndForceComesBeforeIt) {
  fake_engine engine([](const engine_call&) { return U"答"; });
  rewrite_full_article(U"来了3个人，后来又是3个人，涨了10.5%，编号１２。", 3, true);
  ASSERT_EQ(engine.calls.size(), 1u);
  std::u32string system = engine.calls[0].system();
  std::u32string force = U"【最高优先·强制重写】这是强制改写任务，不是润色。";
  std::u32string numbers =
      U"【数字铁律】原文包含这些数字：3、3、10.5、１２。改写后这些数字必须全部出现，一个都不能少，"
      U"禁止改成一半/大部分/接近等模糊说法。";
  auto f = system.find(force), n = system.find(numbers),
       p = system.find(U"【段落铁律】原文共1段。");
  ASSERT_NE(f, std::u32string::npos);
  ASSERT_NE(n, std::u32string::npos);
  ASSERT_NE(p, std::u32string::npos);
  EXPECT_EQ(f, FULL_SYSTEM.size());
  EXPECT_LT(f, n);
  EXPECT_LT(n, p);
  EXPECT_NE(system.find(U"④每段至少改动一半以上的文字。目标是与原文在文字层面显著不同。"),
            std::u32string::npos);
}

TEST(RewriteFullArticle, BudgetsAndTemperatures) {
  fake_engine engine([](const engine_call&) { return U"答"; });
  const std::pair<std::size_t, int> budgets[] = {
      {500, 1100}, {917, 1100}, {918, 1101}, {1000, 1200}};
  for (auto [length, budget] : budgets) {
    rewrite_full_article(repeat(U'字', length));
    EXPECT_EQ(engine.calls.back().max_new, budget) << length;
  }
  struct temp_case {
    int level;
    bool force;
    double temperature;
  };
  const temp_case temps[] = {{3, false, 0.01}, {3, true, 0.88}, {0, false, 0.85},
                             {9, false, 0.85}, {0, true, 0.88}, {9, true, 0.88}};
  for (const auto& t : temps) {
    rewrite_full_article(U"文", t.level, t.force);
    EXPECT_DOUBLE_EQ(engine.calls.back().temperature, t.temperature) << t.level << " " << t.force;
  }
}

TEST(RewriteFullArticle, AnswerIsCutAtTheEndOfTheAssistantTurn) {
  fake_engine engine(
      [](const engine_call&) { return U" 甲乙 <|im_end|>\n<|im_start|>user\n再来"; });
  EXPECT_EQ(rewrite_full_article(U"原文"), U"甲乙");
}

TEST(RewriteFullArticle, EmptyAnswerGivesEmptyText) {
  fake_engine engine([](const engine_call&) { return U""; });
  EXPECT_EQ(rewrite_full_article(U"第一段。\n第二段。"), U"");
}

std::u32string sentence_of(char32_t c) { return repeat(c, 19) + U"。"; }

TEST(RestoreParagraphs, ResplitsInProportionToTheSourceParagraphs) {
  std::u32string source = repeat(U'甲', 10) + U"\n" + repeat(U'乙', 20) + U"\n" + repeat(U'丙', 30);
  std::u32string s[6];
  std::u32string draft;
  for (int i = 0; i < 6; ++i) draft += s[i] = sentence_of(U'一' + i);
  // Bounds 20 and 60 of L = 120.
  EXPECT_EQ(to_utf8(_restore_paragraphs(draft, source)),
            to_utf8(s[0] + U"\n\n" + s[1] + s[2] + U"\n\n" + s[3] + s[4] + s[5]));
}

TEST(RestoreParagraphs, Table) {
  struct restore_case {
    const char* name;
    const char32_t* draft;
    const char32_t* source;
    const char32_t* expected;
  };
  const restore_case cases[] = {
      {"one-paragraph source", U"甲。乙。", U"一段", U"甲。乙。"},
      // One line per source paragraph: the repairs and the gate count blank-line
      // blocks, so single breaks become blank lines.
      {"one line per paragraph", U"甲。\n 乙。", U"一\n二", U"甲。\n\n乙。"},
      {"one line per paragraph, blank lines already", U"甲。\n\n\n乙。", U"一\n二", U"甲。\n\n\n乙。"},
      // More lines than paragraphs read as one block: the lines are grouped
      // in proportion, never cut.
      {"more lines than paragraphs, one block", U"甲。\n乙。\n丙。", U"一\n二", U"甲。乙。\n\n丙。"},
      {"more lines, a heading line its own paragraph", U"一、背景\n甲乙丙丁。\n戊己庚辛。", U"一、背景\n甲乙丙丁戊己庚辛。",
       U"一、背景\n\n甲乙丙丁。戊己庚辛。"},
      {"more lines, as many blocks as paragraphs: kept", U"甲。\n乙。\n\n丙。", U"一\n二", U"甲。\n乙。\n\n丙。"},
      {"one sentence stays whole", U"甲乙丙丁。", U"一\n二\n三", U"甲乙丙丁。"},
      {"one-character paragraphs", U"甲。乙。", U"一\n二", U"甲。\n\n乙。"},
      {"no sentence mark", U"甲乙丙", U"一\n二", U"甲乙丙"},
      {"empty draft", U"", U"一\n二", U""},
      {"white space at cut ends goes", U"甲。 \n 乙。", U"一\n二\n三", U"甲。\n\n乙。"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(to_utf8(_restore_paragraphs(c.draft, c.source)), to_utf8(c.expected)) << c.name;
}

// A heading line and list lines without end marks stay lines of their own
// when the draft's lines are grouped into the source's paragraphs: they were
// joined to the line after them ("# 总则本办法…").
TEST(RestoreParagraphs, HeadingAndListLinesStayLinesOfTheirOwn) {
  struct line_case {
    const char32_t* draft;
    const char32_t* source;
    std::vector<std::u32string> lines;  // lines the result holds whole
  };
  const line_case cases[] = {
      {U"# 第一章 总则\n本办法适用于全体员工。\n员工应当遵守本办法的规定。",
       U"# 第一章 总则\n本办法适用于员工。",
       {U"# 第一章 总则"}},
      {U"报名时请注意以下几点：\n带好学生证\n提早十分钟到场\n不能使用手机",
       U"报名时请注意以下几点：\n携带学生证、提前十分钟到场、不得使用手机。",
       {U"带好学生证", U"提早十分钟到场", U"不能使用手机"}},
      {U"一、背景\n甲乙丙丁。\n戊己庚辛。", U"一、背景\n甲乙丙丁戊己庚辛。", {U"一、背景"}},
  };
  for (const auto& c : cases) {
    const std::u32string out = _restore_paragraphs(c.draft, c.source);
    const std::vector<std::u32string> got = paragraph::split_paragraphs(out);
    for (const auto& line : c.lines)
      EXPECT_NE(std::find(got.begin(), got.end(), line), got.end()) << to_utf8(line) << " in " << to_utf8(out);
    // Sentence lines of a group are still joined directly.
    EXPECT_LE(got.size(), paragraph::split_paragraphs(c.draft).size()) << to_utf8(out);
  }
}

TEST(RestoreParagraphs, OneSentencePassingTwoBoundsCutsOnceAndTheNextStandsAlone) {
  // Source 1, 1 and 10 characters: bounds 1 and 2 of a 12-character draft.
  std::u32string draft = U"甲乙丙。丁。戊己庚辛。";
  EXPECT_EQ(to_utf8(_restore_paragraphs(draft, U"一\n二\n三三三三三三三三三三")),
            to_utf8(U"甲乙丙。\n\n丁。\n\n戊己庚辛。"));
}

TEST(RewriteSinglePara, PromptBudgetAndTemperature) {
  fake_engine engine([](const engine_call&) { return U"答"; });
  EXPECT_EQ(_rewrite_single_para(U"  价格1.5元，共20件。  "), U"答");
  ASSERT_EQ(engine.calls.size(), 1u);
  EXPECT_EQ(
      to_utf8(engine.calls[0].prompt),
      to_utf8(
          U"<|im_start|>system\n" + std::u32string(FULL_SYSTEM) +
          U"【数字铁律】原文包含这些数字：1.5、20。改写后这些数字必须全部出现，一个都不能少。"
          U"<|im_end|>\n<|im_start|>user\n价格1.5元，共20件。<|im_end|>\n<|im_start|>assistant\n"));

  _rewrite_single_para(U"没有数字", 2, true);
  EXPECT_EQ(
      to_utf8(engine.calls.back().system()),
      to_utf8(std::u32string(FULL_SYSTEM) +
              U"【最高优先·强制重写】这是强制改写任务，不是润色。你必须：①大范围替换同义词，尽量避"
              U"开原文用词；"
              U"②调整句式、重排语序、改变叙述角度；③绝对禁止输出与原文相同或近似的句子和连续短语；"
              U"④至少改动一半以上的文字。"));

  _rewrite_single_para(repeat(U'字', 60));
  EXPECT_EQ(engine.calls.back().max_new, 200);
  _rewrite_single_para(repeat(U'字', 150));
  EXPECT_EQ(engine.calls.back().max_new, 300);

  const std::tuple<int, bool, double> temps[] = {
      {2, false, 0.01}, {2, true, 0.88}, {0, false, 0.75}, {7, true, 0.88}};
  for (auto [level, force, t] : temps) {
    _rewrite_single_para(U"文", level, force);
    EXPECT_DOUBLE_EQ(engine.calls.back().temperature, t);
    EXPECT_TRUE(engine.calls.back().sample);
  }
}

TEST(RewriteSinglePara, AnswerShapes) {
  std::u32string answer;
  fake_engine engine([&](const engine_call&) { return answer; });
  answer = U"第一句。\n\n  第二句。";
  EXPECT_EQ(_rewrite_single_para(U"原文"), U"第一句。\n  第二句。");
  answer = U"答案<|im_end|>\n<|im_start|>user";
  EXPECT_EQ(_rewrite_single_para(U"原文"), U"答案");
  answer = U"";
  EXPECT_EQ(_rewrite_single_para(U"原文"), U"");
  std::size_t calls = engine.calls.size();
  EXPECT_EQ(_rewrite_single_para(U"  \n "), U"");
  EXPECT_EQ(engine.calls.size(), calls);
}

TEST(RewriteSinglePara, AFailingEngineCallGivesEmptyText) {
  fake_engine engine(
      [](const engine_call&) -> std::u32string { throw std::runtime_error("引擎启动失败"); });
  EXPECT_EQ(_rewrite_single_para(U"原文"), U"");
}

TEST(RewriteAllParasForce, KeepsTheSourceBlockWhereRegenerationFails) {
  fake_engine engine([](const engine_call& call) -> std::u32string {
    if (call.user() == U"乙，第二段") return U"";
    return U"新" + call.user();
  });
  EXPECT_EQ(to_utf8(_rewrite_all_paras_force(U"甲，第一段\n\n 乙，第二段 \n\n\n\n丙，第三段", 2)),
            to_utf8(U"新甲，第一段\n\n乙，第二段\n\n新丙，第三段"));
  ASSERT_EQ(engine.calls.size(), 3u);
  for (const auto& call : engine.calls) EXPECT_DOUBLE_EQ(call.temperature, 0.88);
  std::size_t calls = engine.calls.size();
  EXPECT_EQ(_rewrite_all_paras_force(U""), U"");
  EXPECT_EQ(engine.calls.size(), calls);
}

TEST(RewriteAllParasForce, SingleLineBreaksKeepOneParagraphPerLine) {
  // The three paragraphs of a block went to the engine as one paragraph,
  // whose answer could merge them.
  fake_engine engine([](const engine_call& c) { return U"改" + c.user() + U"。\n\n补。"; });
  EXPECT_EQ(to_utf8(_rewrite_all_paras_force(U"一，甲\n二，乙\n三，丙\n\n四，丁")),
            to_utf8(U"改一，甲。\n补。\n改二，乙。\n补。\n改三，丙。\n补。\n\n改四，丁。\n补。"));
  ASSERT_EQ(engine.calls.size(), 4u);
  EXPECT_EQ(engine.calls[1].user(), U"二，乙");
  EXPECT_EQ(engine.calls[0].system().find(U"段落铁律"), std::u32string::npos);
}

TEST(RewriteAllParasForce, HeadingsSummariesAndShortSentencesStayAsWritten) {
  // Forced, a heading came back as an invented sentence.
  fake_engine engine([](const engine_call& c) { return U"关于" + c.user() + U"，其实要从去年说起。"; });
  const std::u32string source =
      U"一、活动背景\n\n摘要：本文回顾这次活动\n\n大家都很满意。\n\n活动筹备了三个月，参加的人很多。";
  EXPECT_EQ(to_utf8(_rewrite_all_paras_force(source)),
            to_utf8(U"一、活动背景\n\n摘要：本文回顾这次活动\n\n大家都很满意。\n\n"
                    U"关于活动筹备了三个月，参加的人很多。，其实要从去年说起。"));
  ASSERT_EQ(engine.calls.size(), 1u);
}

}  // namespace
}  // namespace scriv::article
