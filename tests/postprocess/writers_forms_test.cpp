// Correct rewrites of many kinds pass the closing chain, the light rewrite
// and the compression with nothing taken from what the source writes: marks
// of Latin text, times and scores, codes, ranges, list markers, headings,
// vague percentages, quotations, names. And the rules that used to damage
// them still do their work where the source gives no such evidence.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "facts/facts.h"
#include "postprocess/cleanup.h"
#include "postprocess/postprocess.h"
#include "postprocess/punctuation.h"
#include "pp_test_util.h"

namespace scriv::postprocess {
namespace {

using testing::pair_case;
using testing::u32;
using testing::u8;

std::string chain(const std::string& text, const std::string& source) {
  return u8(reduce_ai_post_process(u32(text), facts::fact_guard(u32(source))));
}

// text (a correct rewrite), its source: the chain leaves the text as it is.
std::size_t text_count(std::u32string_view s, std::u32string_view w) {
  std::size_t n = 0;
  for (std::size_t at = s.find(w); at != std::u32string_view::npos; at = s.find(w, at + 1)) ++n;
  return n;
}

struct kept_case {
  std::string text, source;
};

// Correct rewrites of academic, legal, technical and dialogue text: what
// the source writes verbatim beyond Han text is what no step may touch.
const kept_case VERBATIM_KINDS[] = {
      // academic: citations, statistics, symbols
      {"研究发现两组差异显著（p<0.05），R²=0.87，样本量n=120（Smith et al., 2020）。",
       "研究表明两组差异显著（p<0.05），R²=0.87，样本量n=120（Smith et al., 2020）。"},
      {"如文献[1]所述，成绩≥90分的学生占12.5%。", "正如文献[1]所指出的，成绩≥90分的学生占12.5%。"},
      {"排放的CO₂约有30%被海洋吸收，α系数为0.35。", "约30%的CO₂排放被海洋吸收，α系数是0.35。"},
      // legal and government
      {"根据国发〔2023〕15号文件第十二条的规定，本办法自2024年1月1日起施行。",
       "依照国发〔2023〕15号文件第十二条，本办法从2024年1月1日起施行。"},
      {"申请人应当提交以下材料：①身份证明；②收入证明；③住房证明。",
       "申请人须提交下列材料：①身份证明；②收入证明；③住房证明。"},
      // the space after an article's number, as the source writes it
      {"第二条 电动自行车要依法登记，拿到号牌以后才能上路行驶。\n第三条 驾驶人要戴安全头盔。",
       "第二条 电动自行车应当依法登记，取得号牌后方可上道路行驶。\n第三条 驾驶人应当佩戴安全头盔。"},
      // technical: paths, versions, identifiers, addresses
      {"配置文件在/etc/nginx/nginx.conf，升级到v2.3.1后把max_retry_count改成5。",
       "配置文件位于/etc/nginx/nginx.conf，升级至v2.3.1之后将max_retry_count设为5。"},
      {"简历请发到hr@abc-tech.com.cn，邮件标题注明user_id。", "简历请投递至hr@abc-tech.com.cn，标题注明user_id。"},
      {"他既会F#，也会C++。", "他不仅会F#，还会C++。"},
      // dialogue and quotations
      {"“你今天几点下班？”她问。“大概晚上8点。”他答。", "她问：“你今天几点下班？”他回答：“大概晚上8点。”"},
      {"老张笑着说：“这件事我早就知道了。”", "老张笑道：“这件事我早知道了。”"},
};

TEST(WritersForms, CorrectRewritesPassTheClosingChainUnchanged) {
  const kept_case cases[] = {
      // times, scores and ratios: 20:00 is one clock time, 6:4 one score
      {"会议今晚20:00开始，请大家准时到场。", "会议于今晚20:00开始，请准时参加。"},
      {"主队6:4击败了客队。", "主队以6:4战胜客队。"},
      {"两种溶液按3:1的比例混合。", "两种溶液以3:1的比例混合。"},
      // Latin text keeps its own marks
      {"Prof. Zhang在会上做了报告。", "Prof. Zhang在会上作了报告。"},
      {"他在邮件最后写道：“Please confirm by Friday.”", "他在邮件末尾写道：“Please confirm by Friday.”"},
      {"先执行docker --version查看版本，再运行pip install -r requirements.txt。",
       "先运行docker --version检查版本，然后执行pip install -r requirements.txt。"},
      {"文件存放在C:\\Users\\data目录中。", "文件保存在C:\\Users\\data目录下。"},
      {"结果显著（p<0.05），相关系数r>0.8。", "结果显著（p<0.05），相关系数r>0.8。"},
      // codes and ranges the source writes with a dash or tilde
      {"咨询请拨2345-6789。", "咨询电话2345-6789。"},
      {"利润率大约在10%~20%。", "利润率约为10%~20%。"},
      {"工期预计3天~5天。", "工期约3天~5天。"},
      // lists and headings of a markdown source
      {"需要的材料：\n- 身份证\n- 户口本", "所需材料：\n- 身份证\n- 户口本"},
      {"# 项目简介\n\n本项目用于数据分析。", "# 项目简介\n\n本项目用来做数据分析。"},
      {"第三章 走进新时代\n\n本章讲的是新时代的故事。", "第三章 走进新时代\n\n本章讲述新时代的故事。"},
      {"报名须知\n携带身份证原件\n近期免冠照片两张", "报名须知\n身份证原件\n免冠照片两张"},
      // vague amounts, dialogue, quantities
      {"调查显示，百分之二三十的人支持。", "调查显示，百分之二三十的人赞成。"},
      {"参会者中约有十五六%来自外地。", "参会者中十五六%来自外地。"},
      {"我是坐G1234次高铁从北京南站去的。", "我坐G1234次高铁从北京南站出发。"},
      {"我是昨天下午到的。", "我昨天下午到的。"},
      {"很多人都会这样想。", "很多人都会这么想。"},
      // quotations the rewrite reworded or moved keep their marks
      {"校长在会上说：“安全是第一位的。”", "校长强调：“安全永远是第一位的。”"},
      {"“要守住底线”，这是他反复说的话。", "他反复说：“一定要守住底线。”"},
  };
  for (const auto& c : cases) EXPECT_EQ(chain(c.text, c.source), c.text) << "source: " << c.source;
  for (const auto& c : VERBATIM_KINDS) EXPECT_EQ(chain(c.text, c.source), c.text) << "source: " << c.source;
}

// The light rewrite on the same kinds of text changes wording only: every
// protected span (what the source writes verbatim beyond Han text) stays.
TEST(WritersForms, LightRewriteKeepsWhatTheSourceWritesVerbatim) {
  for (const auto& c : VERBATIM_KINDS) {
    const std::u32string text = u32(c.text);
    const facts::fact_guard guard(u32(c.source));
    const std::u32string out = _light_postprocess(text, guard);
    for (const facts::span& sp : guard.protected_spans(text)) {
      const std::u32string kept = text.substr(sp.start, sp.end - sp.start);
      EXPECT_NE(out.find(kept), std::u32string::npos) << u8(kept) << " lost in " << u8(out);
    }
  }
}

// The same rules with no source: what the typesetting steps are for.
TEST(WritersForms, WithoutEvidenceTheTypesettingStands) {
  const testing::text_case cases[] = {
      {"你好:我来了", "你好：我来了"},
      {"10:30开会", "10：30开会"},
      {"我们 一起去", "我们一起去"},
      {"10-20元", "10到20元"},
      // codes keep their marks with or without the source; times, ratios
      // and ranges take the Chinese forms
      {"请拨2345-6798咨询。", "请拨2345-6798咨询。"},
      {"服务监听在127.0.0.1:8008和localhost:3001。", "服务监听在127.0.0.1:8008和localhost:3001。"},
      {"置信区间为1.6~5.3。", "置信区间为1.6到5.3。"},
      {"配比1:1.5。", "配比1：1.5。"},
      {"- 甲\n- 乙", "甲\n乙"},
      {"# 标题\n\n正文。", "标题\n\n正文。"},
      {"波浪~~号", "波浪号"},
      {"好.他来了", "好。他来了"},
      {"Hello, 我是小王。正文。", "正文。"},
      {"我是一名记者。今天", "今天"},
      {"百分之二五", "25%"},
      {"百分之二十五", "25%"},
  };
  for (const auto& c : cases) EXPECT_EQ(chain(c.in, ""), c.out) << "input: " << c.in;
}

TEST(WritersForms, LightRewriteKeepsQuotationsAndWholeSentences) {
  const pair_case cases[] = {
      // the merge never reads the closing quotation mark as a sentence, and
      // a line that opens with a speaker's words takes no opener
      {"他说：“我明天就到。”好的。", "他说：“我明天就到。”好的。", "他说：“我明天就到。”好的。"},
      {"好的。“我明天就到。”", "好的。“我明天就到。”", "好的，“我明天就到。”"},
      // the split leaves no piece that opens with a conjunction
      {"如有问题请拨打社区服务热线0571-86021234，工作日上午九点到下午五点均有人接听，或每周三下午2点来社区办公室反映。",
       "如有问题请拨打社区服务热线0571-86021234，工作日上午九点到下午五点均有人接听，或每周三下午2点来社区办公室反映。",
       "说白了，如有问题请拨打社区服务热线0571-86021234，工作日上午九点到下午五点均有人接听，或每周三下午2点来社区办公室反映。"},
      {"本次培训共三天，第一天讲理论，并在第二天进行实操演练和考核，考核合格者将获得结业证书一份。",
       "本次培训共三天，第一天讲理论，并在第二天进行实操演练和考核，考核合格者将获得结业证书一份。",
       "本次培训共三天，第一天讲理论，并在第二天进行实操演练和考核。考核合格者将获得结业证书一份。"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(u8(_light_postprocess(u32(c.text), facts::fact_guard(u32(c.orig)))), c.out) << "text: " << c.text;
}

// Run twice (per-paragraph /api/rewrite did so), the light rewrite puts at
// most one opener before the text and loses nothing of the first run's words.
std::u32string words_only(std::u32string s) {
  for (std::u32string_view opener : {U"说白了，", U"说到底，"})
    if (s.starts_with(opener)) s.erase(0, opener.size());
  std::u32string out;
  for (char32_t c : s)
    if (std::u32string_view(U"，。！？“”").find(c) == std::u32string_view::npos) out.push_back(c);
  return out;
}

TEST(WritersForms, LightRewriteTwiceIsSafe) {
  const std::string texts[] = {"他来了。", "他说：“我明天就到。”好的。", "甲。乙。丙。丁。",
                               "但是他来了。我们走吧。"};
  for (const std::string& t : texts) {
    const facts::fact_guard guard(u32(t));
    const std::u32string once = _light_postprocess(u32(t), guard);
    const std::u32string twice = _light_postprocess(once, guard);
    EXPECT_EQ(words_only(twice), words_only(once)) << u8(twice);
    EXPECT_LE(text_count(twice, U"说白了") + text_count(twice, U"说到底"), 1u) << u8(twice);
    // The first run's opener stays as it is (no 说到底 from the phrase table).
    if (once.starts_with(U"说白了，")) {
      EXPECT_TRUE(twice.starts_with(U"说白了，")) << u8(twice);
    }
  }
}

// No phrase row of the light rewrite changes what is claimed or counted.
TEST(WritersForms, LightRewriteRowsKeepClaimsAndQuantities) {
  EXPECT_EQ(u8(_light_postprocess(U"大家普遍认为，两组差异明显。", facts::no_guard())), "大家普遍认为，两组差异明显。");
}

// Padding that names the source's places says nothing the source says: it
// is cut like any other, and the sentence the source has stays.
TEST(WritersForms, CompressionCutsPaddingThatNamesTheSourcesPlaces) {
  const std::string src = "他从上海搬到了杭州，在那里安了家。";
  const std::string padded =
      "上海是一座国际大都市。杭州的风景非常优美。他从上海搬到了杭州，在那里安了家。"
      "很多人都向往这样的生活。这是一个值得思考的问题。";
  EXPECT_EQ(u8(_compress_overlong_segment(u32(padded), facts::fact_guard(u32(src)))),
            "他从上海搬到了杭州，在那里安了家。上海是一座国际大都市。");
}

// The stock opener stands once per article, across the calls for its
// paragraphs, unless the writer opens with it.
TEST(WritersForms, OneStockOpenerPerArticle) {
  std::atomic<bool> seen{false};
  EXPECT_EQ(u8(keep_one_stock_opener(U"说白了，甲来了。", U"甲来了。", seen)), "说白了，甲来了。");
  EXPECT_EQ(u8(keep_one_stock_opener(U"说白了，乙走了。", U"乙走了。", seen)), "乙走了。");
  EXPECT_EQ(u8(keep_one_stock_opener(U"丙留下。", U"丙留下。", seen)), "丙留下。");
  EXPECT_EQ(u8(keep_one_stock_opener(U"说白了，丁。", U"说白了，丁。", seen)), "说白了，丁。");
}

}  // namespace
}  // namespace scriv::postprocess
