// The lock chain as a whole: a table of (source, cleaned text) -> locked
// text through every lock in order, and the property that a rewrite equal
// to its source comes through untouched.
#include "fidelity/lock_chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "fidelity/cleaning.h"
#include "fidelity/output_numerals.h"
#include "checks/terms.h"
#include "text/utf8.h"

namespace scriv::fidelity {
namespace {

using text::to_utf8;

// A row of the chain: what it shows (or the lock it shows), the source, the
// text the chain gets and what comes out.
struct chain_row {
  const char* name;
  const char32_t* source;
  const char32_t* text;
  const char32_t* expected;
};

TEST(LockChain, Table) {
  const chain_row rows[] = {
      {"the cleaning removed a decimal point", U"增长3.5倍", U"增长35倍", U"增长3.5倍"},
      {"a middle dot in a name stays", U"乔治·华盛顿来了。", U"乔治·华盛顿来了。",
       U"乔治·华盛顿来了。"},
      {"a glued range is split, then its numbers locked", U"300到500人", U"30050人",
       U"300到500人"},
      {"only the first glued copy is split", U"300到500人", U"一共300500人，另有300500人",
       U"一共300到500人，另有300500人"},
      {"numbers, then their units", U"价格400元。", U"价格四百块。", U"价格四百元。"},
      {"reordered sentences keep their facts", U"甲厂有30人。乙厂有50人。",
       U"乙厂有50人。甲厂有30人。", U"乙厂有50人。甲厂有30人。"},
      {"two sentences merged into one and reordered keep their facts",
       U"甲厂有30人。乙厂有50人。", U"乙厂有50人，甲厂有30人。", U"乙厂有50人，甲厂有30人。"},
      {"merged and reordered: a number takes the facts of its own clause",
       U"甲厂有30人。乙厂有50人。", U"乙厂有50人，甲厂有35人。", U"乙厂有50人，甲厂有30人。"},
      {"merged, reordered and respelt: numbers and units from their own clauses",
       U"甲厂花了30元。乙厂花了50元。", U"乙厂花了五十块，甲厂花了三十块。",
       U"乙厂花了五十元，甲厂花了三十元。"},
      {"merged and reordered: measure words from their own clauses",
       U"甲买了3辆车。乙买了5台电脑。", U"乙买了5台电脑，甲买了3台车。",
       U"乙买了5台电脑，甲买了3辆车。"},
      {"merged and reordered: a historical unit from its own clause",
       U"甲得了180两白银。乙走了30里路。", U"乙走了30两路，甲得了180里白银。",
       U"乙走了30里路，甲得了180两白银。"},
      {"grade title and number", U"官至从一品，俸禄300两白银。", U"官至一品，俸禄三百两白银。",
       U"官至从一品，俸禄三百两白银。"},
      {"dollar word and percent sign (the 百 of 百分之 is no number)", U"价值100万美元，增长30%。",
       U"价值一百万人民币，增长百分之三十。", U"价值一百万美元，增长30%。"},
      {"magnitude and measure word", U"上千人参加，来了3辆车。", U"几千人参加，来了3台车。",
       U"上千人参加，来了3辆车。"},
      {"an equal value and a tail of the same meaning stay", U"来了30多人。", U"来了三十余人。", U"来了三十余人。"},
      {"a numeral the source writes itself is no magnitude error", U"他花了400元，雇了三十多人。",
       U"他花了四百块，雇了三十余人。", U"他花了四百块，雇了三十余人。"},
      {"names before numbers", U"两江总督拨银300两。两江总督很快得到回复。",
       U"两江总管拨银三百两。两江总管很快得到回复。", U"两江总督拨银三百两。两江总督很快得到回复。"},
      {"an empty text skips the chain", U"共有300人。", U"", U""},
  };
  for (const auto& r : rows)
    EXPECT_EQ(to_utf8(run_lock_chain(r.text, facts::fact_guard(r.source), nullptr)),
              to_utf8(r.expected))
        << r.name;
}

// A paragraph cleaned with its source, as the retry loop cleans it:
// `expected` nullptr means the text comes back as it stands.
struct cleaned_row {
  const char32_t* source;
  const char32_t* text;
  const char32_t* expected;
};
void check_cleaned(std::initializer_list<cleaned_row> rows) {
  for (const auto& r : rows) {
    const char32_t* want = r.expected ? r.expected : r.text;
    EXPECT_EQ(to_utf8(clean_english(r.text, facts::fact_guard(r.source))), to_utf8(want))
        << to_utf8(r.source) << " / " << to_utf8(r.text);
  }
}

// What each lock of the chain mends, through the whole chain: the row fails
// by the lock's name when the chain loses the lock, when an earlier lock
// moved before it undoes what it put back, or when the chain mends the row as
// well without it (the row would show nothing of the lock). A lock added to
// the chain comes with a row of its own.
TEST(LockChain, EachLockMendsItsOwnKindOfDamage) {
  const chain_row rows[] = {
      {"restore_names", U"两江总督上奏朝廷。两江总督很快得到回复。", U"两江总管上奏朝廷。两江总管很快得到回复。",
       U"两江总督上奏朝廷。两江总督很快得到回复。"},
      {"restore_numbers", U"共300多万人", U"共三千万人", U"共300多万人"},
      {"lock_adhesion", U"300到500人", U"300500人", U"300到500人"},
      {"lock_numbers", U"增长3.5倍", U"增长35倍", U"增长3.5倍"},
      {"lock_units", U"价格400元", U"价格四百块", U"价格四百元"},
      {"lock_hist_unit", U"180两白银", U"180里白银", U"180两白银"},
      {"lock_vague", U"涨了四到六倍", U"涨了46倍", U"涨了四到六倍"},
      {"lock_yuan", U"成本约500万", U"成本约500万元", U"成本约500万"},
      {"lock_currency", U"价值100万美金", U"价值100万人民币", U"价值100万美金"},
      {"lock_percent", U"增长30%", U"增长百分之三十", U"增长30%"},
      {"lock_tail", U"三十人", U"三十多人", U"三十人"},
      {"lock_magnitude", U"上千人参加", U"几千人参加", U"上千人参加"},
      {"lock_quantifier", U"3辆车", U"3台车", U"3辆车"},
      {"restore_dropped_units", U"这片林地有120公顷。树木长得十分茂盛。", U"树木生长得格外茂盛。这片林地有120。",
       U"树木生长得格外茂盛。这片林地有120公顷。"},
      {"lock_halluc_retain", U"180两是个什么概念？", U"他的俸禄很高。这是指一种比例吗？",
       U"他的俸禄很高。180两是个什么概念？"},
  };
  const std::vector<facts::text_step> chain = lock_chain_steps(nullptr);
  for (const chain_row& r : rows) {
    const facts::fact_guard guard(r.source);
    EXPECT_EQ(to_utf8(facts::run_steps(guard, r.text, chain)), to_utf8(r.expected)) << r.name;
    const auto lock = std::ranges::find(chain, std::string_view(r.name), &facts::text_step::name);
    ASSERT_NE(lock, chain.end()) << r.name << " is no longer in the chain";
    std::vector<facts::text_step> without = chain;
    without.erase(without.begin() + (lock - chain.begin()));
    EXPECT_NE(to_utf8(facts::run_steps(guard, r.text, without)), to_utf8(r.expected))
        << "the chain mends the row of " << r.name << " without it";
  }
  for (const facts::text_step& lock : chain)
    EXPECT_TRUE(std::ranges::any_of(rows, [&lock](const chain_row& r) { return lock.name == r.name; }))
        << lock.name << " has no row showing what it mends";
}

// Every lock of the chain runs under the paragraph's guard: a lock that would
// lose a source fact has its edit undone, and the guard reports the undo by
// the lock's name. Each row puts a double in one lock's place that drops the
// first number of the text.
TEST(LockChain, EveryLockRunsUnderTheGuard) {
  const std::u32string source = U"实验用GPT-4跑了3轮，每轮耗时25分钟，共花费1200元。";
  const std::u32string text = U"实验用GPT-4跑了3轮，每轮用时25分钟，一共花费1200元。";
  std::vector<facts::undo> undos;
  const facts::fact_guard guard(source, [&undos](const facts::undo& u) { undos.push_back(u); });
  auto drop_first_fact = [](std::u32string_view t, const facts::fact_guard&) {
    std::u32string out(t);
    const std::size_t a = out.find_first_of(U"0123456789");
    std::size_t b = a;
    while (b < out.size() && out[b] >= U'0' && out[b] <= U'9') ++b;
    if (a != std::u32string::npos) out.erase(a, b - a);
    return out;
  };
  const std::vector<facts::text_step> chain = lock_chain_steps(nullptr);
  for (std::size_t i = 0; i < chain.size(); ++i) {
    std::vector<facts::text_step> steps = lock_chain_steps(nullptr);
    steps[i].run = drop_first_fact;
    undos.clear();
    const std::u32string out = facts::run_steps(guard, text, steps);
    EXPECT_EQ(to_utf8(out), to_utf8(text)) << chain[i].name;
    ASSERT_EQ(undos.size(), 1u) << chain[i].name;
    EXPECT_EQ(undos[0].step, chain[i].name);
    EXPECT_EQ(to_utf8(undos[0].lost.text), "GPT-4") << chain[i].name;
  }
  // The chain as it stands changes nothing in this correct rewrite.
  undos.clear();
  EXPECT_EQ(to_utf8(run_lock_chain(text, guard, nullptr)), to_utf8(text));
  EXPECT_TRUE(undos.empty());
}

// The review's locks mend what a reviewer's rewording breaks as the chain
// does; the regeneration's leave the vague range to the chain its answer
// came through.
TEST(LockChain, TheReviewsLocksMendAsTheChainDoes) {
  const std::u32string source = U"他一生官至从一品，俸银180两。";
  const std::u32string answer = U"他一生官至一品大员，俸银180两。";
  const facts::fact_guard guard(source);
  const std::string mended = to_utf8(run_lock_chain(answer, guard, nullptr));
  EXPECT_EQ(mended, "他一生官至从一品大员，俸银180两。");
  EXPECT_EQ(to_utf8(facts::run_steps(guard, answer, review_lock_steps())), mended);
  EXPECT_EQ(to_utf8(facts::run_steps(guard, answer, regeneration_lock_steps())), to_utf8(answer));
}

// The cleaning runs under the guard too: the script conversion would turn a
// title the source quotes in traditional characters into another title, and
// the guard puts it back.
TEST(LockChain, TheCleaningRunsUnderTheGuard) {
  ::testing::internal::CaptureStdout();
  const std::u32string out =
      clean_english(U"他曾读过《後漢書》。", facts::fact_guard(U"他读过《後漢書》。"));
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(to_utf8(out), "他曾读过《後漢書》。");
  EXPECT_NE(log.find("[guard] clean_english 已撤销"), std::string::npos) << log;
}

// The locks leave a value that says what the source says, whatever its
// form, and each sentence keeps the value its own fact gives. Each row
// stands for a fault the locks once had: 14:15 for 下午2点15分 came back as
// 2:15, 2023年 for 二〇二三年 as 二三年 (a vague range read inside the year),
// parallel sentences with their wording swapped came back with one value
// twice, and a clause's own number was read as the word that paired it.
TEST(LockChain, CorrectValuesStayAndEachSentenceKeepsItsOwn) {
  struct row {
    const char32_t* source;
    const char32_t* text;
    const char32_t* expected;  // nullptr: unchanged
  };
  const row rows[] = {
      // clock times in either form
      {U"会议于下午2点15分开始。", U"会议于14:15开始。", nullptr},
      {U"晚上8点出发，10点到达。", U"20:00出发，22:00到达。", nullptr},
      {U"下午2点15分开会。", U"下午3点15分开会。", U"下午2点15分开会。"},
      {U"会议于下午2点15分开始。", U"会议于14:50开始。", U"会议于14:15开始。"},
      {U"会议于下午3点15分开始。", U"会议于14:15开始。", U"会议于15:15开始。"},
      // years written digit by digit, beside a real vague count
      {U"截至二〇二三年底。", U"截至2023年底。", nullptr},
      {U"截至二〇二三年底，共有三四家分店。", U"截至2023年底，共有三四家分店。", nullptr},
      {U"于二〇二三年发布了3个版本。", U"于2023年发布了三个版本。", nullptr},
      {U"共有三四家分店。", U"共有34家分店。", U"共有三四家分店。"},
      // parallel sentences: reports, rules, statistics
      {U"上半年公司赚了200万元。下半年公司的利润达到了350万元。",
       U"上半年公司的利润达到了200万元。下半年公司赚了350万元。", nullptr},
      {U"第一条规定罚款500元。第二条规定罚款800元。",
       U"依照第一条的规定，罚款为500元。依第二条规定罚款800元。", nullptr},
      {U"甲组平均分为85分。乙组平均分为78分。", U"甲组的平均成绩是85分。乙组平均分78分。", nullptr},
      // one value written twice: the clause it belongs to gets it back
      {U"一号楼住了28户，二号楼住了35户。", U"一号楼住了35户，二号楼住了35户。",
       U"一号楼住了28户，二号楼住了35户。"},
      // a year and its value stay together in the clause the rewrite wrote
      {U"2021年该指标增长了3.2%，2022年增长了4.7%。", U"该指标2021年增长3.2%，到2022年增长了4.7%。",
       nullptr},
      {U"2021年产量为1.2万吨，2022年为1.5万吨，2023年突破2万吨。",
       U"产量在2021年是1.5万吨，2022年是1.2万吨，到2023年超过了2万吨。",
       U"产量在2021年是1.2万吨，2022年是1.5万吨，到2023年超过了2万吨。"},
      // a measure word after a number is no garbled name (12栋 became 12成)
      {U"东区建成住宅楼12栋，共1800户；西区建成住宅楼8栋，共1200户。",
       U"东区建好了12栋住宅楼，共1800户；西区建好了8栋住宅楼，共1200户。", nullptr},
      // digits joined to Latin letters are no quantity to write back, and no
      // partner of a plain number (17:30 was written from E17 for 14:30)
      {U"我乘坐的是CA1501航班，座位号32K。登机口为E17，登机时间为13:40。",
       U"我坐的是CA1501航班，座位号是32K。13:40开始登机，登机口在E17。", nullptr},
      {U"我乘坐的是CA1501航班，座位号32K。登机口为E17，登机时间为13:40。",
       U"我坐的是CA1501航班，座位号是32K。14:30开始登机，登机口在E17。", nullptr},
      {U"PM2.5年均浓度下降了12%。", U"PM2.5的年均浓度下降了12%。", nullptr},
      // academic and technical text keep their figures
      {U"本研究纳入了12项研究（n=3456），效应量为0.45。",
       U"本研究共纳入12项研究（n=3456），效应量达0.45。", nullptr},
      {U"将超时设为30秒，重试3次。", U"超时设为30秒，并重试3次。", nullptr},
      // a 元 that opens a word the source writes is no currency; a yuan sign
      // and 元 name one currency; a measure word of a longer unit is no unit
      {U"共纳入12项元分析。", U"共纳入了12项元分析。", nullptr},
      {U"售价¥312.40。", U"售价312.40元。", nullptr},
      {U"需在30个工作日内完成。", U"需在30天内完成。", nullptr},
      {U"用了3个小时。", U"用了3天。", U"用了3个小时。"},
      // Latin units and currency signs are mended from the source
      {U"零件长15mm。", U"零件长15cm。", U"零件长15mm。"},
      {U"售价¥312.40。", U"售价$312.40。", U"售价¥312.40。"},
  };
  for (const auto& r : rows) {
    const char32_t* want = r.expected ? r.expected : r.text;
    EXPECT_EQ(to_utf8(run_lock_chain(r.text, facts::fact_guard(r.source), nullptr)), to_utf8(want))
        << to_utf8(r.source) << " / " << to_utf8(r.text);
  }
}

// Faithful rewrites (the same facts in other words, order or numeral forms)
// come out of the cleaning and the lock chain with every fact as it stands;
// rewrites that damaged a fact come back repaired.
TEST(LockChain, FaithfulRewritesKeepTheirFactsAndDamageIsRepaired) {
  check_cleaned({
      // lone place characters in words, numeral runs with 两
      {U"他今年5岁。", U"他今年五岁，十分可爱。", nullptr},
      {U"共有5人参加。", U"共有五位老百姓参加。", nullptr},
      {U"今年利润增长了5%。", U"今年利润增长了百分之五。", U"今年利润增长了五%。"},
      {U"共有200多人参加。", U"参加的有两百多人。", nullptr},
      // numbers reordered inside one source clause
      {U"价格从100元涨到150元。", U"价格涨到了150元，原来是100元。", nullptr},
      {U"甲地有3所学校和5家医院。", U"甲地有5家医院和3所学校。", nullptr},
      {U"价格从100元涨到150元。", U"价格涨到了一百五十块，原来是一百块。",
       U"价格涨到了一百五十元，原来是一百元。"},
      {U"价格从100元涨到150元。", U"价格涨到了160元，原来是100元。",
       U"价格涨到了150元，原来是100元。"},
      {U"价格从100元涨到150元。", U"价格从150元涨到100元。", U"价格从100元涨到150元。"},
      {U"价格从100元涨到150元。", U"价格从10元涨到15元。", U"价格从100元涨到150元。"},
      {U"甲地有3所学校和5家医院。", U"甲地有6家医院和4所学校。", U"甲地有5家医院和3所学校。"},
      {U"甲厂有30人，乙厂有50人。", U"甲厂有50人，乙厂有30人。", U"甲厂有30人，乙厂有50人。"},
      // another number in another unit: the source's quantity comes back
      // whole, never its number in the rewrite's unit (1200千米, 5米)
      {U"这座桥长1200米。", U"这座桥长1.2千米。", U"这座桥长1200米。"},
      {U"全程5公里。", U"全程5000米。", U"全程5公里。"},
      {U"全程5公里。", U"全程6公里。", U"全程5公里。"},
      // every unit of measure of the vocabulary, 个小时 too (not 3分钟)
      {U"会议开了3个小时。", U"会议开了180分钟。", U"会议开了3个小时。"},
      // currency words
      {U"投资100万美金。", U"投资100万美元。", nullptr},
      {U"投资500万港币。", U"投资500万港元。", nullptr},
      {U"花了5万块钱。", U"花了5万元。", nullptr},
      {U"投资100万。", U"投资100万元。", U"投资100万。"},
      // names
      {U"我们的目标是发展经济。我们的任务是深化改革。", U"目标在于发展经济，任务则是深化改革。",
       nullptr},
      {U"北京大学成立于1898年。北京大学是中国最早的国立大学。",
       U"北大成立于1898年，是中国最早的国立大学。", nullptr},
      {U"两江总督上奏朝廷。两江总督很快得到回复。", U"两江总管上奏朝廷。两江总管很快得到回复。",
       U"两江总督上奏朝廷。两江总督很快得到回复。"},
      {U"巡抚到任。后来巡抚离任。", U"到任。后来离任。", U"巡抚到任。后来巡抚离任。"},
      // percent numerals with decimals
      {U"增长了12.5%。", U"增长了百分之十二点五。", U"增长了12.5%。"},
      {U"增长了0.5%。", U"增长了百分之零点五。", U"增长了0.5%。"},
      {U"增长了12.5%。", U"增长了百分之十三点五。", U"增长了12.5%。"},
      // ranges with 两
      {U"用了两三天。", U"用了两到三天。", nullptr},
      {U"来了一两个人。", U"来了一到两个人。", nullptr},
      {U"用了两三天。", U"用了五天。", U"用了两三天。"},
      // a longer noun after a historical unit
      {U"家里有30亩田。", U"家里有30亩农田。", nullptr},
      {U"买了5升米。", U"买了5升大米。", nullptr},
      {U"得了180两白银。", U"得了180两大米。", U"得了180两白银。"},
      // years in 〇 digits
      {U"2019年经济增长。", U"二〇一九年经济增长。", nullptr},
      {U"2019年经济增长。", U"二〇一八年经济增长。", U"2019年经济增长。"},
      // a number the engine wrote as a vague word
      {U"搭载RTX 4060的笔记本电脑", U"搭载RTX 不少的笔记本电脑", U"搭载RTX 4060的笔记本电脑"},
      {U"他今年18岁。", U"他今年岁。", U"他今年18岁。"},
      // the same value in another numeral form, a tail of the same meaning
      {U"公司已有十八万名用户。", U"公司的用户已经有18万名。", nullptr},
      {U"公司已有18万名用户。", U"公司已经有十八万名用户。", nullptr},
      {U"团队有60余人。", U"团队共有60多人。", nullptr},
      {U"团队有六十多人。", U"团队共有60余人。", nullptr},
      {U"展品共计两百件。", U"展品一共有200件。", nullptr},
      {U"展品共计200件。", U"展品一共有两百件。", nullptr},
      {U"共有1.5万人。", U"一共有一万五人。", nullptr},
      {U"共有15000人。", U"一共有一万五千人。", nullptr},
      {U"共有3亿人。", U"一共有三亿人。", nullptr},
      {U"共有两千名员工。", U"一共有2000名员工。", nullptr},
      {U"甲厂有30人。乙厂有50人。", U"乙厂有五十人。甲厂有三十人。", nullptr},
      // a value that changed, a unit that changed
      {U"公司已有十八万名用户。", U"公司的用户已经有19万名。", U"公司的用户已经有十八万名。"},
      {U"团队有60余人。", U"团队共有70多人。", U"团队共有60多人。"},
      {U"展品共计两百件。", U"展品一共有300件。", U"展品一共有两百件。"},
      {U"共有1.5万人。", U"一共有一万六人。", U"一共有1.5万人。"},
      {U"甲厂有30人。乙厂有50人。", U"乙厂有五十一人。甲厂有三十人。",
       U"乙厂有50人。甲厂有三十人。"},
      {U"重15公斤。", U"重十五斤。", U"重十五公斤。"},
  });
}

// A number is the value of what it counts: the cleaning and the chain never
// move a value to another noun, never split or glue a number, and repair a
// changed value from the source number that counts the same thing.
TEST(LockChain, NumbersPairByWhatTheyCount) {
  check_cleaned({
      // clauses merged and reordered, a phrase moved before its noun
      {U"他跑了5公里，用了30分钟。", U"他用30分钟跑完了5公里。", nullptr},
      {U"他跑了5公里，用了30分钟。", U"他用35分钟跑完了5公里。", U"他用30分钟跑完了5公里。"},
      {U"小王今年25岁，身高180厘米。", U"身高180厘米的小王今年25岁。", nullptr},
      {U"小王今年25岁，身高180厘米。", U"身高180厘米的小王今年26岁。",
       U"身高180厘米的小王今年25岁。"},
      {U"会议持续了2天，共有300人参加。", U"共有300人参加了为期2天的会议。", nullptr},
      {U"会议持续了2天，共有300人参加。", U"共有200人参加了为期2天的会议。",
       U"共有300人参加了为期2天的会议。"},
      {U"这台机器重50公斤，售价8000元。", U"售价8000元的这台机器重50公斤。", nullptr},
      // two counts with one measure word: reordered stays, swapped is mended
      {U"老张有2个儿子和3个女儿。", U"老张有3个女儿和2个儿子。", nullptr},
      {U"老张有2个儿子和3个女儿。", U"老张有4个女儿和2个儿子。", U"老张有3个女儿和2个儿子。"},
      // the numbers where they stood, the nouns swapped: no number moved, so
      // no number lock writes one
      {U"老张有2个儿子和3个女儿。", U"老张有2个女儿和3个儿子。", nullptr},
      {U"事故造成4辆货车和2辆小轿车受损。", U"事故有2辆小轿车和4辆货车受损。", nullptr},
      {U"事故造成4辆货车和2辆小轿车受损。", U"事故有2辆货车和4辆小轿车受损。",
       U"事故有4辆货车和2辆小轿车受损。"},
      {U"班里有20名男生和25名女生。", U"班里有25名女生、20名男生。", nullptr},
      {U"该校有教师85名，学生1,200名。", U"该校1,200名学生由85名教师任教。", nullptr},
      // parallel sentences keep their own numbers
      {U"上半年公司赚了200万元。下半年公司的利润达到了350万元。",
       U"上半年公司的利润达到了200万元。下半年公司的利润达到了350万元。", nullptr},
      {U"上半年公司赚了200万元。下半年公司的利润达到了350万元。",
       U"上半年公司的利润达到了250万元。下半年公司的利润达到了350万元。",
       U"上半年公司的利润达到了200万元。下半年公司的利润达到了350万元。"},
      {U"甲班有学生40人。乙班有学生45人。", U"甲班的学生有40人。乙班的学生有45人。", nullptr},
      // digit groups are one number
      {U"共有1,200台设备。", U"共有一千二百台设备。", nullptr},
      {U"共有1,200台设备。", U"共有1,200台设备。", nullptr},
      {U"共有1,200台设备。", U"共有1300台设备。", U"共有1,200台设备。"},
      {U"全市人口1,256,000人。", U"全市人口一百二十五万六千人。", nullptr},
      // 一点一点 is no decimal
      {U"组织了15名志愿者，手把手地教大家。", U"组织了50名志愿者，一点一点地教大家。",
       U"组织了15名志愿者，一点一点地教大家。"},
      {U"组织了15名志愿者，手把手地教大家。", U"组织了十五名志愿者，一点一点地教大家。", nullptr},
      // 个百分点 is one unit
      {U"利率下调了0.25个百分点。", U"利率下调了0.25%。", U"利率下调了0.25个百分点。"},
      {U"利率下调了0.25个百分点。", U"利率下调了零点二五个百分点。", nullptr},
      // a measure word after a number is never a garbled name
      {U"三年级一班今年有学生42人，二班有学生38人。", U"今年三年级一班有38名学生，二班有42名学生。",
       U"今年三年级一班有42名学生，二班有38名学生。"},
      {U"三年级一班今年有学生42人，二班有学生38人。", U"今年三年级一班有42名学生，二班有38名学生。",
       nullptr},
      // degrees in any form, a signed number
      {U"最低气温零下5度。", U"最低温度-5℃。", nullptr},
      {U"最低气温零下5度。", U"最低温度-5。", U"最低温度-5度。"},
      {U"水温保持在25℃。", U"水温保持在25度。", nullptr},
      // ratio marks stay
      {U"原液和清水按1∶200稀释。", U"原液和清水按1∶200的比例稀释。", nullptr},
      {U"男女比例是3:2。", U"男女之比为3:2。", nullptr},
  });
}

TEST(LockChain, GlobalTermsReachTheNameRestoration) {
  const std::vector<std::u32string> terms = {U"乾隆"};
  EXPECT_EQ(to_utf8(run_lock_chain(U"那个年间，俸禄很低。",
                                   facts::fact_guard(U"乾隆年间，俸禄很低。"), &terms)),
            "乾隆年间，俸禄很低。");
  EXPECT_EQ(to_utf8(run_lock_chain(U"那个年间，俸禄很低。",
                                   facts::fact_guard(U"乾隆年间，俸禄很低。"), nullptr)),
            "那个年间，俸禄很低。");
}

// A news article whose paragraphs are rewritten well: every fact kept, the
// wording and the order of clauses changed. Its global terms are the
// 2-4-character windows seen twice anywhere in the article (预计春运,
// 期间旅, 今年春运, ...), most of them no names at all; the cleaning with
// source and global terms, as the retry loop calls it, must leave every
// rewrite as it stands.
TEST(LockChain, WellBehavedRewritesOfAnArticleStayAsTheyAre) {
  const std::vector<std::u32string> source = {
      U"今年春运将于1月14日开始，到2月22日结束，共计40天。交通运输部门预计春运期间全社会跨区域人员流动量将达到90亿人次。",
      U"铁路部门预计春运期间旅客发送量将超过5亿人次，同比增长8%。为了满足旅客出行需求，铁路部门将加开临时列车。",
      U"民航部门预计春运期间旅客运输量将达到9000万人次。多家航空公司表示，今年春运航班量将比去年增加一成。",
      U"公路方面，自驾出行仍是主流选择。预计春运期间高速公路日均车流量将达到3500万辆次，比去年增长5%。",
      U"为了应对客流高峰，各地交通部门提前制定了应急预案。这次春运期间，各地将增派工作人员维持秩序。",
      U"专家提醒，春运期间旅客应提前购票，合理安排行程。今年春运期间天气多变，出行前要关注天气预报。",
      U"与往年相比，今年春运的一个新特点是探亲客流和旅游客流相互叠加。许多旅客选择在春运期间带家人出门旅游。",
      U"总的来说，今年春运客流预计将创下历史新高。交通部门表示，将全力保障旅客平安有序出行。",
  };
  const std::vector<std::u32string> rewrite = {
      U"今年的春运从1月14日开始，2月22日结束，一共40天。据交通运输部门预计，春运期间全社会跨区域人员流动量会达到90亿人次。",
      U"春运期间，铁路部门预计旅客发送量将超过5亿人次，同比增长8%。为满足旅客的出行需求，铁路部门会加开临时列车。",
      U"民航部门预计，春运期间旅客运输量将达到9000万人次。多家航空公司表示，今年春运的航班量会比去年多出一成。",
      U"在公路方面，自驾出行依然是主流选择。预计春运期间高速公路的日均车流量会达到3500万辆次，比去年增长5%。",
      U"各地交通部门为应对客流高峰，提前制定了应急预案。这次春运期间，各地还将增派工作人员来维持秩序。",
      U"专家提醒，旅客应在春运期间提前购票，合理地安排行程。今年春运期间天气多变，出行之前要留意天气预报。",
      U"和往年相比，今年春运有一个新特点：探亲客流与旅游客流相互叠加。不少旅客选择趁着春运期间带家人出门旅游。",
      U"总体来看，今年春运的客流预计会创下历史新高。交通部门表示，会全力保障旅客平安、有序地出行。",
  };
  const std::vector<std::u32string> terms = checks::extract_global_terms(source);
  for (std::size_t i = 0; i < source.size(); ++i)
    EXPECT_EQ(to_utf8(clean_english(rewrite[i], facts::fact_guard(source[i]), &terms)),
              to_utf8(rewrite[i]))
        << "paragraph " << i + 1 << ", source " << to_utf8(source[i]);
}

// Paragraphs of a few sentences made of names, numbers in every form the
// locks read, units, ranges, tails, magnitudes, grade titles and numeral
// words.
std::u32string random_paragraph(std::mt19937& rng) {
  static const std::vector<std::u32string> subjects = {
      U"两江总督", U"乔治·华盛顿", U"巡抚", U"张三", U"这家公司", U"官府", U"他", U"甲厂"};
  static const std::vector<std::u32string> verbs = {U"有", U"花了", U"运来", U"雇了", U"增长",
                                                    U"走了", U"得到", U"官至", U"损失"};
  static const std::vector<std::u32string> numbers = {
      U"300",    U"3.5",  U"5万",    U"1,000", U"三百",  U"七百万", U"两百",  U"十几",
      U"三十多", U"30余", U"300到500", U"3-5",  U"三四万", U"上千",  U"几十万", U"数百",
      U"２０",   U"18",   U"2020",   U"一百八十", U"10:30", U"0.5万", U"12",    U"千万"};
  static const std::vector<std::u32string> units = {
      U"人",   U"元",   U"两白银", U"里路", U"辆车", U"%",   U"美元", U"年",  U"岁",
      U"倍",   U"个人", U"台电脑", U"斛米", U"块",   U"万元", U"人民币", U"次", U"名"};
  static const std::vector<std::u32string> extras = {
      U"", U"，千万不要忘记", U"，万一下雨呢", U"，官至从一品", U"，又说百分之三十",
      U"，后来又来了", U"，今年增长"};
  static const std::vector<std::u32string> ends = {U"。", U"！", U"；", U"，", U"？"};
  auto pick = [&](const std::vector<std::u32string>& v) {
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
  };
  std::u32string out;
  int sentences = std::uniform_int_distribution<int>(1, 5)(rng);
  for (int i = 0; i < sentences; ++i)
    out += pick(subjects) + pick(verbs) + pick(numbers) + pick(units) + pick(extras) + pick(ends);
  return out;
}

TEST(LockChain, RewriteEqualToSourceIsLeftAlone) {
  std::mt19937 rng(20261216);
  for (int i = 0; i < 3000; ++i) {
    std::u32string p = random_paragraph(rng);
    std::u32string out = run_lock_chain(p, facts::fact_guard(p), nullptr);
    if (out != p) {
      ADD_FAILURE() << "changed: " << to_utf8(p) << "\n     to: " << to_utf8(out);
      break;
    }
  }
}

// The prompts ask for reordered sentences: a rewrite that only reorders the
// source's sentences, or the clauses of a sentence, or merges the source's
// sentences into one and reorders them, keeps every one's own facts.
TEST(LockChain, ReorderedSentencesAndClausesKeepTheirFacts) {
  std::mt19937 rng(1216);
  for (int i = 0; i < 3000; ++i) {
    // Rounds reorder sentences, the clauses of one sentence, or sentences
    // merged into one.
    std::u32string joint = i % 3 == 1 ? U"，" : U"。";
    std::vector<std::u32string> pieces;
    int n = std::uniform_int_distribution<int>(2, 5)(rng);
    for (int k = 0; k < n; ++k) {
      std::u32string p = random_paragraph(rng);
      pieces.push_back(p.substr(0, p.find_first_of(U"。！；，？")));
    }
    auto join = [&] {
      std::u32string out;
      for (std::size_t k = 0; k < pieces.size(); ++k)
        out += pieces[k] + (k + 1 < pieces.size() ? joint : U"。");
      return out;
    };
    const std::u32string source = join();
    std::shuffle(pieces.begin(), pieces.end(), rng);
    if (i % 3 == 2) joint = U"，";
    const std::u32string rewrite = join();
    std::u32string out = run_lock_chain(rewrite, facts::fact_guard(source), nullptr);
    if (out != rewrite) {
      ADD_FAILURE() << "source: " << to_utf8(source) << "\nrewrite: " << to_utf8(rewrite)
                    << "\n    got: " << to_utf8(out);
      break;
    }
  }
}

// Texts made of the characters the locks react to, in any order: the chain
// and the output numerals must return a text for every pair, never fail,
// and a text equal to its source stays as it is.
TEST(LockChain, NeverFailsOnNoise) {
  const std::u32string alphabet =
      U"0123456789０５.．·-~～%％,，:：。！？；一二三四五六七八九十百千万亿两零到至多几余品从正"
      U"元块人民币美金个辆台两里白银大米斛石上数好百分之比年月日后总督巡抚哈 第";
  std::mt19937 rng(7);
  auto noise = [&] {
    std::u32string s;
    std::size_t len = std::uniform_int_distribution<std::size_t>(0, 40)(rng);
    for (std::size_t i = 0; i < len; ++i)
      s += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
    return s;
  };
  const std::vector<std::u32string> terms = {U"总督", U"哈哈哈", U"从一品"};
  for (int i = 0; i < 3000; ++i) {
    std::u32string src = noise(), text = noise();
    EXPECT_NO_THROW({
      const facts::fact_guard guard(src);
      run_lock_chain(text, guard, &terms);
      // Equal texts stay equal, a decimal point between digits aside.
      if (src.find_first_of(U"．·") == std::u32string::npos) {
        EXPECT_EQ(to_utf8(run_lock_chain(src, guard, nullptr)), to_utf8(src));
      }
      mix_cn_numbers(text, facts::no_guard());
      mix_cn_numbers(text, guard);
    }) << to_utf8(src)
       << " | " << to_utf8(text);
  }
}

}  // namespace
}  // namespace scriv::fidelity
