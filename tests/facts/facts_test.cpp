// The fact reader, what a step lost, the guard and the counterpart test.
#include "facts/facts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/utf8.h"

namespace scriv::facts {
namespace {

std::string u8(std::u32string_view s) { return text::to_utf8(s); }

// The keys of `text`'s facts; a verbatim run's (an identifier's) marked "L:",
// so that it never reads as the number of the same digits.
std::vector<std::u32string> keys(std::u32string_view text) {
  std::vector<std::u32string> out;
  for (const auto& f : read_facts(text).facts)
    out.push_back(f.what == fact::kind::latin ? U"L:" + f.key : f.key);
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
      {U"十八万人", U"18万人", U"180,000人", U"180000人"},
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
      {U"1.5亿元", U"一亿五千万元", U"150000000元"},
      {U"二〇二四年", U"2024年", U"２０２４年"},
      {U"三百〇五人", U"305人", U"三百零五人"},
      {U"3个小时", U"3小时", U"三个小时"},
      {U"5个百分点", U"五个百分点"},
      {U"30多人", U"三十多人", U"30余人", U"三十余人"},
      {U"第3名", U"第三名"},
      {U"3.5倍", U"三点五倍"},
      {U"1.2千米", U"1200米"},
      {U"20:00", U"20：00", U"晚上8点", U"20时", U"晚8点", U"昨晚8点"},
      {U"早8点", U"上午8点", U"8:00"},
      {U"6:4", U"6：4", U"6比4"},
      {U"一倍半", U"1.5倍"},
      {U"三年半", U"3.5年"},
      {U"-5~-3℃", U"-5到-3℃", U"−5~−3℃", U"零下5到零下3度"},
      {U"-10--5度", U"-10到-5度"},
      {U"≥90分", U"≥九十分", U">=90分"},
      {U"两三天", U"两到三天", U"2到3天"},
      {U"一两个人", U"一到两个人"},
      {U"百分之二三十", U"20%~30%"},
      {U"第一次", U"头一回", U"首次", U"头一次"},
      {U"第一届", U"首届"},
      {U"第一季度", U"一季度"},
      // Degrees are one unit however they are written: ° too.
      {U"30°", U"30度", U"30℃"},
      // Every currency sign, in either width.
      {U"£5", U"￡5"},
      // The classical 有 between tens and units.
      {U"八十有三岁", U"八十三岁", U"83岁"},
      {U"十有五", U"十五", U"15"},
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
      // A minus after a Chinese character is a sign; a bound belongs to its number.
      {U"气温-3℃", U"气温3℃"},   {U"成绩≥90分", U"成绩90分"},  {U"p<0.05", U"p0.05"},
      {U"误差±0.5毫米", U"误差0.5毫米"}, {U"约~20%", U"约20%"},
      // Identifiers are read verbatim, never as amounts.
      {U"尾号0527", U"尾号五百二十七"}, {U"邮编310012", U"邮编三十一万零一十二"},
      {U"代号007", U"代号七"},          {U"京A·12345", U"京A12345"},
      {U"G1234次", U"G一二三四次"},     {U"2345-6789", U"2345到6789"},
      {U"五成", U"三成"},               {U"一倍半", U"一倍"},
      {U"百分之二三十", U"230%"},       {U"百分之二三十", U"百分之二十"},
      // Units every list of them now shares: a person-time is no person,
      // a won no yuan.
      {U"300人次", U"300人"},           {U"5韩元", U"5"},
      {U"¢50", U"50"},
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
                              U"四川的三国遗迹", U"一时半会儿说不清",
                              // Numeral words every list of them now shares.
                              U"十一假期去旅游。", U"气象万千。", U"千千万万的人。"})
    EXPECT_EQ(shown(keys(text)), "") << u8(text);
}

