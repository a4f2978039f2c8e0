#include <gtest/gtest.h>

#include <string>

#include "postprocess/postprocess.h"
#include "pp_test_util.h"

namespace scriv::postprocess {
namespace {

using testing::pair_case;
using testing::text_case;
using testing::u32;
using testing::u8;

std::string light(std::string_view text, std::string_view orig = {}) {
  return u8(_light_postprocess(u32(text), facts::fact_guard(u32(orig))));
}

// Rows of the phrase table, each through the rewrite as the writer's text
// meets it. Rows that changed a claim or a quantity are gone (明显, 普遍,
// 权力), and so are those that broke a collocation (开始 → 着手, 管理 →
// 治理, ...); some rows mend what a rewrite broke (二格外钟 for 二十分钟).
TEST(LightRewriteTable, RowsActOnTheirPhrases) {
  const text_case cases[] = {
      {"真正的权力在谁手里？", "实权在谁手里？"},
      // 说白了 has two rows: the first acts on every occurrence, so the
      // second (归根结底) finds none.
      {"说白了，他来了；说白了，她也来了。", "说到底，他来了；说到底，她也来了。"},
      {"等了二格外钟。", "等了二十分钟。"},
      {"他从安卓阵营跳了出来。", "他从安卓用户群跳了出来。"},
  };
  for (const auto& c : cases) EXPECT_EQ(light(c.in), c.out) << "input: " << c.in;
}

// A row acts only where its result keeps the collocation.
TEST(LightRewrite, PhraseRowsKeepTheirCollocations) {
  const text_case cases[] = {
      {"他向大家表示热烈的欢迎。", "他向大家表示热烈的欢迎。"},
      {"他表示，明天会到。", "他称，明天会到。"},
      {"她出现在舞台上。", "她出现在舞台上。"},
      {"问题出现了。", "问题冒出了。"},
      {"公司增加了投入。", "公司增加了投入。"},
      {"今年游客增加，", "今年游客增多，"},
      {"要减少浪费。", "要减少浪费。"},
      {"天开始下雨了。", "天开始下雨了。"},
      {"这一点尤其重要。", "这一点尤其重要。"},
      {"请特别提醒孩子。", "请特别提醒孩子。"},
      {"他来自北京。", "他来自北京。"},
      {"他负责管理这块业务。", "他负责管理这块业务。"},
      {"日子越来越好。", "日子越来越好。"},
  };
  for (const auto& c : cases) EXPECT_EQ(light(c.in), c.out) << c.in;
}

TEST(LightRewrite, PhraseStageWithoutSource) {
  const text_case cases[] = {
      {"但是他来了。", "不过他来了。"},
      {"他来了。", "他来了。"},
      {"因此他走了，所以我留下。", "因此他走了，因此我留下。"},
      {"说白了，这样。", "说到底，这样。"},
      // 不过如此 is a word of its own: row 59 no longer cuts into it.
      {"说白了，不过如此。", "说到底，不过如此。"},
      {"说白了，不过他来了。", "不过他来了。"},
      {"尤其是他，特别是你。", "尤其是他，尤其是你。"},
      {"权力\n\n  真正的权力", "权力\n\n  实权"},
      // A row never re-applies to what it already produced.
      {"旗舰机", "旗舰机型"},
      {"旗舰机型", "旗舰机型"},
      {"再看", "再来看看"},
      {"再看看", "再看看"},
      {"旗舰机和旗舰机型", "旗舰机型和旗舰机型"},
  };
  for (const auto& c : cases) EXPECT_EQ(light(c.in), c.out) << "input: " << c.in;
}

TEST(LightRewrite, WithSource) {
  const std::string far = "完全无关的另一段原文内容在这里";
  // 10 + "，" + 10 + "，" + 22 + "。" = 45 code points.
  const std::string part1 = "甲乙丙丁戊己庚辛壬癸";
  const std::string part2 = "子丑寅卯辰巳午未申酉";
  const std::string part3 = "一二三四五六七八九十壹贰叁肆伍陆柒捌玖拾佰仟";
  const std::string s45 = part1 + "，" + part2 + "，" + part3 + "。";
  const pair_case cases[] = {
      // Nothing changed and the source is far: the stock opener.
      {"他来了。。", far, "说白了，他来了。"},
      // The closing "。" goes only where no other end mark stands.
      {"他来了？", far, "说白了，他来了？"},
      {"  其实他来了。", far, "  其实他来了。"},
      {"我们走吧。", far, "我们走吧。"},
      // The phrase stage changed it: no opener.
      {"但是他来了。", far, "不过他来了。"},
      // Very close to the source: the sentence stages.
      {"好的。我知道了。", "好的。我知道了。", "好的，我知道了。"},
      {"甲。乙。丙。", "甲。乙。丙。", "甲，乙。丙。"},
      {"甲。乙。丙。丁。", "甲。乙。丙。丁。", "甲，乙。丙，丁。"},
      {s45, s45, (part1 + "，" + part2 + "。" + part3 + "。")},
      // A ratio of exactly 0.8 starts neither stage.
      {"甲。乙。", "甲。乙。丙丁", "说白了，甲。乙。"},
      // Paragraph breaks of a whole article survive the sentence stages.
      {"好的。我知道了。\n\n甲。乙。丙。", "好的。我知道了。\n\n甲。乙。丙。",
       "好的，我知道了。\n\n甲，乙。丙。"},
      // Fact audit: the opener never goes in front of a heading, nor the
      // closing mark after one; a text of headings alone stays as it is.
      {"一、项目概况\n\n全长292公里。", far, "一、项目概况\n\n说白了，全长292公里。"},
      {"全长292公里。\n\n二、建设进展", far, "说白了，全长292公里。\n\n二、建设进展"},
      {"一、项目概况\n\n其实全长292公里。", far, "一、项目概况\n\n其实全长292公里。"},
      {"一、项目概况", far, "一、项目概况"},
      // The closing mark goes after the words, never after the blank line.
      {"他来了。\n\n", far, "说白了，他来了。\n\n"},
      // Empty text stays empty, whatever the source.
      {"", far, ""},
      {"", "", ""},
      {"  \n", far, "  \n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(light(c.text, c.orig), c.out) << "text: " << c.text << " orig: " << c.orig;
    EXPECT_EQ(light(c.text, c.orig), light(c.text, c.orig)) << "not deterministic: " << c.text;
  }
}

// The phrase table replaces a phrase only where it stands as a word of its
// own: not inside a title, a quotation or a longer word, not a noun of a
// compound name, and never by a non-word.
TEST(LightRewrite, PhrasesOnlyAsWordsOfTheirOwn) {
  const text_case cases[] = {
      {"韩剧《来自星星的你》很火。", "韩剧《来自星星的你》很火。"},
      {"他说：“来自农村的孩子更努力。”", "他说：“来自农村的孩子更努力。”"},
      {"香港特别行政区政府发布通告。", "香港特别行政区政府发布通告。"},
      {"国家市场监督管理总局发布新规。", "国家市场监督管理总局发布新规。"},
      {"国家外汇管理局公布数据。", "国家外汇管理局公布数据。"},
      {"最高国家权力机关是全国人大。", "最高国家权力机关是全国人大。"},
      {"请联系项目负责人。", "请联系项目负责人。"},
      {"这块手表很贵。", "这块手表很贵。"},
      {"一开始就错了。", "一开始就错了。"},
      {"越来越多的人来到这里。", "越来越多的人来到这里。"},
      {"村里有不少个体户。", "村里有不少个体户。"},
      // ...and where it does stand alone, the table still acts.
      {"但是他来了。", "不过他来了。"},
      {"他们认为很好。", "他们觉得很好。"},
      {"价格往往偏高。", "价格常常偏高。"},
  };
  for (const auto& c : cases) EXPECT_EQ(light(c.in), c.out) << "input: " << c.in;
}

// The stock opener goes only before ordinary prose, never before a list
// item, a title or a quotation; there the earlier stages stand.
TEST(LightRewrite, OpenerOnlyBeforeProse) {
  const std::string far = "完全无关的另一段原文内容在这里";
  const pair_case cases[] = {
      {"2. 每个人最多报两个项目。", far, "2. 每个人最多报两个项目。"},
      {"一、寒假期间值班安排", far, "一、寒假期间值班安排"},
      {"（1）按时到岗。", far, "（1）按时到岗。"},
      {"- 线上报名：关注公众号，填写报名表。", far, "- 线上报名：关注公众号，填写报名表。"},
      {"• 现场报名：到社区服务中心登记。", far, "• 现场报名：到社区服务中心登记。"},
      {"关于做好2024年寒假期间校园安全管理工作的通知", far,
       "关于做好2024年寒假期间校园安全管理工作的通知"},
      {"“态度决定未来。”他说。", far, "“态度决定未来。”他说。"},
      {"《平凡的世界》写的是农村。", far, "《平凡的世界》写的是农村。"},
      // a greeting or address, a dateline, a label, a speaker's words
      {"各位来宾，大家好！", far, "各位来宾，大家好！"},
      {"尊敬的各位领导：今天我们相聚在这里。", far, "尊敬的各位领导：今天我们相聚在这里。"},
      {"亲爱的同学们，新学期开始了。", far, "亲爱的同学们，新学期开始了。"},
      {"大家好，欢迎收看本期节目。", far, "大家好，欢迎收看本期节目。"},
      {"Hi 小李,小王：周末一起去爬山吧。", far, "Hi 小李,小王：周末一起去爬山吧。"},
      {"本报讯（记者 王芳）市消协发布投诉情况。", far, "本报讯（记者 王芳）市消协发布投诉情况。"},
      {"新华社北京3月5日电 会议今天开幕。", far, "新华社北京3月5日电 会议今天开幕。"},
      {"3月15日，市消协发布了投诉情况。", far, "3月15日，市消协发布了投诉情况。"},
      {"据新华社报道，会议今天开幕。", far, "据新华社报道，会议今天开幕。"},
      {"活动时间：每周六上午。", far, "活动时间：每周六上午。"},
      {"教学目标：学会十以内的加法。", far, "教学目标：学会十以内的加法。"},
      {"①按时到岗。", far, "①按时到岗。"},
      {"【提示】雨天路滑。", far, "【提示】雨天路滑。"},
      {"他说：“我明天就到。”", far, "他说：“我明天就到。”"},
      // ordinary prose still takes it
      {"真的吗？", far, "说白了，真的吗？"},
      {"这家店的面很好吃，价格也不贵。", far, "说白了，这家店的面很好吃，价格也不贵。"},
  };
  for (const auto& c : cases) EXPECT_EQ(light(c.text, c.orig), c.out) << "text: " << c.text;
}

// The split never leaves a fragment: no cut right after a conditional,
// concessive, causal or time clause, a nominal 的 clause or a lone
// connective, nor before the consequence of a clause waiting for one.
TEST(LightRewrite, SplitLeavesNoFragment) {
  const text_case kept_whole[] = {
      {"借阅的图书须在三十天之内按时归还，如果逾期，每天按每册零点一元收取滞纳金并暂停借阅资格一个月。", ""},
      {"任何单位和个人违反本规定，未经许可擅自占用道路造成损害的，要承担侵权责任并赔偿相应的全部损失。", ""},
      {"这款办公软件的界面简洁操作方便，此外，它还支持多人同时在线编辑同一份文档并自动保存历史版本。", ""},
      {"虽然今天早上的天气很冷，而且风也很大，我们还是按照原定的计划准时出发去爬山了，大家都很开心。", ""},
      {"公司今年业绩不错，由于原材料价格上涨，下半年的利润比上半年略有下降，但全年仍然实现了增长。", ""},
      {"今年的志愿者活动报名非常踊跃，等到名额全部报满的时候，组委会就不再接受任何新的报名申请了。", ""},
  };
  for (const auto& c : kept_whole) {
    const std::u32string s = u32(c.in);
    ASSERT_GE(s.size(), 45u) << c.in;
    EXPECT_EQ(u8(_split_long_sentence(s)), c.in);
  }
  // A cut after a whole clause still stands, after a condition's
  // consequence too.
  EXPECT_EQ(u8(_split_long_sentence(
                u32("借阅的图书须在三十天之内按时归还，如果逾期，每天按每册零点一元收取滞纳金，请各位读者按时归还。"))),
            "借阅的图书须在三十天之内按时归还，如果逾期，每天按每册零点一元收取滞纳金。请各位读者按时归还。");
  EXPECT_EQ(u8(_split_long_sentence(
                u32("如果逾期未还，每天按每册零点一元收取滞纳金，滞纳金最多不超过图书定价，请各位读者按时归还图书。"))),
            "如果逾期未还，每天按每册零点一元收取滞纳金。滞纳金最多不超过图书定价，请各位读者按时归还图书。");
}

TEST(LightRewrite, SentenceStages) {
  const std::u32string s44 =
      U"甲乙丙丁戊己庚辛壬癸，子丑寅卯辰巳午未申酉，一二三四五六七八九十壹贰叁肆伍陆柒捌玖拾佰。";
  ASSERT_EQ(s44.size(), 44u);
  EXPECT_EQ(_split_long_sentence(s44), s44);
  EXPECT_EQ(u8(_split_long_sentence(U"  " + s44.substr(0, 43) + U"仟。 短句。")),
            "甲乙丙丁戊己庚辛壬癸，子丑寅卯辰巳午未申酉。一二三四五六七八九十壹贰叁肆伍陆柒捌玖拾佰"
            "仟。短句。");
  // A question or an exclamation keeps its mark: it opens no merged pair.
  EXPECT_EQ(u8(_merge_short_sentences(U"甲。乙！丙？丁")), "甲，乙！丙？丁");
  EXPECT_EQ(u8(_merge_short_sentences(U"你来吗？我马上就到。")), "你来吗？我马上就到。");
  // A comma between digits is no clause mark.
  const std::u32string visitors =
      U"今年全市共接待游客1,256,000人次，旅游收入也创下了历史新高并且再次刷新了全省的接待纪录。";
  ASSERT_GE(visitors.size(), 45u);
  EXPECT_EQ(u8(_split_long_sentence(visitors)), u8(visitors));
  EXPECT_EQ(
      u8(_merge_short_sentences(U"甲。 这是一个超过十六个字的很长很长很长的句子。乙。\n丙。")),
      "甲。这是一个超过十六个字的很长很长很长的句子。乙，丙。");
  EXPECT_DOUBLE_EQ(_sim(U"", U""), 1.0);
}

}  // namespace
}  // namespace scriv::postprocess
