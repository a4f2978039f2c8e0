#include "fidelity/protect_nums.h"

#include <gtest/gtest.h>

#include <string>

#include "text/utf8.h"

namespace scriv::fidelity {
namespace {

using text::to_utf8;

struct pass_case {
  const char* name;
  const char32_t* rewrite;
  const char32_t* source;
  const char32_t* expected;
};

TEST(RestoreGradeWords, Table) {
  const pass_case cases[] = {
      {"prefix changed", U"他后来官至正一品。", U"他官至从一品。", U"他后来官至从一品。"},
      {"prefix dropped", U"他后来官至一品。", U"他官至从一品。", U"他后来官至从一品。"},
      {"counts differ", U"正一品、二品和三等", U"从一品与四等", U"正一品、二品和三等"},
      {"no grade word in source", U"他拿了一等奖", U"他拿了奖", U"他拿了一等奖"},
      // grade_words_by_sentence: a rewrite that moved a sentence or a clause
      // keeps each grade word with its own sentence.
      {"same grade words, sentences moved", U"她获得了二等奖，他获得了一等奖。",
       U"他获得了一等奖，她获得了二等奖。", U"她获得了二等奖，他获得了一等奖。"},
      {"same grade words, sentences moved apart", U"她获得了二等奖。他获得了一等奖。",
       U"他获得了一等奖。她获得了二等奖。", U"她获得了二等奖。他获得了一等奖。"},
      {"a changed grade word in a moved clause", U"她获得了三等奖，他获得了一等奖。",
       U"他获得了一等奖，她获得了二等奖。", U"她获得了二等奖，他获得了一等奖。"},
      {"paired by clause, not order", U"乙为正三品，甲为从一品。", U"甲为从一品，乙为正二品。",
       U"乙为正二品，甲为从一品。"},
      {"paired by sentence, not order", U"后来乙升为三品。起初甲官至正一品。",
       U"起初甲官至从一品。后来乙升为正三品。", U"后来乙升为正三品。起初甲官至从一品。"},
      {"等 counts", U"荣获一等奖", U"荣获三等奖", U"荣获三等奖"},
      {"empty rewrite", U"", U"从一品", U""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(to_utf8(_restore_cn_ranks(c.rewrite, c.source)), to_utf8(c.expected)) << c.name;
}

TEST(ProtectNums, WritesBackLostIntegers) {
  const pass_case cases[] = {
      {"unit and anchor", U"有学生参加", U"共有120名学生参加", U"有120名学生参加"},
      {"decimals are not written back", U"涨了不少。", U"涨了2.5倍。", U"涨了不少。"},
      {"kept as the full reading", U"来了三十个人", U"来了30个人", U"来了三十个人"},
      {"1 is present as 一", U"他有一些想法", U"他有1个想法", U"他有一些想法"},
      {"12.0 counts as an integer and keeps its text", U"重量是多少呢", U"重量是12.0斤呢",
       U"重量是多少12.0斤呢"},
      {"nothing to restore", U"共120名学生", U"共有120名学生参加", U"共120名学生"},
      {"the value takes the approximation's place", U"近百人报名", U"共有98人报名", U"98人报名"},
      {"the source's approximation stays", U"近百人报名", U"将近98人报名", U"近98人报名"},
      // Without an anchor word the number goes beside the phrase that holds
      // its noun (this row kept it lost).
      {"no anchor: beside its phrase", U"增长很快。", U"增长了30%。", U"增长了30%。"},
      {"no anchor and no place", U"情况有变。", U"增长了30%。", U"情况有变。"},
      {"empty source", U"文本", U"", U"文本"},
      {"empty rewrite", U"", U"共有120名学生", U""},
      {"grade words restored first", U"他是正一品大员。", U"他是从一品大员。", U"他是从一品大员。"},
      // unit_branch_writes_into_an_unrelated_word: the unit after the phrase
      // must be the unit itself, in the number's own sentence.
      // (The 3年 goes beside 工作了, where the rewrite wrote 很久 for it.)
      {"年 begins 年轻人", U"他工作了很久，身边只有少数年轻人。", U"他工作了3年，身边只有年轻人。",
       U"他工作了3年，身边只有少数年轻人。"},
      {"个 begins 个体户", U"村里有少数个体户。", U"村里有3个。", U"村里有少数个体户。"},
      {"unit branch in another sentence", U"少数人觉得天冷。后来到场的人不多。",
       U"天冷。最后到场的有3人。", U"少数人觉得天冷。后来到场的人不多。"},
      {"unit branch in the number's sentence", U"天冷。后来到场的只有少数人了。",
       U"天冷。最后到场的有3人。", U"天冷。后来到场的只有3人了。"},
      // vague_word_before_the_unit_loses_the_number: the vague word before the
      // number's own unit is its place, only in the number's sentence.
      {"不少次", U"他前后参加了不少次。", U"他一共参加了35次。", U"他前后参加了35次。"},
      {"不少万年", U"人类出现约不少万年。", U"人类出现约15万年。", U"人类出现约15万年。"},
      {"不少万人", U"学校今年招收不少万人。", U"学校今年招收12万人。", U"学校今年招收12万人。"},
      {"许多个", U"共有许多个站点。", U"共有48个站点。", U"共有48个站点。"},
      {"vague word before the unit in another sentence", U"甲校招了不少学生。乙地很热，来客不少万。",
       U"甲校招生12万。乙地很热。", U"甲校招了不少学生。乙地很热，来客不少万。"},
      {"vague word before a longer word", U"他干了不少年轻人的活。", U"他干了3年。",
       U"他干了不少年轻人的活。"},
      // numbers_in_any_reading: a rewrite that writes the value with 万, 亿,
      // 两 or a short form keeps its own words.
      {"三万 for 3万", U"全县共有三万户。", U"全县共有3万户。", U"全县共有三万户。"},
      {"两千 for 2000", U"公司有两千名员工。", U"公司有2000名员工。", U"公司有两千名员工。"},
      {"二十万 for 20万", U"当天来了二十万人。", U"当天来了20万人。", U"当天来了二十万人。"},
      {"一万五 for 15000", U"观众达到一万五。", U"观众达到15000。", U"观众达到一万五。"},
      {"一万五千 for 15000", U"观众有一万五千人。", U"观众有15000人。", U"观众有一万五千人。"},
      {"1.5万 for 15000", U"观众有1.5万人。", U"观众有15000人。", U"观众有1.5万人。"},
      {"两亿 for 2亿", U"投资两亿元。", U"投资2亿元。", U"投资两亿元。"},
      {"三千万 for 3000万", U"投资三千万元。", U"投资3000万元。", U"投资三千万元。"},
      {"两 for 2", U"他有两个孩子。", U"他有2个孩子。", U"他有两个孩子。"},
      {"a lost number comes back with its 万", U"全县共有户。", U"全县共有3万户。", U"全县共有3万户。"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(to_utf8(_protect_nums(c.rewrite, facts::fact_guard(c.source))), to_utf8(c.expected))
        << c.name;
}

TEST(ProtectNums, AnchorRules) {
  // An anchor at the very start is not used; the vague phrase of the matching
  // sentence takes the number instead.
  EXPECT_EQ(
      to_utf8(_protect_nums(U"学生参加的有大部分。", facts::fact_guard(U"共有120名学生参加。"))),
      "学生参加的有120名。");
  // A digit within six characters before the anchor: the second of two equal
  // numbers does not reuse the first one's anchor.
  EXPECT_EQ(to_utf8(_protect_nums(U"来了学生，走了多数学生。",
                                  facts::fact_guard(U"来了5名学生，走了5名学生。"))),
            "来了5名学生，走了5名学生。");
}

TEST(ProtectNums, VaguePhraseOnlyWhereItStandsForTheNumber) {
  // 大部分 belongs to another sentence: writing 30% there would invent a fact.
  const char32_t* unrelated_source = U"今年利润增长了30%，前景很好。大部分企业都很满意。";
  const char32_t* unrelated_rewrite = U"今年利润涨了不少，前景不错。大部分企业都很满意。";
  EXPECT_EQ(to_utf8(_protect_nums(unrelated_rewrite, facts::fact_guard(unrelated_source))),
            to_utf8(unrelated_rewrite));

  // The phrase stands in the sentence made from the number's sentence.
  EXPECT_EQ(to_utf8(_protect_nums(U"天气不错。今年利润增长了近一半，前景很好。",
                                  facts::fact_guard(U"天气不错。今年利润增长了30%，前景很好。"))),
            "天气不错。今年利润增长了30%，前景很好。");

  // The number's unit follows the phrase: only the number goes in.
  EXPECT_EQ(to_utf8(_protect_nums(U"天冷。后来到场的只有少数人。",
                                  facts::fact_guard(U"天冷。最后到场的有3人。"))),
            "天冷。后来到场的只有3人。");
}

// A number the rewrite writes in another form of the same fact is present;
// a lost one goes back only in the sentence made from its own, at its own
// anchor, never into a source word or over a phrase the source holds.
TEST(ProtectNums, OtherFormsAreNoLossAndLostNumbersStayInTheirPlace) {
  const pass_case cases[] = {
      {"a clock time written as 下午3点", U"昨天下午3点的讲座来的人不多，近一半的座位都空着。",
       U"昨天15:00开始的讲座没来多少人，座位空了近一半。", nullptr},
      {"下午3点 written as a clock time", U"昨天15:00开始的讲座没来多少人，座位空了近一半。",
       U"昨天下午3点的讲座来的人不多，近一半的座位都空着。", nullptr},
      {"15时30分 written as 下午3点半", U"原本今天下午3点半起飞的航班推迟了，具体时间另行通知。",
       U"原定于今天15时30分起飞的航班推迟，具体时间另行通知。", nullptr},
      {"下午3点半 written as 15时30分", U"原定于今天15时30分起飞的航班推迟，具体时间另行通知。",
       U"原本今天下午3点半起飞的航班推迟了，具体时间另行通知。", nullptr},
      {"a percent written as a fraction", U"全市大约四分之一的家庭养着宠物。",
       U"全市约有25%的家庭养了宠物。", nullptr},
      {"a fraction written as a percent", U"全市约有25%的家庭养了宠物。",
       U"全市大约四分之一的家庭养着宠物。", nullptr},
      {"a digit group written in numerals", U"共有一千二百台设备。", U"共有1,200台设备。", nullptr},
      {"a lost number never goes into a source word", U"这条道路很宽，他每天都要跑上一段路。",
       U"这条道路很宽，他每天都要跑5公里路。", U"这条道路很宽，他每天都要跑上一段5公里路。"},
      {"nor into another sentence", U"他每天都跑步。学生们都很喜欢这条路。",
       U"他每天都跑5公里路。学生们都很喜欢这条路。", U"他每天都跑步。学生们都很喜欢这条路。"},
      {"its unit still stands: the number goes before it", U"专家估计年后就能完成。",
       U"专家预计3年后就能完成。", U"专家估计3年后就能完成。"},
      {"nor over a phrase the source holds", U"座位空了近一半，讲座很短。",
       U"讲座开了3小时，座位空了近一半。", U"座位空了近一半，讲座很短。"},
  };
  for (const auto& c : cases) {
    const char32_t* want = c.expected ? c.expected : c.rewrite;
    EXPECT_EQ(to_utf8(_protect_nums(c.rewrite, facts::fact_guard(c.source))), to_utf8(want))
        << c.name;
  }
}

// A lost number goes only next to its own unit and noun: over a vague count
// before its unit, beside the phrase that holds its noun when no anchor word
// follows it, and over a number its own source sentence does not hold that
// stands with the same unit and noun in the sentence made from that one.
TEST(ProtectNums, LostNumbersGoNextToTheirOwnUnitAndNoun) {
  const pass_case cases[] = {
      {"kept 万元, dropped 3500", U"项目总投资达万元，预计明年完工。", U"该项目总投资3500万元，预计明年完工。",
       U"项目总投资达3500万元，预计明年完工。"},
      {"a vague count before the unit", U"今年营收达到了数千万元。", U"今年营收达到3500万元。",
       U"今年营收达到了3500万元。"},
      {"上万 before the unit", U"这笔捐款有上万元。", U"这笔捐款有2万元。", U"这笔捐款有2万元。"},
      {"12% without an anchor word", U"今年公司利润增长明显，前景不错。", U"今年公司利润增长12%，前景不错。",
       U"今年公司利润增长12%，前景不错。"},
      {"1200 without an anchor word", U"这次活动来的观众很多，场面热闹。", U"这次活动来的观众有1200，场面热闹。",
       U"这次活动来的观众有1200，场面热闹。"},
      {"8亿 without an anchor word", U"该市去年的财政收入，创了新高。", U"该市去年财政收入8亿，创下新高。",
       U"该市去年的财政收入8亿，创了新高。"},
      {"three without anchor words", U"公司今年营收增长了，员工人数达到，市值突破。",
       U"公司今年营收增长12%，员工人数达到1200，市值突破8亿。",
       U"公司今年营收增长了12%，员工人数达到1200，市值突破8亿。"},
      {"no place for it: another noun follows", U"村里有少数个体户。", U"村里有3个。", U"村里有少数个体户。"},
      {"356亿元 for 35.6亿元", U"全省去年的旅游收入达到356亿元，增长明显。", U"全省去年旅游收入达35.6亿元，增长明显。",
       U"全省去年的旅游收入达到35.6亿元，增长明显。"},
      {"60来户 for 40来户, never over 大部分", U"村里住着60来户人家，大部分姓李。", U"村里有40来户人家，大多姓李。",
       U"村里住着40来户人家，大部分姓李。"},
      {"a changed count with its noun", U"女生有15人，男生有13人。", U"男生12人，女生15人。",
       U"女生有15人，男生有12人。"},
      // A version or a clock time is one value: mended whole or not at all.
      {"a changed version stays whole", U"react升到18.0.2。", U"react升级到18.2.0。", U"react升到18.0.2。"},
      {"a changed pin stays whole", U"执行pip install mytool==2.0.1即可。", U"运行pip install mytool==2.1.0即可。",
       U"执行pip install mytool==2.0.1即可。"},
      {"a changed clock time stays whole", U"14:30开始登机。", U"登机时间为13:40。", U"14:30开始登机。"},
      // Two values swapped and one sentence given its source back: the
      // other sentence's copy of that value takes its own.
      {"a swapped value its own sentence lacks", U"成人每天吃盐不要超过10克。\n我国居民的实际摄入量约为10克。",
       U"成人每日食盐摄入量不超过5克。\n我国居民的实际摄入量约为10克。",
       U"成人每天吃盐不要超过5克。\n我国居民的实际摄入量约为10克。"},
      // A number at the end of an address or a name is no value of its
      // own: never put back beside a Chinese word.
      {"a lost port is never put beside a word", U"检查服务状态可以用curl -I http://localhost:3001。",
       U"可以用curl -I http://localhost:3000检查服务状态。", U"检查服务状态可以用curl -I http://localhost:3001。"},
      {"a lost model number likewise", U"我买了新的iPhone手机。", U"我买了新的iPhone15手机。", U"我买了新的iPhone手机。"},
      // A number written in words is there: the other value beside it,
      // which the text writes twice, stays.
      {"a value in words is no lost value", U"甲厂今年投入了三千五百万元建新车间，乙厂只投入4000万元建新车间。\n乙厂投入4000万元。",
       U"甲厂今年投入3500万元建新车间。\n乙厂投入4000万元。",
       U"甲厂今年投入了三千五百万元建新车间，乙厂只投入4000万元建新车间。\n乙厂投入4000万元。"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(to_utf8(_protect_nums(c.rewrite, facts::fact_guard(c.source))), to_utf8(c.expected))
        << c.name;
}

// Correct rewrites of several kinds keep every number: the write-back
// changes nothing.
TEST(ProtectNums, CorrectRewritesStayAsTheyAre) {
  const std::pair<const char32_t*, const char32_t*> faithful[] = {
      {U"各位家长：本学期期末考试定于1月15日举行，请督促孩子按时到校。",
       U"家长们好，这学期的期末考试安排在1月15日，请提醒孩子准时到校。"},
      {U"2023年全市GDP达到1.2万亿元，同比增长5.6%。", U"全市2023年的GDP为1.2万亿元，比上年增长5.6%。"},
      {U"实验组（n=48）的平均得分为86.5分，对照组为79.2分（p<0.05）。",
       U"实验组（n=48）平均得了86.5分，对照组是79.2分（p<0.05）。"},
      {U"根据《劳动合同法》第三十九条，用人单位可以解除劳动合同。",
       U"依照《劳动合同法》第三十九条，单位可以解除劳动合同。"},
      {U"运行 docker --version 可以看到版本号，例如 24.0.7。", U"执行 docker --version 就能看到版本号，比如 24.0.7。"},
      {U"一、报名时间：3月1日至3月10日\n二、报名地点：学校一楼大厅",
       U"一、报名时间：3月1日至3月10日\n二、报名地点：学校一楼大厅"},
      {U"“你几点到？”他问。“大概下午3点吧。”她说。", U"他问：“你几点到？”她回答：“差不多下午3点。”"},
      {U"上半年营收1200万元，下半年营收1500万元，全年共2700万元。",
       U"全年营收2700万元，其中上半年1200万元，下半年1500万元。"},
      {U"他跑了5公里，用了30分钟。", U"他用30分钟跑完了5公里。"},
  };
  for (const auto& [source, rewrite] : faithful)
    EXPECT_EQ(to_utf8(_protect_nums(rewrite, facts::fact_guard(source))), to_utf8(rewrite))
        << to_utf8(source);
}

// Fault rows: a digit of the source written into the engine's name (H1N9,
// H2B), and a number without an anchor that kept an anchored one out.
TEST(ProtectNums, NamesStayWholeAndAnchoredNumbersGoBackFirst) {
  const pass_case cases[] = {
      {"a Latin-and-digit name is never written into", U"H7N9病毒在冬季流行。", U"H1N1病毒在冬季流行。",
       U"H7N9病毒在冬季流行。"},
      {"nor written beside", U"请用HB铅笔作答。", U"请用2B铅笔作答。", U"请用HB铅笔作答。"},
      {"an unanchored number never blocks an anchored one", U"今年营收增长了，达到亿元。",
       U"今年营收增长了12%，达到50亿元。", U"今年营收增长了12%，达到50亿元。"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(to_utf8(_protect_nums(c.rewrite, facts::fact_guard(c.source))), to_utf8(c.expected))
        << c.name;
}

TEST(ProtectNums, HugeAndUnreadableNumbersNeverFail) {
  EXPECT_EQ(to_utf8(_protect_nums(U"共有资产", facts::fact_guard(U"共10000000000000元资产"))),
            "共有10000000000000元资产");
  EXPECT_EQ(to_utf8(_protect_nums(U"账号是这个。",
                                  facts::fact_guard(U"账号是123456789012345678901234。"))),
            "账号是这个。");
  std::u32string giant = U"编号" + std::u32string(400, U'9') + U"号码";
  EXPECT_EQ(to_utf8(_protect_nums(U"编号号码", facts::fact_guard(giant))), "编号号码");
}

}  // namespace
}  // namespace scriv::fidelity
