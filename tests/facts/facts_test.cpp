// The fact reader, what a step lost, the guard and the counterpart test.
#include "facts/facts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/utf8.h"

namespace scriv::facts {
namespace {

std::string u8(std::u32string_view s) { return text::to_utf8(s); }

std::vector<std::u32string> keys(std::u32string_view text) {
  std::vector<std::u32string> out;
  for (const auto& f : read_facts(text).facts) out.push_back(f.key);
  return out;
}

std::string shown(const std::vector<std::u32string>& ks) {
  std::string out;
  for (const auto& k : ks) out += "[" + u8(k) + "]";
  return out;
}

// Two forms of one fact read as the same key; every pair of a row.
TEST(ReadFacts, FormsOfOneFactCompareEqual) {
  const std::vector<std::vector<std::u32string>> rows = {
      {U"百分之五", U"5%", U"5％", U"百分之5"},
      {U"十八万", U"18万", U"180,000", U"180000"},
      {U"两千", U"2000", U"2千", U"二千"},
      {U"1,200", U"一千二百", U"一千二", U"1200"},
      {U"下午3点", U"15:00", U"15时", U"下午三点", U"下午3点整"},
      {U"下午3点半", U"15:30", U"15时30分", U"下午三点半", U"下午3:30"},
      {U"三分之一", U"1/3"},
      {U"1∶200", U"1:200"},
      {U"3比1", U"3:1", U"三比一"},
      {U"零下5度", U"-5℃", U"零下五摄氏度", U"－5°C"},
      {U"2个儿子", U"两个儿子", U"二个儿子"},
      {U"一万五千元", U"1.5万元", U"15000元", U"一万五千块钱"},
      {U"1.5亿", U"一亿五千万", U"150000000"},
      {U"二〇二四年", U"2024年", U"２０２４年"},
      {U"三百〇五人", U"305人", U"三百零五人"},
      {U"3个小时", U"3小时", U"三个小时"},
      {U"5个百分点", U"五个百分点"},
      {U"30多人", U"三十多人", U"30余人", U"三十余人"},
      {U"第3名", U"第三名"},
      {U"3.5倍", U"三点五倍"},
      {U"1.2千米", U"1200米"},
  };
  for (const auto& row : rows)
    for (const auto& form : row)
      EXPECT_EQ(shown(keys(form)), shown(keys(row[0]))) << u8(form) << " against " << u8(row[0]);
}

TEST(ReadFacts, DifferentFactsCompareApart) {
  const std::vector<std::pair<std::u32string, std::u32string>> rows = {
      {U"2个儿子", U"2个女儿"},   {U"180厘米", U"25厘米"},   {U"25岁", U"25厘米"},
      {U"5%", U"5个百分点"},      {U"3个月", U"3月"},        {U"第3名", U"3名"},
      {U"15:30", U"3:30"},        {U"-5℃", U"5℃"},          {U"三四万", U"三万"},
      {U"5万", U"5万元"},         {U"1/3", U"1/4"},          {U"3:1", U"1:3"},
      {U"《来自星星的你》", U"《来源于星星的你》"},
      {U"010-62753333", U"010到62753333"},
  };
  for (const auto& [a, b] : rows) EXPECT_NE(shown(keys(a)), shown(keys(b))) << u8(a) << " / " << u8(b);
}

TEST(ReadFacts, LatinRunsAndTitlesVerbatim) {
  const std::vector<std::pair<std::u32string, std::vector<std::u32string>>> rows = {
      {U"用C++和C#写", {U"C++", U"C#"}},
      {U"按GB/T 7714-2015著录", {U"GB/T 7714-2015"}},
      {U"COVID-19疫情", {U"COVID-19"}},
      {U"新款iPhone 15 Pro Max发布", {U"iPhone 15 Pro Max"}},
      {U"升级到Python 3.12。", {U"Python 3.12"}},
      {U"访问www.cpta.com.cn或写信给name@example.com。", {U"www.cpta.com.cn", U"name@example.com"}},
      {U"电话010-62753333，热线400-820-8820", {U"010-62753333", U"400-820-8820"}},
      {U"变量用snake_case命名", {U"snake_case"}},
      {U"于2024-03-05发布", {U"2024-03-05"}},
      {U"读《平凡的世界》和〈荷塘月色〉", {U"《平凡的世界》", U"〈荷塘月色〉"}},
  };
  for (const auto& [text, want] : rows) {
    auto sheet = read_facts(text);
    std::vector<std::u32string> got;
    for (const auto& f : sheet.facts) {
      EXPECT_EQ(f.text, text.substr(f.start, f.end - f.start));
      got.push_back(f.key);
    }
    EXPECT_EQ(shown(got), shown(want)) << u8(text);
  }
}

TEST(ReadFacts, NumeralWordsAreNoFacts) {
  for (std::u32string text : {U"这一点十分重要，千万不要大意。", U"万一下雨，我们统一改期。",
                              U"两者一直不同，略知一二。", U"这是一个问题，一起看一下。",
                              U"四川的三国遗迹", U"一时半会儿说不清"})
    EXPECT_EQ(shown(keys(text)), "") << u8(text);
}

TEST(ReadFacts, RangesAndSentences) {
  EXPECT_EQ(shown(keys(U"3-5天")), shown(keys(U"3到5天")));
  EXPECT_EQ(shown(keys(U"3-5天")), "[3天][5天]");
  EXPECT_EQ(shown(keys(U"身高180厘米的小王今年25岁，有2个儿子。")), "[180厘米][25岁][2个儿]");
  auto sheet = read_facts(U"一、背景\n正文第一段。\n\n二、做法\n正文第二段。");
  EXPECT_EQ(sheet.paragraphs, 4u);
  EXPECT_EQ(sheet.headings, (std::vector<std::u32string>{U"一、背景", U"二、做法"}));
}

TEST(LostFacts, CountsTheSourceMultiset) {
  auto source = read_facts(U"甲有3个儿子，乙也有3个儿子，丙住在《围城》里。");
  // before held both, after one: one lost.
  auto lost = lost_facts(source, U"甲乙各有3个儿子，3个儿子都好", U"甲乙各有3个儿子");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].key, U"3个儿");
  // What before did not hold cannot be lost; a fact the source lacks does not count.
  EXPECT_TRUE(lost_facts(source, U"甲乙有儿子", U"甲乙有儿子，共6个").empty());
  EXPECT_TRUE(lost_facts(source, U"有8本书", U"有9本书").empty());
  // Another form keeps the fact.
  EXPECT_TRUE(lost_facts(source, U"《围城》里有三个儿子", U"《围城》里有3个儿子").empty());
  EXPECT_EQ(lost_facts(source, U"《围城》", U"《城围》").size(), 1u);
}

