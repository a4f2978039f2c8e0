#include "postprocess/punctuation.h"

#include <gtest/gtest.h>

#include "pp_test_util.h"

namespace scriv::postprocess {
namespace {

using testing::run;
using testing::text_case;

std::string punct(std::string_view s) {
  return run([](std::u32string_view t) { return clean_english_punctuation(t); }, s);
}
std::string percent(std::string_view s) {
  return run([](std::u32string_view t) { return cn_percent_to_arabic(t, facts::no_guard()); }, s);
}

TEST(CleanEnglishPunctuation, Table) {
  const text_case cases[] = {
      {"", ""},
      {"3.14", "3.14"},
      {"1,5", "1，5"},
      {"1,0000", "1，0000"},
      {"10-20", "10到20"},
      {"10 ~ 20", "10到20"},
      {"10——20", "10到20"},
      {"５~６", "５到６"},
      {"(注)", "（注）"},
      {"[1]", "【1】"},
      {"<注>", "注"},
      {"{注}", "注"},
      {"10:30", "10：30"},
      {"等等...", "等等。。。"},
      {"你好?真的!好;对", "你好？真的！好；对"},
      {"C# 语言", "C# 语言"},
      {"# 标题", "标题"},
      {"正文\n## 小节\n内容", "正文\n小节\n内容"},
      {"##### 标题", " 标题"},
      {"#\n\n正文", "正文"},
      {"50%", "50%"},
      {"snake_case", "snake_case"},
      {"a _ b", "a  b"},
      {"a @ b / c", "a  b  c"},
      {"##", ""},
      {"文本\n，继续", "文本，继续"},
      {"（ 注 ）", "（注）"},
      {"“引号”", "引号"},
      {"「引号」", "引号"},
      {"‘单’\"双\"'撇'`反`", "单双撇反"},
      {"甲„‟‚‛′″‴‵‶‷＂＇ʹʺʻʼʽʾʿˈˊˋ『』乙", "甲乙"},
      {"ˉ˙〈〉", "ˉ˙〈〉"},
      {"3DECIMAL5", "3.5"},
      {"a__PV_DECIMAL__b,c__PV_DECIMAL_COMMA__d", "a.b，c，d"},
      {"3DECIMAL_COMMA5", "3，5"},
      {"**加粗**", "加粗"},
      {"中-文", "中文"},
      {"---", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(punct(c.in), c.out) << "input: " << c.in;
}

// Facts the normaliser used to corrupt: a minus sign, dotted versions,
// hyphenated Latin-digit words and percent signs after a number.
TEST(CleanEnglishPunctuation, KeepsNumberFacts) {
  const text_case cases[] = {
      {"-5", "-5"},
      {"气温-5度", "气温-5度"},
      {"x=-3.5", "x=-3.5"},
      {"从 -5 到 10", "从 -5 到 10"},
      {"1.2.3", "1.2.3"},
      {"版本v2.10.3发布.", "版本v2.10.3发布。"},
      {"192.168.1.1", "192.168.1.1"},
      {"COVID-19", "COVID-19"},
      {"Wi-Fi", "Wi-Fi"},
      {"GPT-4o", "GPT-4o"},
      {"50 %", "50 %"},
      {"５０%", "５０%"},
      {"增长了 ３ %,很好", "增长了 ３ %，很好"},
      // A Chinese numeral before the sign: the closing chain converts it later.
      {"六十%", "六十%"},
      // ...unless the numeral is a spoken percentage already.
      {"百分之三十五点五%", "百分之三十五点五"},
      {"统一%", "统一%"},
      {"比例 % 高", "比例  高"},
      {"10-20", "10到20"},
      // dates_and_digit_groups: a date is no pair of ranges, and a digit
      // group's comma as "，" would read as two numbers.
      {"新规于2024-05-01起施行。", "新规于2024-05-01起施行。"},
      {"2024-05-01至2024-06-30", "2024-05-01至2024-06-30"},
      // Dash-joined chains of numbers are codes or dates, never two ranges.
      {"12024-05-01", "12024-05-01"},
      {"2024-5-1", "2024-5-1"},
      {"票价为1,000元。", "票价为1,000元。"},
      {"1,000,000", "1,000,000"},
      {"1,000和2,5", "1,000和2，5"},
      // signed_second_bound: the second bound of a range keeps its sign.
      {"夜间气温-5~-3℃", "夜间气温-5到-3℃"},
      {"温差为-10--5度", "温差为-10到-5度"},
      {"气温5~-3℃", "气温5到-3℃"},
      {"气温-5 ~ -3℃", "气温-5到-3℃"},
      {"气温−5~−3℃", "气温−5到−3℃"},
      {"气温-5—-3℃", "气温-5到-3℃"},
      {"10--20", "10到20"},
      // A decimal whose fraction the engine wrote out is never cut: 21。6%
      // once read as two numbers.
      {"比上年增长21.百分之六", "比上年增长21.百分之六"},
  };
  for (const auto& c : cases) EXPECT_EQ(punct(c.in), c.out) << "input: " << c.in;
}

// Marks that belong to the writer's names, codes and numbers stay as written.
TEST(CleanEnglishPunctuation, KeepsCodesNamesAndAddresses) {
  const text_case cases[] = {
      // codes: a dash joins the parts of one number, no range
      {"请拨打招生办电话010-62753333。", "请拨打招生办电话010-62753333。"},
      {"客服热线400-820-8820。", "客服热线400-820-8820。"},
      {"格式须符合GB/T 7714-2015的规定。", "格式须符合GB/T 7714-2015的规定。"},
      {"按ISO 9001-2015认证", "按ISO 9001-2015认证"},
      {"会议定于2024-03-05召开。", "会议定于2024-03-05召开。"},
      {"2024-03月", "2024-03月"},
      {"编号A3-15", "编号A3-15"},
      // a dash after a naming word numbers a part, no range: 表3到2 was no table
      {"见表3-2和图2-3。", "见表3-2和图2-3。"},
      {"详见附件1-2、附录4-1和公式5-3。", "详见附件1-2、附录4-1和公式5-3。"},
      {"依据第3-2条", "依据第3-2条"},
      {"见第3-5页", "见第3到5页"},
      // ...and ranges still read 到
      {"每人10-20元，共3-5天。", "每人10到20元，共3到5天。"},
      {"2023-2024学年", "2023到2024学年"},
      {"长度10-20cm", "长度10到20cm"},
      {"0.5-1.5倍", "0.5到1.5倍"},
      // the marks of a Latin name
      {"他主要学的是C++和Java。", "他主要学的是C++和Java。"},
      {"用C#和.NET开发，前端Node.js。", "用C#和.NET开发，前端Node.js。"},
      // addresses, file names, list markers
      {"请登录www.cpta.com.cn查询。", "请登录www.cpta.com.cn查询。"},
      {"发邮件到name@example.com即可.", "发邮件到name@example.com即可。"},
      {"打开readme.txt.", "打开readme.txt。"},
      {"报名须知：\n1. 报名时间为3月1日。\n2.材料齐全。",
       "报名须知：\n1. 报名时间为3月1日。\n2.材料齐全。"},
      {"共3.然后", "共3。然后"},
      {"好.他来了", "好。他来了"},
      // signs and digit groups
      {"最低气温-5℃，最高3℃。", "最低气温-5℃，最高3℃。"},
      {"接待游客1,256,000人次。", "接待游客1,256,000人次。"},
  };
  for (const auto& c : cases) EXPECT_EQ(punct(c.in), c.out) << "input: " << c.in;
}

// A quotation the source marks keeps its marks; marks the engine added go.
TEST(CleanEnglishPunctuation, KeepsTheSourcesQuotations) {
  const testing::pair_case cases[] = {
      {"老师说：“态度决定未来。”他笑了。", "老师说：“态度决定未来。”", "老师说：“态度决定未来。”他笑了。"},
      // the engine's ASCII marks around the same words take the source's form
      {"老师说:\"态度决定未来。\"", "老师说：“态度决定未来。”", "老师说：“态度决定未来。”"},
      {"他读过『红楼梦』和“水浒”。", "他读过『红楼梦』和水浒。", "他读过『红楼梦』和水浒。"},
      // the source quotes nothing, or other words
      {"老师说：“态度决定未来。”", "老师说态度决定未来。", "老师说：态度决定未来。"},
      {"他说“好”。", "他说“行”。", "他说好。"},
      {"“好”", "", "好"},
      // An ASCII colon or tilde stays in the values of the kind the source
      // writes so, not in every value of the text: a source's 9:00 leaves a
      // score Chinese.
      {"上午9:00开会，比分3:2。", "会议9:00开始。", "上午9:00开会，比分3：2。"},
      {"9:00-18:30开放", "每天9:00-17:30开放。", "9:00-18:30开放"},
      {"比分3:2，10:30结束", "按1:3混合。", "比分3:2，10：30结束"},
      {"3~5天，9:00~11:00", "时间9:00~10:00。", "3到5天，9:00~11:00"},
      {"3~5天", "用10~20天。", "3到5天"},
      {"3~5天", "用3~5天。", "3~5天"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::run2([](std::u32string_view t,
                               std::u32string_view s) { return clean_english_punctuation(t, s); },
                            c.text, c.orig),
              c.out)
        << "input: " << c.text;
  }
}

TEST(CnPercentToArabic, Table) {
  const text_case cases[] = {
      {"", ""},
      {"百分之六十", "60%"},
      {"百分之六点五", "6.5%"},
      {"百分之六点二五", "6.25%"},
      {"百分之八十左右", "80%左右"},
      {"百分之百", "100%"},
      {"百分之两", "2%"},
      {"百分之六十点零", "60%"},
      {"百分之万", "0%"},
      {"六十％", "60%"},
      {"六十%", "60%"},
      {"一千二百三十四%", "1234%"},
      {"百分之三十五点五的", "35.5%的"},
      {"百分之三点", "3%点"},
      {"一百分之三十", "一30%"},
      {"统一%", "统1%"},
      {"百分之60", "百分之60"},
      {"60%", "60%"},
      {"三成", "三成"},
      // integer readings
      {"百分之二十五", "25%"},
      {"百分之一百零五", "105%"},
      {"百分之十万", "100000%"},
      {"百分之三万五千", "35000%"},
      {"百分之两百", "200%"},
      {"百分之十", "10%"},
      {"百分之二五", "25%"},
      {"百分之三点十五", "3.15%"},
      {"百分之六点五零", "6.5%"},
      {"增长百分之五，占比三十%。", "增长5%，占比30%。"},
      // percent_after_a_mixed_number: a numeral that follows digits is read
      // only with them, so it keeps its value as written.
      {"销量暴涨1万%。", "销量暴涨1万%。"},
      {"上涨3千%。", "上涨3千%。"},
      {"增长2.5万%。", "增长2.5万%。"},
      {"增长12亿％", "增长12亿％"},
      {"1二十%", "1二十%"},
      // abbreviated_numerals: a units digit after 百, 千 or 万 takes the next
      // lower place, as the kernel reads it.
      {"百分之一百五", "150%"},
      {"百分之一千二", "1200%"},
      {"百分之三百五", "350%"},
      {"两万五%", "25000%"},
      {"百分之一万五", "15000%"},
      {"百分之一百五十", "150%"},
      {"百分之一百零五点五", "105.5%"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent(c.in), c.out) << "input: " << c.in;
}

// A fraction is written with the numeral's own digits, never with base-2
// noise such as 0.30000000000000004.
TEST(CnPercentToArabic, ExactDecimalDigits) {
  const text_case cases[] = {
      {"百分之零点三", "0.3%"},       {"百分之一点七", "1.7%"}, {"百分之零点一", "0.1%"},
      {"百分之二点零零一", "2.001%"}, {"零点三%", "0.3%"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent(c.in), c.out) << "input: " << c.in;
}

// Values beyond 64 or 128 bits are read exactly too: a long numeral is
// never left half-converted or written with rounding.
TEST(CnPercentToArabic, LongNumeralsExact) {
  std::string nines, digits;
  for (int i = 0; i < 60; ++i) {
    nines += "九";
    digits += "9";
  }
  EXPECT_EQ(percent("前百分之" + nines + "后，百分之五"), "前" + digits + "%后，5%");
  // 一亿亿 is 1e8 (a large unit takes only the section before it), so the
  // size here comes from the digit run.
  EXPECT_EQ(percent("百分之" + nines + "亿点" + nines), digits + "00000000." + digits + "%");
  EXPECT_EQ(percent("百分之九十九点九九九十"), "99.999%");
}

}  // namespace
}  // namespace scriv::postprocess
