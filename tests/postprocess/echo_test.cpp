#include <gtest/gtest.h>

#include "postprocess/postprocess.h"
#include "pp_test_util.h"

namespace scriv::postprocess {
namespace {

using testing::run;
using testing::text_case;
using testing::u32;
using testing::u8;

struct echo_case {
  const char* sentence;
  bool weak_test;    // _is_echo_sentence
  bool strong_test;  // _is_echo_sentence_strong
};

TEST(EchoSentence, BothTests) {
  const echo_case cases[] = {
      {"", false, false},
      // 9 code points: never an echo; 10 with the same three rule words.
      {"禁止合并拆分句子。", false, false},
      {"禁止合并或拆分句子。", true, false},
      // Exactly two rule words: the opening's ratio to the rule text decides.
      {"请保持原文的结构，不要拆分句子。", true, true},
      {"这些数据被保留在档案馆中供研究者查阅。", false, false},
      // Overlapping entries count separately: 原样保留 brings 原样保留 and 保留.
      {"他把这些东西原样保留下来了，一直到今天。", false, false},
      {"请把原文原样保留，每一句都别动。", true, false},
      {"他的说法大约只保留了三成数据。", true, true},
      {"本段包含以下数字：3、5。", false, true},
      {"好的用户，用户需要的改写如下所示。", false, true},
      {"用户，用户", false, false},
      {"每个句子的结尾都要用句号来结束。", false, true},
      {"今天天气很好，我们去公园散步。", false, false},
      {"数字铁律：所有数字原样照抄不要动。", false, true},
      {"句子要完整地写出来不可以中途断掉。", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_is_echo_sentence(u32(c.sentence)), c.weak_test) << c.sentence;
    EXPECT_EQ(_is_echo_sentence_strong(u32(c.sentence)), c.strong_test) << c.sentence;
  }
}

// `head` padded with a filler to n code points, ending in "。".
std::u32string padded(std::u32string head, std::size_t n) {
  while (head.size() < n - 1) head += U"啊";
  return head + U"。";
}

TEST(EchoSentence, LengthLimits) {
  // Three rule words: the count test accepts up to 120 code points.
  EXPECT_TRUE(_is_echo_sentence(padded(U"禁止合并或拆分句子", 120)));
  EXPECT_FALSE(_is_echo_sentence(padded(U"禁止合并或拆分句子", 121)));
  // 句子划分 with an action word is a strong echo at any length up to 160.
  const std::u32string rule7 = U"保留句子划分，不要合并";
  EXPECT_TRUE(_is_echo_sentence_strong(padded(rule7, 121)));
  EXPECT_TRUE(_is_echo_sentence_strong(padded(rule7, 160)));
  EXPECT_FALSE(_is_echo_sentence_strong(padded(rule7, 161)));
  EXPECT_FALSE(_is_echo_sentence(padded(rule7, 161)));
}

std::string blocks(std::string_view s) {
  return run([](std::u32string_view t) { return strip_echo_blocks(t, facts::no_guard()); }, s);
}
std::string rules(std::string_view s) {
  return run([](std::u32string_view t) { return strip_echoed_rules(t, facts::no_guard()); }, s);
}

TEST(EchoStrippers, StripEchoBlocks) {
  const text_case cases[] = {
      {"", ""},
      {"本段包含以下数字：3、5。\n\n今天天气很好，我们去公园散步。",
       "今天天气很好，我们去公园散步。"},
      {"本段包含以下数字：3、5。\n\n本段包含这些数字：7。", ""},
      {"今天很好。本段包含以下数字：3、5。明天也好。", "今天很好。明天也好。"},
      {"数据显示，该市去年GDP为1.2万亿元。同比增长百分之五。",
       "数据显示，该市去年GDP为1.2万亿元。同比增长百分之五。"},
      {"该市经济稳步增长。数据显示，GDP为1.2万亿元。",
       "该市经济稳步增长。数据显示，GDP为1.2万亿元。"},
      // A single line break is a paragraph break of the writer's article:
      // it stays, also where a line is dropped as an echo.
      {"第一段。\n第二段。", "第一段。\n第二段。"},
      {"第一段。\n本段包含以下数字：3、5。\n第三段。", "第一段。\n第三段。"},
      {"本段包含以下数字：3、5。\n本段包含这些数字：7。", ""},
      {"标题\n正文。", "标题\n正文。"},
      {"\n\n正文。\n\n", "正文。"},
      {"甲。\r\n\r\n乙。", "甲。\n乙。"},
      {"  甲。  乙 。\n\n\n\n丙。", "甲。乙 。\n\n丙。"},
  };
  for (const auto& c : cases) EXPECT_EQ(blocks(c.in), c.out) << "input: " << c.in;
}

TEST(EchoStrippers, StripEchoedRules) {
  const text_case cases[] = {
      {"", ""},
      {"本段包含以下数字：3、5。\n\n今天天气很好，我们去公园散步。",
       "今天天气很好，我们去公园散步。"},
      // A weak sentence survives only when an ordinary one follows it.
      {"数据显示，该市去年GDP为1.2万亿元。同比增长百分之五。",
       "数据显示，该市去年GDP为1.2万亿元。同比增长百分之五。"},
      {"该市经济稳步增长。数据显示，GDP为1.2万亿元。", "该市经济稳步增长。"},
      {"数据为甲。数据为乙。天晴了。", "天晴了。"},
      {"数据为甲。数据为乙。数据为丙。天晴了。", "数据为丙。天晴了。"},
      // Dropped with the echo after it; held again after an echo.
      {"数据为甲。禁止合并或拆分句子。天晴了。", "天晴了。"},
      {"禁止合并或拆分句子。数据为甲。天晴了。", "数据为甲。天晴了。"},
      {"保留", ""},
      {"没有句末标点的一段话", "没有句末标点的一段话"},
      {"第一段。\n第二段。", "第一段。第二段。"},
      {"标题\n正文。", "标题\n正文。"},
      {"\n\n正文。\n\n", "正文。"},
      {"甲。\n\n数据为乙。\n\n丙。", "甲。\n\n丙。"},
  };
  for (const auto& c : cases) EXPECT_EQ(rules(c.in), c.out) << "input: " << c.in;
}

// A sentence the source holds, or whose facts it holds, is the writer's:
// neither stripper takes it as an echo, and it is never weak. What the
// engine echoed of its prompt still goes.
TEST(EchoStrippers, TheWritersSentencesStay) {
  using testing::pair_case;
  const std::string parts = "这些内容包含三个部分，分别是出行、住宿和餐饮。";
  const std::string notice = "所有参会人员必须完整出席，禁止中途离场。";
  const pair_case cases[] = {
      // text, source, result of both strippers
      {"今年春运客流再创新高。\n\n这些内容包含三个部分。\n\n铁路部门加开了列车。",
       "今年春运客流创了新高。\n\n这些内容包含三个部分。\n\n铁路部门加开列车。",
       "今年春运客流再创新高。\n\n这些内容包含三个部分。\n\n铁路部门加开了列车。"},
      {parts, parts, parts},
      // Reworded by the engine, still close to the source sentence.
      {"这些内容分成三个部分，分别是出行、住宿和餐饮。", parts, "这些内容分成三个部分，分别是出行、住宿和餐饮。"},
      {notice, notice, notice},
      {"本段包含以下数字：3、5。\n\n" + parts, parts, parts},
  };
  for (const auto& c : cases) {
    const facts::fact_guard guard(u32(c.orig));
    EXPECT_EQ(u8(strip_echo_blocks(u32(c.text), guard)), c.out) << c.text;
    EXPECT_EQ(u8(strip_echoed_rules(u32(c.text), guard)), c.out) << c.text;
  }
  // A sentence with a number of the source is never weak, wherever it stands.
  const pair_case weak[] = {
      {"该市经济稳步增长。数据显示，去年全市GDP为1.2万亿元。", "该市经济稳步增长。数据显示，去年全市GDP为1.2万亿元。",
       "该市经济稳步增长。数据显示，去年全市GDP为1.2万亿元。"},
      {"该市经济稳步增长。数据显示，GDP达到1.2万亿元。", "去年全市GDP为1.2万亿元，经济稳步增长。",
       "该市经济稳步增长。数据显示，GDP达到1.2万亿元。"},
      // The weak sentence the source does not hold still goes.
      {"该市经济稳步增长。数据为改写后必须保留。", "该市经济稳步增长。", "该市经济稳步增长。"},
  };
  for (const auto& c : weak) EXPECT_EQ(u8(strip_echoed_rules(u32(c.text), facts::fact_guard(u32(c.orig)))), c.out) << c.text;
}

// A chat model's words to the requester go, in any of their shapes; the
// writer's own words of the same kind stay: what the source holds or
// rewords, an acknowledgement that goes on as a sentence, a heading-like
// label with content of its own.
TEST(StripChatWrapper, RemovesOnlyTheWordsAddressedToTheRequester) {
  struct row {
    const char* answer;
    const char* source;
    const char* out;
  };
  const char* src = "今年公司营收同比增长12%，达到50亿元。";
  const char* body = "今年公司的营收同比涨了12%，达到50亿元。";
  const std::string b(body);
  const row rows[] = {
      {body, src, body},
      {"", src, ""},
      // Openings: a line, a clause before the rewrite, stacked, bracketed.
      {"好的，以下是改写后的内容：\n今年公司的营收同比涨了12%，达到50亿元。", src, body},
      {"好的，以下是改写后的内容：今年公司的营收同比涨了12%，达到50亿元。", src, body},
      {"我帮你改写好了：\n\n今年公司的营收同比涨了12%，达到50亿元。", src, body},
      {"没问题，以下是降AI后的版本：今年公司的营收同比涨了12%，达到50亿元。", src, body},
      {"改写如下：今年公司的营收同比涨了12%，达到50亿元。", src, body},
      {"好的！\n根据你的要求，我对原文进行了改写，请查收：\n今年公司的营收同比涨了12%，达到50亿元。", src, body},
      {"**改写后：**\n今年公司的营收同比涨了12%，达到50亿元。", src, body},
      {"当然可以。这是润色后的文章：\n今年公司的营收同比涨了12%，达到50亿元。", src, body},
      // Closings: a wish, an offer, a pointer back, on its line or after the text.
      {"今年公司的营收同比涨了12%，达到50亿元。希望对你有帮助！", src, body},
      {"今年公司的营收同比涨了12%，达到50亿元。\n\n希望这个版本能满足你的需要。如需调整，随时告诉我！", src,
       body},
      {"今年公司的营收同比涨了12%，达到50亿元。\n以上就是改写后的内容。", src, body},
      {"好的，以下是改写后的内容：\n今年公司的营收同比涨了12%，达到50亿元。\n祝工作顺利！", src, body},
      // The writer's: the source holds it or rewords it, or it says more.
      {"好的，我们明天见。", "行，我们明天见。", "好的，我们明天见。"},
      {"好，我们出发吧。今天不早了。", "走吧，出发。今天不早了。", "好，我们出发吧。今天不早了。"},
      {"以下是本次会议的主要议题：\n一、预算。", "以下是本次会议的主要议题：\n一、预算。",
       "以下是本次会议的主要议题：\n一、预算。"},
      {"下面是修改后的方案：\n一、预算。", "以下为调整过的方案：\n一、预算。", "下面是修改后的方案：\n一、预算。"},
      {"最后，祝大家新春愉快！", "最后，祝各位新春快乐！", "最后，祝大家新春愉快！"},
      {"会议到此结束。祝各位新春快乐！", "会议结束了。祝大家新春快乐！", "会议到此结束。祝各位新春快乐！"},
      {"如果需要修改，请联系管理员。", "需要修改的，请联系管理员。", "如果需要修改，请联系管理员。"},
      {"希望大家按时到场。", "请大家按时到场。", "希望大家按时到场。"},
      // An answer that is nothing but a wrapper has no rewrite in it.
      {"好的，以下是改写后的内容：", src, ""},
  };
  for (const auto& r : rows)
    EXPECT_EQ(u8(strip_chat_wrapper(u32(r.answer), u32(r.source))), r.out) << r.answer;
}

}  // namespace
}  // namespace scriv::postprocess