TEST(FactGuard, KeepsAStepOnlyWhenNothingIsLost) {
  const std::u32string source = U"身高180厘米的小王今年25岁。\n他住在香港特别行政区。";
  fact_guard guard(source);
  struct row {
    std::u32string before, after;
    bool kept;
  };
  const std::vector<row> rows = {
      {U"小王身高180厘米，今年25岁。\n他住在香港。", U"小王身高一百八十厘米，今年二十五岁。\n他住在香港。", true},
      {U"小王身高180厘米，今年25岁。\n他住在香港。", U"小王身高25厘米，今年180岁。\n他住在香港。", false},
      // A lost paragraph is a loss; a removed echoed line brings the count back.
      {U"小王身高180厘米。\n今年25岁。\n他住在香港。", U"小王身高180厘米，今年25岁。\n他住在香港。", true},
      {U"小王身高180厘米，今年25岁。\n住在香港。", U"小王身高180厘米，今年25岁。住在香港。", false},
      {U"以下是改写：\n小王身高180厘米，今年25岁。\n住香港。", U"小王身高180厘米，今年25岁。\n住香港。", true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(guard.accepts(r.before, r.after), r.kept) << u8(r.after);
    EXPECT_EQ(guard.keep("test", r.before, r.after), r.kept ? r.after : r.before);
  }
  fact_guard titled(U"一、背景\n正文。");
  EXPECT_FALSE(titled.accepts(U"一、背景\n正文。", U"背景\n正文。"));
}

TEST(HasCounterpart, WritersSentencesAreNoEchoes) {
  const std::u32string source = U"这些内容包含三个部分。第一部分讲历史，第二部分讲现状。电话010-62753333。";
  fact_guard guard(source);
  for (std::u32string piece : {U"这些内容包含三个部分。", U"这些内容分为三个部分。", U"欢迎拨打010-62753333"}) {
    EXPECT_TRUE(has_counterpart(piece, source)) << u8(piece);
    EXPECT_TRUE(guard.has_counterpart(piece)) << u8(piece);
  }
  for (std::u32string piece : {U"以下是改写后的文章：", U"请保留所有数字和专有名词。"}) {
    EXPECT_FALSE(has_counterpart(piece, source)) << u8(piece);
    EXPECT_FALSE(guard.has_counterpart(piece)) << u8(piece);
  }
}

}  // namespace
}  // namespace scriv::facts
