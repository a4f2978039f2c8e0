#include <gtest/gtest.h>

#include <string>

#include "postprocess/postprocess.h"
#include "pp_test_util.h"

namespace scriv::postprocess {
namespace {

using testing::run;
using testing::text_case;
using testing::u8;
using testing::u32;

std::string chain(std::string_view s) {
  return run([](std::u32string_view t) { return reduce_ai_post_process(t, facts::no_guard()); }, s);
}
std::string thin(std::string_view s) {
  return run([](std::u32string_view t) { return reduce_ai_stage4_visual(t, facts::no_guard()); }, s);
}
std::string hard(std::string_view s) {
  return run([](std::u32string_view t) { return reduce_ai_hard_replace(t); }, s);
}

// Rows of the stock-phrase table, each through the stage as the writer's
// text meets it: the longer phrase that opens the table, a row whose
// ellipses are literal text (no frame pattern reads it), and the two long
// rows at its end.
TEST(AiTraceTables, RowsActOnTheirPhrases) {
  const text_case cases[] = {
      {"你是否遇到过这样的情况：", "你有没有碰过这种事："},
      {"他并不是真的……而是……", "他不是真的……其实是……"},
      {"真正的爱人会懂得她的意思，能够看出她的讽刺。", "真正爱你的人，不用你说也懂你想要什么。"},
      {"她这么做，以表达对你的关心与期望。", "她这么做，来表达她的关心和期待。"},
  };
  for (const auto& c : cases) EXPECT_EQ(hard(c.in), c.out) << "input: " << c.in;
}

TEST(AiTraceThinning, Table) {
  const std::string long_line = [] {
    std::string s;
    for (int i = 0; i < 5; ++i) s += "一二三四五六七八九十一二。";  // 13 x 5 = 65
    return s;
  }();
  std::string long_thinned = long_line;
  {
    // The 3rd and 4th full stops become commas.
    std::u32string t = testing::u32(long_line);
    int seen = 0;
    for (char32_t& c : t) {
      if (c == U'。' && (++seen == 3 || seen == 4)) c = U'，';
    }
    long_thinned = u8(t);
  }
  const text_case cases[] = {
      {"", ""},
      {"甲。乙。丙。丁。", "甲。乙，丙，丁。"},
      {"甲。乙。", "甲。乙。"},
      {long_line, long_thinned},
      {"　　段落一。二。三。四。", "段落一。二，三，四。"},
      {"　　段落一。二。", "　　段落一。二。"},
      // The point of a list marker stays a point, so the line reads as a
      // numbered item and is left alone like every heading-like line.
      {"1. 第一点。第二。第三。第四。", "1. 第一点。第二。第三。第四。"},
      {"1.5倍的增长。第二。第三。第四。", "1.5倍的增长。第二。第三。第四。"},
      {"一、甲。乙。丙。丁。", "一、甲。乙。丙。丁。"},
      {"【注】甲。乙。丙。丁。", "【注】甲。乙。丙。丁。"},
      {"标题：甲。乙。丙。丁。", "标题：甲。乙。丙。丁。"},
      {"甲。乙。丙。丁。\n\n  \n戊。己。庚。", "甲。乙，丙，丁。\n\n  \n戊。己，庚。"},
  };
  for (const auto& c : cases) EXPECT_EQ(thin(c.in), c.out) << "input: " << c.in;
}

TEST(AiTraceHardReplace, Table) {
  const text_case cases[] = {
      {"", ""},
      // Phrase rows run before normalisation, so an ASCII colon misses the row
      // written with a full-width one.
      {"你是否遇到过这样的情况:", "你有没有碰过这样的情况:"},
      {"你是否遇到过这样的情况：", "你有没有碰过这种事："},
      {"众所周知，在当今社会", "大家都知道，现在"},
      {"并不是真的喜欢，而是习惯", "不是真的喜欢，其实是习惯"},
      {"进行分析并加以利用", "分析并利用"},
      // A row never re-applies to what it already produced.
      {"很重要的意义", "很重要的意义"},
      {"重要的意义", "很重要的意义"},
  };
  for (const auto& c : cases) EXPECT_EQ(hard(c.in), c.out) << "input: " << c.in;
}

TEST(AiTracePostProcess, Table) {
  const text_case cases[] = {
      {"", ""},
      {"甲。乙。丙。丁。", "甲。乙，丙，丁。"},
      {"也就是说，说白了，我们", "说白了，我们"},
      {"首先，我们走。其次，他来。", "我们走。他来。"},
      {"当他回来时，天黑了。", "他回来的时候，天黑了。"},
      {"在学习的过程中", "在学习的时候"},
      {"通过阅读的方式来提高", "用阅读来提高"},
      {"你是否遇到过这样的情况:", "你有没有碰过这样的情况："},
      {"5元元", "5元"},
      {"5元元元", "5元元"},
      {"3.5斤斤米", "3.5斤米"},
      {"中 文", "中文"},
      {"中 文 字", "中文 字"},
      {"第一段。\n\n第二段", "第一段。\n\n第二段"},
      // A blank line is a paragraph break, after a long title too.
      {"这一行没有句末标点而且已经超过了二十个字的长度\n\n正文",
       "这一行没有句末标点而且已经超过了二十个字的长度\n\n正文"},
      {"这一行没有句末标点而且已经超过了二十个字的长度\n正文",
       "这一行没有句末标点而且已经超过了二十个字的长度正文"},
      {"大家好，我是小王。今天天气好。", "今天天气好。"},
      {"我是一名记者。今天", "今天"},
      {"今天。\n\n我是一名记者。", "今天。\n\n我是一名记者。"},
      {"Hello, 我是小王。正文。", "正文。"},
      {"亲爱的朋友们，2024年就要过去了。正文。", "正文。"},
      {"朋友们，今天聊聊天气。正文。", "正文。"},
      {"修改说明：xx\n正文", "\n\n正文"},
      {"已精简至800字\n正文", "\n\n正文"},
      {"正文\n有时候还会出现这种情况\n结尾", "正文\n\n结尾"},
      // The tag's comma goes with it: no clause starts with "，".
      {"用户，你好。他说。用户我觉得", "你好。他说。我觉得"},
      {"我是张三，来自北京。", "我是张三，来自北京。"},
      {"文本 【NUM_2】 结束", "文本结束"},
      // An underscore inside a Latin word is part of the name.
      {"snake_case", "snake_case"},
      {"打开file_name.txt查看", "打开file_name.txt查看"},
      {"{NUM_3}元", "元"},
      {"#1 标题", "1 标题"},
      {"### 小节\n正文。", "小节\n正文。"},
      {"波浪~~号", "波浪号"},
      {"百分之五十", "50%"},
      // The sign form survives normalisation, ASCII or full-width.
      {"占比六十%，增长五十％。", "占比60%，增长50%。"},
      {"约百分之五十%。", "约50%。"},
      {"本段包含以下数字：3、5。\n\n今天天气很好，我们去公园散步。",
       "今天天气很好，我们去公园散步。"},
      {"气温-5度，版本1.2.3。", "气温-5度，版本1.2.3。"},
      // No step changes a number's value.
      {"销量暴涨1万%。", "销量暴涨1万%。"},
      {"上涨3千%。", "上涨3千%。"},
      {"增长2.5万%。", "增长2.5万%。"},
      {"新规于2024-05-01起施行。", "新规于2024-05-01起施行。"},
      {"票价为1,000元。", "票价为1,000元。"},
  };
  for (const auto& c : cases) EXPECT_EQ(chain(c.in), c.out) << "input: " << c.in;
}

// Stock-phrase patterns act only on their own frame: 当…时 where 当 opens
// and 时 closes it as words, 首先/其次 with their comma wherever they stand,
// a doubled unit only where the second is no start of a word.
TEST(AiTracePostProcess, PatternsKeepTheWritersWords) {
  const text_case cases[] = {
      {"当地村民单程要走2个小时，路很难走。", "当地村民单程要走2个小时，路很难走。"},
      {"事故发生在当天下午3时，无人受伤。", "事故发生在当天下午3时，无人受伤。"},
      {"当年他们同时出发时，天还没亮。", "当年他们同时出发时，天还没亮。"},
      {"我们应当按时完成任务时，才能休息。", "我们应当按时完成任务时，才能休息。"},
      {"相当多的人及时赶到时，火已灭了。", "相当多的人及时赶到时，火已灭了。"},
      {"会议定在当天下午三时，请准时。", "会议定在当天下午三时，请准时。"},
      {"当你遇到问题时，先别慌。", "你遇到问题的时候，先别慌。"},
      {"当我们面对困难时，要坚持。", "我们面对困难的时候，要坚持。"},
      // enumerations
      // the machine's own enumeration loses its stock markers too
      {"需要三样材料：首先，户口本；其次，身份证；最后，照片。", "需要三样材料：户口本；身份证；最后，照片。"},
      {"首先，报名；其次，缴费；第三，考试。", "报名；缴费；第三，考试。"},
      {"首先，报名。\n最后，考试。", "报名。\n最后，考试。"},  // another paragraph
      {"首先，报名；其次，缴费。", "报名；缴费。"},
      // doubled units
      {"村里已经有36个个体户，日子好了。", "村里已经有36个个体户，日子好了。"},
      {"开了5个个人账户。", "开了5个个人账户。"},
      {"买了3个个苹果。", "买了3个苹果。"},
      {"共花了50元元。", "共花了50元。"},
  };
  for (const auto& c : cases) EXPECT_EQ(chain(c.in), c.out) << "input: " << c.in;
}

// A paragraph break stays: a blank line always, a single line break after a
// line the source has as a paragraph of its own (a long title, list items
// without an end mark). A break inside a sentence still goes.
TEST(AiTracePostProcess, KeepsParagraphBreaks) {
  const testing::pair_case cases[] = {
      {"关于做好2024年寒假期间校园安全管理工作的通知\n\n各学院、各部门：现将有关事项通知如下。", "",
       "关于做好2024年寒假期间校园安全管理工作的通知\n\n各学院、各部门：现将有关事项通知如下。"},
      {"录取通知书原件，以及身份证复印件\n\n近期免冠照片4张，背面写上姓名", "",
       "录取通知书原件，以及身份证复印件\n\n近期免冠照片4张，背面写上姓名"},
      {"录取通知书原件，以及身份证复印件\n近期免冠照片4张，背面写上姓名",
       "录取通知书原件，以及身份证复印件\n近期免冠照片4张，背面写上姓名",
       "录取通知书原件，以及身份证复印件\n近期免冠照片4张，背面写上姓名"},
      {"他昨天去了\n北京开会。", "他昨天去了北京开会。", "他昨天去了北京开会。"},
      // the stock opener stands once in an article, unless the source has it
      {"说白了，甲来了。\n\n说白了，乙走了。\n\n说白了，丙留下。", "甲来了。\n\n乙走了。\n\n丙留下。",
       "说白了，甲来了。\n\n乙走了。\n\n丙留下。"},
      {"说白了，甲来了。\n\n说白了，乙走了。", "说白了，甲来了。\n\n乙走了。",
       "说白了，甲来了。\n\n说白了，乙走了。"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::run2([](std::u32string_view t,
                               std::u32string_view s) { return reduce_ai_post_process(t, facts::fact_guard(s)); },
                            c.text, c.orig),
              c.out)
        << "input: " << c.text;
  }
}

// A heading keeps its own line: the break after it used to vanish because
// both sides are Chinese characters.
TEST(AiTracePostProcess, KeepsBreakAfterHeading) {
  const text_case cases[] = {
      {"标题\n\n正文", "标题\n\n正文"},
      // A heading keeps its inner space: it parts the number from the title.
      {"第一章 春天\n\n正文。", "第一章 春天\n\n正文。"},
      {"标题\n正文。", "标题\n正文。"},
      {"一、总体情况\n\n今年收入增长。\n\n二、存在问题\n\n成本偏高。",
       "一、总体情况\n\n今年收入增长。\n\n二、存在问题\n\n成本偏高。"},
  };
  for (const auto& c : cases) EXPECT_EQ(chain(c.in), c.out) << "input: " << c.in;
}

// What the source holds at the place is the writer's: the opening
// self-introduction and the subject 用户 stay; an opener or tag the engine
// added still goes.
TEST(AiTracePostProcess, KeepsTheWritersOpeningAndSubjects) {
  using testing::pair_case;
  const pair_case cases[] = {
      // text, source, result
      {"我是一名退休教师。今年我七十岁了，身体还算硬朗。", "我是一名退休教师。今年我七十岁了，身体还不错。",
       "我是一名退休教师。今年我七十岁了，身体还算硬朗。"},
      // The engine reworded the writer's opening: still the writer's.
      {"我是个退休的老师。今年我七十岁了。", "我是一名退休教师。今年我七十岁了。",
       "我是个退休的老师。今年我七十岁了。"},
      {"大家好，我是小王，今天说说春游。", "大家好，我是小王，今天讲讲春游的事。",
       "大家好，我是小王，今天说说春游。"},
      {"我是张三，来自北京。", "我是张三，来自北京市。", "我是张三，来自北京。"},
      {"用户这两年增长很快，平台也扩了容。", "用户这两年增长很快，平台随之扩容。",
       "用户这两年增长很快，平台也扩了容。"},
      {"产品上线了。用户这几年涨得很快。", "产品已经上线。用户这两年增长很快。",
       "产品上线了。用户这几年涨得很快。"},
      // Not in the source: the engine's greeting and tags go.
      {"大家好，我是小助手。今年我七十岁了。", "今年我七十岁了。", "今年我七十岁了。"},
      {"用户我觉得这两年增长很快。", "这两年增长很快。", "我觉得这两年增长很快。"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(u8(reduce_ai_post_process(u32(c.text), facts::fact_guard(u32(c.orig)))), c.out) << "input: " << c.text;
}

}  // namespace
}  // namespace scriv::postprocess

namespace scriv::postprocess {
namespace {

// The chain's second normalisation (in the thinning) keeps what the first
// kept: the writer's quotation and a Latin name's underscore.
TEST(AiTracePostProcess, KeepsTheSourcesQuotationsThroughTheChain) {
  const testing::pair_case cases[] = {
      {"老师说：“态度决定未来。”他笑了。", "老师说：“态度决定未来。”", "老师说：“态度决定未来。”他笑了。"},
      {"老师说：“态度决定未来。”他笑了。", "老师说态度决定未来。", "老师说：态度决定未来。他笑了。"},
      {"变量名写作snake_case。", "变量名写作snake_case。", "变量名写作snake_case。"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::run2([](std::u32string_view t,
                               std::u32string_view s) { return reduce_ai_post_process(t, facts::fact_guard(s)); },
                            c.text, c.orig),
              c.out)
        << "input: " << c.text;
  }
}

}  // namespace
}  // namespace scriv::postprocess
