// Chinese numerals in finished output: which integers are written in
// Chinese numerals and which stay in digits.
#include "fidelity/output_numerals.h"

#include <gtest/gtest.h>

#include "text/utf8.h"

namespace scriv::fidelity {
namespace {

using text::to_utf8;

TEST(MixCnNumbers, Table) {
  struct row {
    const char32_t* text;
    const char32_t* expected;
  };
  const row rows[] = {
      // Converted.
      {U"第3章", U"第三章"},
      {U"共有12个", U"共有十二个"},
      {U"800亿", U"八百亿"},
      {U"1100家", U"一千一百家"},
      {U"3天", U"三天"},
      {U"3小时", U"三小时"},
      {U"10点", U"十点"},
      {U"5千克", U"五千克"},
      {U"2026个", U"二千零二十六个"},
      {U"0", U"零"},
      {U"共5 人", U"共五人"},
      {U"12 个", U"十二个"},
      {U"5 。", U"五。"},
      {U"5 G", U"五 G"},
      {U"5米x", U"五米x"},
      {U"300年", U"三百年"},
      {U"3到5天", U"三到五天"},
      // Kept in digits.
      {U"2026年", U"2026年"},
      {U"7月8日", U"7月8日"},
      {U"90后", U"90后"},
      {U"70%", U"70%"},
      {U"70 %", U"70 %"},
      {U"1.5万", U"1.5万"},
      {U"58.73亿", U"58.73亿"},
      {U"iPhone 15发布", U"iPhone 15发布"},
      {U"A4纸", U"A4纸"},
      {U"H5页面", U"H5页面"},
      {U"CO2排放", U"CO2排放"},
      {U"-5度", U"-5度"},
      {U"1．5倍", U"1.5倍"},
      {U"编号1900", U"编号1900"},
      {U"编号2100", U"编号2100"},
      {U"身份证号110101199003071234", U"身份证号110101199003071234"},
      // Whole numbers only: a number glued to Latin letters is not cut short.
      {U"共有15G流量", U"共有15G流量"},
      {U"电池2000mAh", U"电池2000mAh"},
      {U"大小1.5GB", U"大小1.5GB"},
      {U"12个和5G", U"十二个和5G"},
      // Both ends of a dash range alike.
      {U"3-5天", U"3-5天"},
      // Fact audit: so are both ends of a tilde range, which the clean-up
      // would otherwise turn into one run of numerals (三五年).
      {U"3~5年内上市", U"3~5年内上市"},
      {U"在25~28℃之间", U"在25~28℃之间"},
      {U"3～5年，共3人", U"三～五年，共三人"},
      // Grouped numbers, clock times, dates and versions keep their digits,
      // also after the punctuation clean-up made their separators full-width.
      {U"1,000元", U"1,000元"},
      {U"1，000元", U"1，000元"},
      {U"10:30开会", U"10:30开会"},
      {U"10：30开会，共3人", U"10：30开会，共三人"},
      {U"2026-07-08出发", U"2026-07-08出发"},
      {U"2026/7/8出发", U"2026/7/8出发"},
      {U"版本1.2.3发布", U"版本1.2.3发布"},
      // A list marker, a ratio, a number in a Latin name and a range with one
      // end in digits stay in digits; an amount that would stack two 万 too.
      {U"1. 报名", U"1. 报名"},
      {U"报名须知\n2、提交材料", U"报名须知\n2、提交材料"},
      {U"（1）报名时间", U"（1）报名时间"},
      {U"共1.5万人报名", U"共1.5万人报名"},
      {U"比例3:1", U"比例3:1"},
      {U"按1∶200稀释", U"按1∶200稀释"},
      {U"男女比例为3：2，共5人", U"男女比例为3：2，共五人"},
      {U"1至6月", U"1至6月"},
      {U"1〜6月", U"1〜6月"},
      {U"3到5天", U"三到五天"},
      {U"35000万元", U"35000万元"},
      {U"12000亿元", U"12000亿元"},
      {U"3500万元", U"三千五百万元"},
      {U"用C++ 20写", U"用C++ 20写"},
      {U"第3名", U"第三名"},
      {U"", U""},
      // Identifiers stay in digits: a leading zero, five or more digits
      // without a unit, or a mark tying the digits to other text. Before,
      // each was read out as an amount (邮编三十一万零一十二, 代号七).
      {U"007号", U"007号"},
      {U"代号007执行任务", U"代号007执行任务"},
      {U"尾号0527的用户", U"尾号0527的用户"},
      {U"邮编310012", U"邮编310012"},
      {U"请拨打13800138000咨询", U"请拨打13800138000咨询"},
      {U"12345678901", U"一百二十三亿四千五百六十七万八千九百零一"},
      {U"车牌京A·12345", U"车牌京A·12345"},
      {U"股票代码600519涨停", U"股票代码600519涨停"},
      {U"支持HTTP/2协议", U"支持HTTP/2协议"},
      {U"GB/T 7714格式", U"GB/T 7714格式"},
      {U"工单#3已关闭，共3人", U"工单#3已关闭，共三人"},
      // An amount of five or more digits with its unit is still an amount.
      {U"共35000人", U"共三万五千人"},
      // Two before a measure word or unit is 两; an ordinal keeps 二.
      {U"用了2个小时", U"用了两个小时"},
      {U"休息2天", U"休息两天"},
      {U"2小时后", U"两小时后"},
      {U"买了2台电脑", U"买了两台电脑"},
      {U"等了2分钟", U"等了两分钟"},
      {U"2万人参加", U"两万人参加"},
      // Before every measure word of the vocabulary, not a list of its own.
      {U"打了2场比赛", U"打了两场比赛"},
      {U"发生2起事故", U"发生两起事故"},
      {U"第2名", U"第二名"},
      {U"2号楼", U"二号楼"},
      {U"共12个", U"共十二个"},
      {U"共2", U"共二"},
      {U"工作了2年", U"工作了两年"},
      {U"跑了2公里", U"跑了两公里"},
      {U"花了2美元", U"花了两美元"},
      {U"读2年级", U"读二年级"},
      {U"公元2世纪", U"公元二世纪"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(to_utf8(mix_cn_numbers(r.text, facts::no_guard())), to_utf8(r.expected))
        << to_utf8(r.text);
}

// A number that names something (a room, a port, a brand, a hotline) stays
// as written; one that counts (a unit, a measure word, a time word or the
// end of a clause after it) is converted, however long it is, in the form
// of the rest of its value.
TEST(MixCnNumbers, NamesStayCountsConvertInOneForm) {
  struct row {
    const char32_t* text;
    const char32_t* expected;  // nullptr: unchanged
  };
  const row rows[] = {
      {U"行政楼A座1608会议室", nullptr},
      {U"服务默认监听8080端口", nullptr},
      {U"端口：8080。", nullptr},
      {U"房间号是1207。", nullptr},
      {U"一双361度的跑鞋", nullptr},
      {U"在58同城上买的", nullptr},
      {U"618大促开始了", nullptr},
      {U"买票请上12306。", nullptr},
      {U"中山路108号", nullptr},
      {U"请拨打13800138000咨询", nullptr},
      {U"邮编310012，", nullptr},
      {U"股票代码600519涨停", nullptr},
      {U"坐地铁2号线", U"坐地铁二号线"},
      {U"全市人口35000。", U"全市人口三万五千。"},
      {U"增长到128000，", U"增长到十二万八千，"},
      {U"气温升到36度", U"气温升到三十六度"},
      {U"他跑了3圈", U"他跑了三圈"},
      {U"共有3种以上", U"共有三种以上"},
      {U"3和5之间", U"三和五之间"},
      {U"第3季", U"第三季"},
      // One value is written in one form: the parts of a compound time or
      // measure all stay in digits when one of them does.
      {U"用了3小时15分钟", nullptr},
      {U"耗时2小时8分", nullptr},
      {U"全程2小时26分43秒", nullptr},
      {U"早上7点40分出发", nullptr},
      {U"工期2年3个月", nullptr},
      {U"重3斤2两", nullptr},
      {U"用了3小时，走了15公里", U"用了三小时，走了十五公里"},
      {U"两小时15分钟", U"两小时十五分钟"},
  };
  for (const auto& r : rows) {
    const char32_t* want = r.expected ? r.expected : r.text;
    EXPECT_EQ(to_utf8(mix_cn_numbers(r.text, facts::no_guard())), to_utf8(want)) << to_utf8(r.text);
  }
}

// With its source, the step leaves the written forms the source has as they
// stand (a paper's statistics, a document number, a command line, a
// quotation, an identifier) and converts the counts, the source's too.
TEST(MixCnNumbers, WhatTheSourceWritesStays) {
  struct row {
    const char32_t* source;
    const char32_t* text;
    const char32_t* expected;  // nullptr: unchanged
  };
  const row rows[] = {
      // Its counts are values, written in numerals like any other; its
      // written forms (p<0.05, 〔2023〕15, numpy==1.26) stay as they stand.
      {U"研究纳入了12项试验，共3456名受试者（p<0.05）。",
       U"研究共纳入12项试验、3456名受试者（p<0.05）。", U"研究共纳入十二项试验、三千四百五十六名受试者（p<0.05）。"},
      {U"根据〔2023〕15号文件第3条，罚款200元。", U"依据〔2023〕15号文件第3条，处200元罚款。",
       U"依据〔2023〕15号文件第三条，处二百元罚款。"},
      {U"运行pip install numpy==1.26后重启2次。", U"运行pip install numpy==1.26，然后重启2次。",
       U"运行pip install numpy==1.26，然后重启两次。"},
      {U"本书共有12个章节，第3章最精彩。", U"本书共有12个章节，第3章最精彩。", U"本书共有十二个章节，第三章最精彩。"},
      {U"他说：“第3天就好了。”", U"他说：“第3天就好了。”", nullptr},
      {U"邮编310012，电话0571-86021234。", U"邮编310012，电话0571-86021234。", nullptr},
      {U"全书共分三章。", U"全书共分3章。", U"全书共分三章。"},
      {U"一共用了两个小时。", U"一共用了2个小时。", U"一共用了两个小时。"},
  };
  for (const auto& r : rows) {
    const char32_t* want = r.expected ? r.expected : r.text;
    EXPECT_EQ(to_utf8(mix_cn_numbers(r.text, facts::fact_guard(r.source))), to_utf8(want))
        << to_utf8(r.text);
  }
}

}  // namespace
}  // namespace scriv::fidelity
