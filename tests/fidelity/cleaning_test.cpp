#include <gtest/gtest.h>

#include <thread>

#include "fidelity/cleaning.h"
#include "fidelity/simplified.h"
#include "fidelity_test_util.h"

namespace scriv::fidelity {
namespace {

using testing::u32;
using testing::u8;

struct clean_row {
  const char* text;
  const char* orig;  // "" for no source
  const char* want;
};

void check_rows(const std::vector<clean_row>& rows) {
  for (const auto& r : rows)
    EXPECT_EQ(u8(clean_english(u32(r.text), facts::fact_guard(u32(r.orig)))), r.want)
        << r.text << " / " << r.orig;
}

TEST(CleanEnglish, CleaningStepsWithoutSource) {
  check_rows({
      {"第一句。\n第二句。", "", "第一句。第二句。"},
      {"AI写作", "", "AI写作"},
      {"ai写作", "", "ai写作"},
      {"AIGC技术", "", "技术"},
      {"CPU性能", "", "性能"},
      {"PK赛", "", "赛"},
      {"A股", "", "A股"},
      {"5G网络", "", "5网络"},
      {"5AI", "", "5AI"},
      {"新款iPhone 15发布", "", "新款 15发布"},
      {"他说This is a long English sentence.然后走了", "", "他说 然后走了"},
      {"“数字”（注）", "", "数字注"},
      {"《史记》", "", "《史记》"},
      {"乔治·华盛顿", "", "乔治·华盛顿"},
      {"好。。。", "", "好。"},
      {"好。．", "", "好。"},
      {"……", "", "……"},
      {"甲  乙", "", "甲 乙"},
      {"甲 \u3000乙", "", "甲 乙"},
      {"甲\u3000乙", "", "甲\u3000乙"},
      {"\u3000甲\u3000", "", "甲"},
      {"前<think>想一想\n再想</think>后。", "", "前后。"},
      {"<think>甲。", "", "甲。"},  // no closing tag: no block
      {"カラオケ厅", "", "厅"},
      {"甲・乙", "", "甲乙"},
      {"好\x01\xEF\xBF\xBD。", "", "好。"},
      {"😀好。", "", "好。"},
      {"魔君，他来了。", "", "他来了。"},
      {"軟體很好，電綫很舊。", "", "软件很好，电线很旧。"},
      {"", "", ""},
  });
}

// Fault rows (cleaning destroyed number facts): points, separators, 〇,
// full-width digits and ％ now survive, with or without a source.
TEST(CleanEnglish, NumbersKeepTheirShape) {
  check_rows({
      {"增长了3.5%。", "", "增长了3.5%。"},
      {"二〇二四年", "", "二〇二四年"},
      {"共有１２３名学生", "", "共有123名学生"},
      {"占５０％", "", "占50%"},
      {"上午10:30开会", "", "上午10:30开会"},
      {"2024-05-01发布", "", "2024-05-01发布"},
      {"占1/3", "", "占1/3"},
      {"3~5万人", "", "3~5万人"},
      {"3～5万人", "", "3～5万人"},
      {"5%-10%的增长", "", "5%-10%的增长"},
      {"3万-5万元", "", "3万-5万元"},
      // Every range mark of the vocabulary, the wave dash too.
      {"3万〜5万元", "", "3万〜5万元"},
      {"1．5倍", "", "1.5倍"},
      {"共有1,200台", "", "共有1,200台"},
      // The same separators in their full-width and typographic forms, and
      // the marks of dimensions and tolerances.
      {"2024－05－01发布", "", "2024－05－01发布"},
      {"占1／3", "", "占1／3"},
      {"分辨率1920×1080", "", "分辨率1920×1080"},
      {"长25±2毫米", "", "长25±2毫米"},
      // Marks that join no numbers still go.
      {"他说-好.", "", "他说好"},
      {"结尾3.", "", "结尾3"},
      {"甲/乙", "", "甲乙"},
      // With a source whose numbers the rewrite kept, nothing is glued
      // together for the locks to "repair".
      {"上午10:30开会，（注）占1/3。", "会议在上午10:30开始，占1/3。", "上午10:30开会，注占1/3。"},
      {"增长3.5%，达１２３名。", "增长了3.5%，共123名。", "增长3.5%，达123名。"},
      {"二〇二四年5月-6月。", "二〇二四年5月-6月间。", "二〇二四年5月-6月。"},
      // A ratio keeps its mark (∶ is the ratio sign), with or without a source.
      {"原液和清水按1∶200稀释。", "原液和清水按1∶200稀释。", "原液和清水按1∶200稀释。"},
      {"按1∶200稀释", "", "按1∶200稀释"},
      {"比例为3:1。", "男女比例是3:1。", "比例为3:1。"},
  });
}

// Fault rows (a number's sign dropped: -5 became 5): a sign right before a
// number stays; a hyphen after a word is no sign.
TEST(CleanEnglish, SignsBeforeNumbers) {
  check_rows({
      {"气温降到-5度。", "", "气温降到-5度。"},
      {"（-5）", "", "-5"},
      {"-3%的跌幅", "", "-3%的跌幅"},
      {"增长+3%。", "", "增长+3%。"},
      {"误差±2毫米。", "", "误差±2毫米。"},
      {"气温−5度。", "", "气温−5度。"},
      {"用GPT-4写", "", "用4写"},
      {"今天气温-5度，很冷。", "今天气温-5度，非常冷。", "今天气温-5度，很冷。"},
      // A relation sign between two operands stays: without it they read
      // as one (π3.14, 102).
      {"圆周率π≈3.14。", "圆周率π约等于3.14。", "圆周率π≈3.14。"},
      {"误差为10±2毫米，x≤5，比例3∶2，每组6÷3份。", "误差为10加减2毫米。", "误差为10±2毫米，x≤5，比例3∶2，每组6÷3份。"},
  });
}

// Fault rows (the engine wrote a wrong sign beside a run of the source, and
// the whitelist deleted it, putting nothing back: CO² became CO): the
// source's run goes back; the engine's own wording of it stays.
TEST(CleanEnglish, AWrongSignBesideASourceRunGetsTheSourcesBack) {
  check_rows({
      {"二氧化碳（CO²）排放增加。", "二氧化碳（CO₂）排放增加了。", "二氧化碳（CO₂）排放增加。"},
      // a sign the cleaning keeps is the currency lock's to mend
      {"门票€50一张。", "门票$50一张。", "门票$50一张。"},
      {"门票＄50一张。", "门票$50一张。", "门票$50一张。"},
      {"门票50美元一张。", "门票$50一张。", "门票50美元一张。"},
      {"门票50一张，150人。", "门票$50一张，150人。", "门票50一张，150人。"},
  });
}

// Fault rows (the whitelist deleted unit symbols: 25℃ became 25): with a
// source, every unit symbol it holds stays.
TEST(CleanEnglish, UnitSymbolsTheSourceHolds) {
  check_rows({
      {"气温25℃。", "今天气温25℃。", "气温25℃。"},
      {"气温77℉。", "今天气温77℉。", "气温77℉。"},
      {"浓度3‰。", "浓度为3‰。", "浓度3‰。"},
      {"面积50㎡，距离10㎞，重5㎏。", "面积50㎡，距离10㎞，重5㎏。", "面积50㎡，距离10㎞，重5㎏。"},
      {"转了90°。", "他转了90°。", "转了90°。"},
      {"25°C的水", "水温25°C。", "25°C的水"},
      {"花了$100。", "他花了$100。", "花了$100。"},
      {"气温-5℃。", "气温-5℃。", "气温-5℃。"},
      // Degrees are one unit in any form: ℃, °C, ° and 度 after a number.
      {"最低温度-5℃。", "最低气温零下5度。", "最低温度-5℃。"},
      {"水温25°C。", "水温25度。", "水温25°C。"},
      {"最高气温三十度。", "最高气温30℃。", "最高气温三十度。"},
      {"温度很高。", "温度30度。", "温度很高。"},
      // A unit symbol after a number stays even where the source does not
      // hold it (the unit lock mends a wrong one; deleting it lost the unit);
      // one that stands alone goes; without a source the whitelist alone decides.
      {"温度25℃，湿度3‰。", "温度25℃。", "温度25℃，湿度3‰。"},
      {"温度25℃，湿度‰。", "温度25℃。", "温度25℃，湿度。"},
      {"气温25℃。", "", "气温25。"},
  });
}

// Fault rows (Latin words and units of the source deleted, then asked back
// by the retry test): with a source, what it holds stays.
TEST(CleanEnglish, LatinWordsTheSourceHolds) {
  check_rows({
      {"AIGC技术发展很快。", "AIGC技术在发展。", "AIGC技术发展很快。"},
      {"CPU的性能更强。", "新CPU性能强。", "CPU的性能更强。"},
      {"新款iPhone 15发布了。", "iPhone 15上市。", "新款iPhone 15发布了。"},
      {"GPT写的文章。", "用GPT-4写作。", "GPT写的文章。"},
      {"PK赛开始了。", "PK赛。", "PK赛开始了。"},
      {"5G网络很快。", "5G网络普及。", "5G网络很快。"},
      {"跑了10km。", "他跑了10km。", "跑了10km。"},
      // The full stop is the source's too: a character the source holds stays.
      {"A long English sentence here.好。", "A long English sentence here.", "A long English sentence here.好。"},
      // What the source does not hold still goes, case-sensitively.
      {"CPU和GPU。", "CPU很快。", "CPU和。"},
      {"cpu很快。", "CPU很快。", "很快。"},
      // kg goes; the lock chain then gives the bare 10 the source's unit back.
      {"10kg。", "他跑了10km。", "10km。"},
      // The marks inside a term the source writes with them stay, so its
      // Latin term (Node.js) is whole for the retry test.
      {"用GPT-4写作。", "他用GPT-4写作。", "用GPT-4写作。"},
      {"Node.js很好用。", "Node.js好用。", "Node.js很好用。"},
      {"COVID-19疫情。", "COVID-19疫情期间。", "COVID-19疫情。"},
      {"Node.js很好用。", "", "很好用。"},
  });
}

// What the source writes verbatim (its protected spans), and every character
// it holds, the cleaning leaves as it stands. Each row is a correct rewrite of
// its source that the cleaning once damaged (他既会F; tech.com.cn; 成绩90分;
// 记忆1; p0.05; CO; 202315号; etc/nginx/…; 期; ①②③, α, β, emoji and 「」
// deleted): now nothing changes.
TEST(CleanEnglish, WhatTheSourceWritesStays) {
  check_rows({
      // technical text: languages, addresses, identifiers, paths, commands
      {"他既会F#，也会C++。", "他既会F#，也会C++。", "他既会F#，也会C++。"},
      {"请把简历发到hr@abc-tech.com.cn。", "简历请发到hr@abc-tech.com.cn。", "请把简历发到hr@abc-tech.com.cn。"},
      {"字段user_id不可为空。", "字段user_id不能为空。", "字段user_id不可为空。"},
      {"修改/etc/nginx/nginx.conf这个文件。", "编辑/etc/nginx/nginx.conf文件。",
       "修改/etc/nginx/nginx.conf这个文件。"},
      {"先执行docker compose up -d，再检查。", "先运行docker compose up -d再检查。",
       "先执行docker compose up -d，再检查。"},
      // academic text: citations and statistics
      {"成绩≥90分的同学有12人。", "成绩≥90分的学生有12人。", "成绩≥90分的同学有12人。"},
      {"这一结论见于记忆研究[1]。", "这一结论见于记忆研究[1]。", "这一结论见于记忆研究[1]。"},
      {"两组的差异很显著(p<0.05)。", "两组差异显著(p<0.05)。", "两组的差异很显著(p<0.05)。"},
      {"模型的拟合优度R²=0.87。", "拟合优度R²=0.87。", "模型的拟合优度R²=0.87。"},
      {"CO₂的排放逐年减少。", "排放的CO₂逐年减少。", "CO₂的排放逐年减少。"},
      {"α与β两个参数都为正。", "参数α和β均为正。", "α与β两个参数都为正。"},
      // legal and government text
      {"依据〔2023〕15号文件执行。", "根据〔2023〕15号文件执行。", "依据〔2023〕15号文件执行。"},
      {"该药物已进入Ⅲ期临床。", "药物进入Ⅲ期临床。", "该药物已进入Ⅲ期临床。"},
      {"办理共有①②③三个步骤。", "办理分为①②③三步。", "办理共有①②③三个步骤。"},
      // quotations and symbols
      {"他只说了「好的」就走了。", "他说「好的」就走了。", "他只说了「好的」就走了。"},
      {"她回答‘明白’。", "她答道‘明白’。", "她回答‘明白’。"},
      {"今天非常开心😀。", "今天真开心😀。", "今天非常开心😀。"},
      // a character the source holds stays where the rewrite moved it
      {"当温度≥30℃，设备停机。", "温度≥30℃时停机。", "当温度≥30℃，设备停机。"},
      // a Latin term written another way stays whole, for the locks and checks
      // to judge (deleting its changed word left config。 and 类型用的是。)
      {"配置写在config.ini里。", "配置写在config.json里。", "配置写在config.ini里。"},
      {"字段类型用的是INT。", "字段类型用的是BIGINT。", "字段类型用的是INT。"},
      {"执行git checkout -b feature/logon。", "执行git checkout -b feature/login。",
       "执行git checkout -b feature/logon。"},
      // so does a quoted English sentence with one word changed
      {"他那句\"It's never too late to start.\"让我印象很深。",
       "He said, \"It's never too late to learn.\" 这句话让我印象深刻。",
       "他那句\"It's never too late to start.\"让我印象很深。"},
      // still cleaned: what the source does not write
      {"他会F#和Rust，也会C++。", "他既会F#，也会C++。", "他会F#和，也会C++。"},
      {"Sure, here is the text. 今天天气很好。", "今天天气很好。", "今天天气很好。"},
  });
}

// A Latin unit or currency sign beside a number is never deleted; the unit
// lock mends a wrong one from the source (the cleaning once left 15 and
// 312.40 with no unit at all).
TEST(CleanEnglish, LatinUnitsBesideNumbersAreMendedNotDeleted) {
  check_rows({
      {"零件长15cm。", "零件长15mm。", "零件长15mm。"},
      {"售价$312.40。", "售价¥312.40。", "售价¥312.40。"},
      {"售价312.40元。", "售价¥312.40。", "售价312.40元。"},
      {"电池容量是5000mAh。", "电池容量5000mAh。", "电池容量是5000mAh。"},
      {"内存为16GB。", "内存16GB。", "内存为16GB。"},
  });
}

TEST(CleanEnglish, SourceKeepsItsOpeningWords) {
  // The source's own 使用 is not a hallucinated opening.
  check_rows({
      {"使用手机前请先充电。", "使用手机前请先充电。", "使用手机前请先充电。"},
      {"使用手机前请先充电。", "", "手机前请先充电。"},
  });
}

TEST(PreprocessInput, Table) {
  const std::vector<std::pair<const char*, const char*>> rows = {
      // A middle dot or full-width stop is a decimal point only between two
      // digits: names and identifiers reach the prompt as the source writes
      // them (乔治.华盛顿 and 京A.12345 were copied back by the engine).
      {"乔治·华盛顿", "乔治·华盛顿"},
      {"车牌京A·12345", "车牌京A·12345"},
      {"1．5万", "1.5万"},
      {"3·5倍", "3.5倍"},
      {"甲\x01乙", "甲乙"},
      // The source's Latin runs reach the prompt whole, numbers included.
      {"他说This is a long English sentence.然后", "他说This is a long English sentence.然后"},
      {"我平时用Visual Studio Code写代码", "我平时用Visual Studio Code写代码"},
      {"新款iPhone 15 Pro Max发布", "新款iPhone 15 Pro Max发布"},
      {"  甲  乙\n丙  ", "甲 乙\n丙"},
      {"（注）“引号”〇１２", "（注）“引号”〇１２"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(u8(preprocess_input(u32(in))), want) << in;
}

TEST(KeepChar, Whitelist) {
  for (char32_t c : std::u32string(U" \u3000中9aZ〇，。！？、；：·…—《》%"))
    EXPECT_TRUE(_keep_char(c)) << static_cast<unsigned>(c);
  for (char32_t c : std::u32string(U"\n\t.．-/~()（）\"“”１Ａ％éα😀\U00020000"))
    EXPECT_FALSE(_keep_char(c)) << static_cast<unsigned>(c);
}

TEST(ToSimplified, TraditionalAndHongKongFormsBecomeMainland) {
  const std::vector<std::pair<const char*, const char*>> rows = {
      {"這個軟體的滑鼠功能", "这个软件的鼠标功能"},
      {"網路與資料庫", "网络与数据库"},
      {"香港的電綫和衞生", "香港的电线和卫生"},
      {"頭髮白了，後來回來", "头发白了，后来回来"},
      // Traditional numerals become the simplified ones the number steps read.
      {"五萬元、兩億人、三萬兩白銀", "五万元、两亿人、三万两白银"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(u8(to_simplified(u32(in))), want) << in;
}

const char* const SIMPLIFIED =
    "乾隆年间，著名的官员在里面写了程序。干部们后来发现头发白了，面条也凉了。"
    "于是他们着急地看着文件，系统余下的台账很丑。征收的谷子和松树，"
    "一共有3.5万斛，AI和GPT都不知道。\n第二段：制作、制造与制度。";

TEST(ToSimplified, SimplifiedTextIsUnchanged) {
  const std::u32string s = u32(SIMPLIFIED);
  EXPECT_EQ(to_simplified(s), s);
  EXPECT_EQ(to_simplified(U""), U"");
  // An embedded NUL does not end the conversion.
  EXPECT_EQ(u8(to_simplified(u32("軟體") + std::u32string(1, U'\0') + u32("滑鼠"))),
            std::string("软件") + '\0' + "鼠标");
}

TEST(ToSimplified, WithoutItsDictionariesTextComesBackUnconverted) {
  const simplified_converter installed;
  ASSERT_TRUE(installed.loaded());
  EXPECT_EQ(u8(installed.convert(u32("這個軟體"))), "这个软件");

  const simplified_converter missing(::testing::TempDir() + "/no-such-dictionaries");
  EXPECT_FALSE(missing.loaded());
  EXPECT_EQ(u8(missing.convert(u32("這個軟體"))), "這個軟體");
  EXPECT_EQ(missing.convert(U""), U"");
}

TEST(ToSimplified, FourThreadsAgree) {
  const std::vector<std::u32string> inputs = {u32("這個軟體的滑鼠功能"), u32("香港的電綫和衞生"),
                                              u32(SIMPLIFIED), u32("頭髮白了，後來回來")};
  std::vector<std::u32string> expected;
  for (const auto& in : inputs) expected.push_back(to_simplified(in));
  std::vector<std::vector<std::u32string>> results(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round)
        for (const auto& in : inputs) results[t].push_back(to_simplified(in));
    });
  for (auto& th : threads) th.join();
  for (const auto& r : results) {
    ASSERT_EQ(r.size(), 200 * inputs.size());
    for (std::size_t i = 0; i < r.size(); ++i) ASSERT_EQ(r[i], expected[i % inputs.size()]);
  }
}

}  // namespace
}  // namespace scriv::fidelity