TEST(ReadFacts, ReaderGapsReadAsTheirFacts) {
  const std::vector<std::pair<std::u32string, std::string>> rows = {
      {U"气温-3℃，湿度50%", "[-3℃][50%]"},
      {U"3元-5元", "[3元][5元]"},
      {U"涨幅10%~20%", "[10%][20%]"},
      {U"成绩≥90分", "[≥90分]"},
      {U"尾号0527，邮编310012，电话13800138000", "[L:0527][L:310012][L:13800138000]"},
      {U"京A·12345", "[L:A·12345]"},
      {U"2024年05月06日", "[2024年][5月][6日]"},
      {U"五成", "[5成]"},
      // The en dash joins a range as the other dashes do; 斛 is a unit.
      {U"工期3–5天", "[3天][5天]"},
      {U"五斛米", "[5斛]"},
      {U"百分之二三十", "[20%][30%]"},
      {U"一成不变", ""},
      // A measure word's character that begins another word counts nothing;
      // what follows a measure word is its noun only where a noun starts.
      {U"达到3,800所以我们", "[3800]"},
      {U"共3,800所学校", "[3800所学]"},
      {U"第三次获得冠军", "[第3次]"},
      {U"第一部以法典命名", "[第1部]"},
      {U"有2个儿子和3对夫妻", "[2个儿][3对夫]"},
      // The unit lock's compounds read as the reader's own units: 两银子 as 两
      // (silver by weight), 银子 as no unit, 万两 and 万元 as a magnitude and a unit.
      {U"400两银子", "[400两]"},  {U"四百两银子", "[400两]"}, {U"400银子", "[400]"},
      {U"3万两", "[30000两]"},    {U"白银四亿五千万两", "[450000000两]"},
      {U"5万元", "[50000元]"},    {U"五万元", "[50000元]"},
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(shown(keys(text)), want) << u8(text);
}

TEST(ReadFacts, RangesAndSentences) {
  EXPECT_EQ(shown(keys(U"3-5天")), shown(keys(U"3到5天")));
  EXPECT_EQ(shown(keys(U"3-5天")), "[3天][5天]");
  // 时 after a value that follows a relation sign is "when", not an hour.
  EXPECT_EQ(shown(keys(U"当x²+y²=1时，")), "[L:x][L:y][1]");
  EXPECT_EQ(shown(keys(U"15时30分开会")), shown(keys(U"15:30开会")));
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

// A number keeps its fact with its noun on the other side, and a count of
// people with 名 or 位 for 人; a changed value or a rank is no such count.
TEST(LostFacts, TheNounOnEitherSideAndPeopleInEitherMeasure) {
  struct row {
    const char32_t *source, *answer;
    bool kept;
  };
  const row rows[] = {
      {U"部门共完成项目验收18项。", U"部门一共完成了18项项目验收。", true},
      {U"购物清单：鸡蛋2盒。", U"购物清单：2盒鸡蛋。", true},
      {U"现场观众达到4.2万人。", U"现场来了4.2万名观众。", true},
      {U"一班有学生45人。", U"一班共有45名学生。", true},
      {U"共有专家12位。", U"一共来了12人。", true},
      {U"一班有学生45人。", U"一班共有54名学生。", false},
      {U"她获得第3名。", U"她是第3人。", false},
  };
  for (const auto& r : rows) {
    const auto sheet = read_facts(r.source);
    EXPECT_EQ(lost_facts(sheet, r.source, r.answer).empty(), r.kept) << text::to_utf8(r.answer);
  }
}

TEST(FactGuard, KeepsAStepOnlyWhenNothingIsLost) {
  const std::u32string source = U"身高180厘米的小王今年25岁。\n他住在香港特别行政区。";
  fact_guard guard(source);
  struct row {
    std::u32string before, after;
    bool kept;
  };
  const std::vector<row> rows = {
      {U"小王身高一百八十厘米，今年二十五岁。\n他住在香港。", U"小王身高180厘米，今年25岁。\n他住在香港。", true},
      // A number is read by value: its form may change, its value not.
      {U"小王身高180厘米，今年25岁。\n他住在香港。", U"小王身高一百八十厘米，今年25岁。\n他住在香港。", true},
      {U"小王身高180厘米，今年25岁。\n他住在香港。", U"小王身高一百八十一厘米，今年25岁。\n他住在香港。", false},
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


// What `text` protects, each span as written, joined by "|".
std::string protected_texts(const fact_guard& guard, std::u32string_view text) {
  std::string out;
  for (const auto& sp : guard.protected_spans(text)) {
    if (!out.empty()) out += "|";
    out += u8(text.substr(sp.start, sp.end - sp.start));
  }
  return out;
}

// Each class of what steps destroyed: the source writes it, the text holds
// it, and it is one protected span (or inside one).
TEST(ProtectedSpans, WhatTheSourceWritesVerbatim) {
  const std::vector<std::pair<std::u32string, std::string>> rows = {
      {U"他既会F#，也会C++。", "F#|C++"},
      {U"简历发到hr@abc-tech.com.cn即可。", "hr@abc-tech.com.cn"},
      {U"字段user_id不能为空。", "user_id"},
      {U"成绩≥90分的同学都来了。", "≥90"},
      {U"如记忆[1]所述，结论成立。", "[1]"},
      {U"差异显著（p<0.05）。", "（p<0.05）"},
      {U"拟合优度R²=0.87，排放CO₂。", "R²=0.87|CO₂"},
      {U"见〔2023〕15号文。", "〔2023〕15"},
      {U"修改/etc/nginx/nginx.conf后重启。", "/etc/nginx/nginx.conf"},
      {U"进入Ⅲ期试验，步骤①②③。", "Ⅲ|①②③"},
      {U"参数α和β，心情😀。", "α|β|😀"},
      {U"他说「好」，又说‘行’。", "「好」|‘行’"},
      {U"会议20:00开始，比分6:4。", "20:00|6:4"},
      {U"Prof. Zhang回复\"Please confirm by Friday.\"", "Prof. Zhang|\"Please confirm by Friday.\""},
      {U"运行docker --version查看，路径C:\\。", "docker --version|C:\\"},
      {U"电话2345-6789，涨幅10%~20%。", "2345-6789|10%~20%"},
      {U"- 第一项，先做。\n- 第二项，后做。", "- |- "},
      {U"第三章 走进新时代\n正文。", "第三章 走进新时代"},
      {U"1. 准备材料，洗净。\n2. 开始下锅。", "1. |2. "},
  };
  for (const auto& [source, want] : rows) {
    fact_guard guard(source);
    EXPECT_EQ(protected_texts(guard, source), want) << u8(source);
  }
}

TEST(ProtectedSpans, OnlyWhatTheSourceWritesAndOnlyWholeWords) {
  fact_guard guard(U"共300人参加，型号A300，“大家辛苦了”，他说。地址www.a.cn。");
  const std::vector<std::pair<std::u32string, std::string>> rows = {
      // A 3 of the text is no 3 inside the source's A300; A30 is no A300.
      {U"型号A3和A30。", ""},
      {U"型号A300。", "A300"},
      // A bare number is a value, no written form: a step may write it in
      // numerals (三百) and the guard judges it by value.
      {U"共300人参加。", ""},
      // The same quotation whole; a close one keeps its marks.
      {U"他说：“大家辛苦了”。", "“大家辛苦了”"},
      {U"他说：“各位辛苦了”。", "“|”"},
      {U"他说：“今天开会”。", ""},
      // Part of a run: the words the source writes.
      {U"访问www.a.cn/x", ""},
      {U"访问 www.a.cn 吧", "www.a.cn"},
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(protected_texts(guard, text), want) << u8(text);
  EXPECT_TRUE(guard.source_holds(U'“'));
  EXPECT_TRUE(guard.source_holds(U'3'));
  EXPECT_FALSE(guard.source_holds(U'#'));
  EXPECT_TRUE(fact_guard(U"").protected_spans(U"C++ 20:00").empty());
}

TEST(OutsideProtected, EditsOnlyBetweenTheSpans) {
  fact_guard guard(U"运行docker --version，时间20:00。");
  const std::u32string text = U"请运行docker --version：时间20:00:好";
  auto spans = guard.protected_spans(text);
  std::vector<std::u32string> seen;
  auto out = outside_protected(text, spans, [&](std::u32string_view part) {
    seen.emplace_back(part);
    std::u32string s(part);
    for (auto& c : s)
      if (c == U':') c = U'：';
    return s;
  });
  EXPECT_EQ(u8(out), u8(U"请运行docker --version：时间20:00：好"));
  EXPECT_EQ(seen, (std::vector<std::u32string>{U"请运行", U"：时间", U":好"}));
  EXPECT_EQ(outside_protected(U"abc", {}, [](std::u32string_view p) { return std::u32string(p) + U"!"; }),
            U"abc!");
}

// The guard edit by edit: only the hunks that lose something are put back.
TEST(FactGuard, UndoesOnlyTheHunksThatLose) {
  const std::u32string source =
      U"上半年公司赚了200万元。下半年公司的利润达到了350万元。他会C++和F#。\n# 第二节 结论\n共3人。";
  fact_guard guard(source);
  struct row {
    std::u32string before, after, kept;
  };
  const std::vector<row> rows = {
      // A correct edit stands.
      {U"上半年赚了两百万元。下半年利润350万元。", U"上半年赚了200万元。下半年利润350万元。",
       U"上半年赚了200万元。下半年利润350万元。"},
      // Values swapped between parallel sentences: both sentences lose.
      {U"上半年赚了200万元。下半年利润350万元。", U"上半年赚了350万元。下半年利润200万元。",
       U"上半年赚了200万元。下半年利润350万元。"},
      // One lost value undone, the other edit of the same step kept.
      {U"上半年赚了200万元。中间一句话。下半年利润350万元。",
       U"上半年赚了200万元！中间一段话。下半年利润35万元。",
       U"上半年赚了200万元！中间一段话。下半年利润350万元。"},
      // A protected span of the source: F# loses its mark.
      {U"他会C++和F#。其余照旧。", U"他会C++和F。其余照常。", U"他会C++和F#。其余照常。"},
      // A heading joined to its paragraph, a paragraph lost.
      {U"# 第二节 结论\n共3人。", U"第二节 结论共3人。", U"# 第二节 结论\n共3人。"},
      // A repeated sentence removed loses nothing: the fact still stands.
      {U"共3人。共3人。其余。", U"共3人。其余。", U"共3人。其余。"},
      // A value the text writes twice where the source writes it once
      // (the engine swapped two values and one sentence got its source
      // back) gives way to the missing one in the other sentence...
      {U"上半年赚了350万元。下半年公司的利润达到了350万元。", U"上半年赚了200万元。下半年公司的利润达到了350万元。",
       U"上半年赚了200万元。下半年公司的利润达到了350万元。"},
      // ...but never its last copy.
      {U"上半年赚了350万元。下半年公司的利润达到了不少。", U"上半年赚了200万元。下半年公司的利润达到了不少。",
       U"上半年赚了350万元。下半年公司的利润达到了不少。"},
  };
  for (const auto& r : rows) {
    auto got = guard.keep("test_step", r.before, r.after);
    EXPECT_EQ(u8(got), u8(r.kept)) << u8(r.after);
    EXPECT_EQ(guard.accepts(r.before, r.after), got == r.after) << u8(r.after);
    EXPECT_EQ(guard.lost(r.before, r.after).empty(), got == r.after) << u8(r.after);
  }
  // A value moved to a later sentence by a hunk that is put back (it adds
  // a paragraph): the hunk that took it out goes back too, and the value
  // stays.
  const std::u32string moved = U"营收3500万元。利润很高。公司位于北京。员工1200人。";
  const fact_guard moved_guard(moved);
  const std::u32string moved_after = U"营收很多，利润很高。公司位于北京。员工1200人，\n营收3500万元。";
  EXPECT_EQ(u8(moved_guard.keep("test_step", moved, moved_after)), u8(moved));
  EXPECT_FALSE(moved_guard.lost(moved, moved_after).empty());
  // 八十有三 is 83: a step that makes 八十三 into 八十 is undone.
  const fact_guard age(U"老人今年八十有三岁。");
  EXPECT_EQ(u8(age.keep("test_step", U"老人今年八十三岁。", U"老人今年八十岁。")), "老人今年八十三岁。");
  ASSERT_EQ(guard.lost(U"他会F#。", U"他会F。").size(), 1u);
  EXPECT_EQ(guard.lost(U"他会F#。", U"他会F。")[0].text, U"F#");
  EXPECT_EQ(guard.lost(U"上半年赚了200万元。", U"上半年赚了20万元。")[0].text, U"200万元");
}

// A quotation the source writes whole stays whole, although its closing
// mark stands after the sentence's end.
TEST(FactGuard, KeepsAQuotationTheSourceWritesWhole) {
  const std::u32string said = U"他说：“众所周知，地球是圆的。”";
  const std::u32string letter = U"他在信中写道：“我们玩了三天，第一天去了湖边，第二天去了山上。”";
  fact_guard guard(said + U"\n" + letter);
  EXPECT_EQ(guard.keep("t", said, U"他说：“大家都知道，地球是圆的。”"), said);
  EXPECT_EQ(guard.keep("t", letter, U"他在信中写道：“我们玩了三天，第一天去了湖边。第二天去了山上。”"), letter);
  // Outside the quotation the edit stands.
  EXPECT_EQ(guard.keep("t", U"然后" + said, U"随后" + said), U"随后" + said);
}

// A noun on one side of the number and on the other says one thing: 床位一百二十张
// and 一百二十张床位 are one source fact, and losing it in either form is a loss.
TEST(FactGuard, ANounBeforeOrAfterItsNumberIsOneFact) {
  fact_guard before_noun(U"医院设有床位一百二十张。");
  EXPECT_EQ(before_noun.keep("t", U"医院设了一百二十张床位。", U"医院设了很多床位。"),
            U"医院设了一百二十张床位。");
  EXPECT_TRUE(before_noun.accepts(U"医院设了一百二十张床位。", U"医院一共设了一百二十张床位。"));
  fact_guard after_noun(U"医院设了一百二十张床位。");
  EXPECT_EQ(after_noun.keep("t", U"床位有一百二十张。", U"床位有很多张。"), U"床位有一百二十张。");
  // Another noun is another fact: the guard does not take it for the source's.
  EXPECT_TRUE(after_noun.accepts(U"有一百二十张桌子。", U"有很多桌子。"));
  // Without a source, every step stands.
  EXPECT_TRUE(fact_guard(U"").accepts(U"第一段。\n第二段。", U"第一段。第二段。\n\n新的一段。"));
}

TEST(FactGuard, OneLinePerUndoneEdit) {
  fact_guard guard(U"会议20:00开始。共3人。");
  ::testing::internal::CaptureStdout();
  auto got = guard.keep("fix_colons", U"会议20:00开始。共3人。", U"会议20：00开始。共计3人。");
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(u8(got), u8(U"会议20:00开始。共计3人。"));
  EXPECT_EQ(log, "[guard] fix_colons 已撤销: 会丢失「20:00」\n");
}

}  // namespace
}  // namespace scriv::facts
