// Whole-article mode keeps every paragraph: articles that repeat a
// paragraph or a heading, near-repeats and drafts separated by single line
// breaks go through the real chain with the engine double behind
// `inference::generate`; engine garbage keeps its source or is a failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "article/fake_engine.h"
#include "paragraph/paragraph.h"
#include "service/whole_article_chain.h"
#include "service/whole_article_route.h"
#include "text/utf8.h"

namespace scriv::service {
namespace {

using testing::engine_call;
using testing::fake_engine;
using text::from_utf8;
using text::to_utf8;
using paras = std::vector<std::u32string>;

std::u32string join(const paras& v, std::u32string_view sep = U"\n\n") {
  std::u32string o;
  for (std::size_t i = 0; i < v.size(); ++i) o += (i ? std::u32string(sep) : U"") + v[i];
  return o;
}

bool is_article_prompt(const engine_call& c) {
  return c.system().find(U"【段落铁律】") != std::u32string::npos;
}

// The double answers the article prompt with `draft` and every paragraph
// prompt with the paragraph as it stands (a regeneration that changes
// nothing), so a regenerated paragraph shows as its source.
struct chain_run {
  std::u32string result;
  std::size_t calls = 0;
  std::vector<std::string> log;
};
// The finished article of a chain that must not fail.
std::u32string finished(const rewrite_result<std::u32string>& r) {
  if (r.ok()) return r.value();
  ADD_FAILURE() << "the chain failed: " << r.failure().message;
  return U"";
}

chain_run run_chain(const std::u32string& source, const std::u32string& draft,
                    std::function<std::u32string(const engine_call&)> paragraph_answer = {}) {
  fake_engine engine([&](const engine_call& c) -> std::u32string {
    if (is_article_prompt(c)) return draft;
    return paragraph_answer ? paragraph_answer(c) : c.user();
  });
  chain_run run;
  whole_article_chain_steps steps;
  steps.log = [&run](std::string_view line) { run.log.emplace_back(line); };
  run.result = finished(whole_article_chain(source, 2, true, {}, steps));
  run.calls = engine.calls.size();
  return run;
}

// ---- the articles ----

const paras FLOWERS = {
    U"春天到了，公园里的桃花开得正旺，游人比往年多了三成。",
    U"我们一起去看花吧！",
    U"小区门口新开了一家花店，老板说每天能卖出两百多束。",
    U"我们一起去看花吧！",
    U"周末的天气预报说有小雨，气温在15到20度之间。",
    U"我们一起去看花吧！",
};
const paras FLOWERS_DRAFT = {
    U"春天一来，园子里桃花开得最盛，来玩的人比去年多出三成。",
    U"咱们结伴赏花去！",
    U"小区大门边开了间花铺，店主讲一天能卖掉两百多束。",
    U"咱们结伴赏花去！",
    U"听说周末可能飘点雨，最低15度，最高20度。",
    U"咱们结伴赏花去！",
};

const paras READING = {
    U"一、春季活动",
    U"三月到五月，读书会一共办了4场，来参加的居民有120人次，读的多半是散文和小说。",
    U"小结",
    U"春季的活动形式比较单一，下一次可以加入朗读和讨论的环节。",
    U"二、夏季活动",
    U"夏天读书会搬进了社区花园，前后办了6场，人最多的一次来了45位邻居。",
    U"小结",
    U"户外读书很受大家欢迎，不过天气太热的时候要提前备好饮用水。",
    U"三、秋季活动",
    U"秋天我们请来两位本地作家开讲座，一共吸引了200多名读者。",
    U"小结",
    U"作家讲座的反响最好，明年打算每个月都请一位作家来。",
};
const paras READING_DRAFT = {
    U"一、春季活动",
    U"读书会在三月至五月间前后搞了4场，居民来过120人次，大多在读散文、小说。",
    U"小结",
    U"春季这几场形式偏单调，往后不妨添上朗读、讨论这些环节。",
    U"二、夏季活动",
    U"一入夏，大家把读书会挪到小区的花园里，总共搞了6场，最热闹那回挤来45位邻居。",
    U"小结",
    U"大伙都挺喜欢在户外看书，只是天热时得先把饮用水准备好。",
    U"三、秋季活动",
    U"等到入秋，两位本地写书的人被请来讲课，前后招来200多名读者。",
    U"小结",
    U"听讲座的人最捧场，来年想每月都邀一位写书的人过来。",
};

// Three paragraphs that differ by one word (the weekday).
const paras CHECKS = {
    U"工厂这周安排了三次设备巡检，每次都由当班组长带队。",
    U"周一上午，巡检组检查了三号生产线，发现传送带有些松动。",
    U"维修工当场调整了张紧轮，花了大约40分钟。",
    U"周三上午，巡检组检查了三号生产线，发现传送带有些松动。",
    U"这一次换上了新的皮带，生产线停了两个小时。",
    U"周五上午，巡检组检查了三号生产线，发现传送带有些松动。",
    U"技术科怀疑是电机底座变形，决定下周整体更换。",
    U"三次巡检一共记录了12条问题，其中8条已经整改完毕。",
    U"车间主任要求下个月起每天巡检一次。",
};
// The rewrites of the near-repeats lost the weekday: they match all three
// equally well.
const paras CHECKS_DRAFT = {
    U"这一周厂里排了三回设备检查，回回都是值班组长领着去。",
    U"上午去三号线看了看，皮带松了。",
    U"师傅随手把张紧轮拧紧，折腾了差不多40分钟。",
    U"上午去三号线看了看，皮带松了。",
    U"后来索性把皮带整条换新，整条线歇了两个小时。",
    U"上午去三号线看了看，皮带松了。",
    U"技术员猜问题出在电机底座上，下礼拜准备全部换新。",
    U"三次前后查出12条毛病，到现在有8条改好了。",
    U"主任定了规矩：从下月开始每天都得查一遍。",
};

std::vector<std::string> utf8(const paras& v) {
  std::vector<std::string> out;
  for (const auto& p : v) out.push_back(to_utf8(p));
  return out;
}

TEST(WholeArticleParagraphs, EveryParagraphComesBackInSourceOrder) {
  // Repeated paragraphs and headings were dropped (6 -> 4, 12 -> 10) while
  // the reply said success.
  struct row {
    const char* what;
    const paras& source;
    paras draft;
    std::u32string separator;
    std::size_t calls;
  };
  auto swapped = [](paras p, std::size_t a, std::size_t b) {
    std::swap(p[a], p[b]);
    return p;
  };
  const row rows[] = {
      {"a paragraph the source repeats three times", FLOWERS, FLOWERS_DRAFT, U"\n\n", 1},
      {"the same, shuffled by the engine", FLOWERS, swapped(FLOWERS_DRAFT, 0, 2), U"\n\n", 1},
      {"the same, apart by single line breaks", FLOWERS, FLOWERS_DRAFT, U"\n", 1},
      {"a repeated section heading", READING, READING_DRAFT, U"\n\n", 1},
      {"the same, shuffled by the engine", READING, swapped(READING_DRAFT, 1, 3), U"\n\n", 1},
      {"the same, apart by single line breaks", READING, READING_DRAFT, U"\n", 1},
      {"near-repeats whose rewrites lost the word that told them apart", CHECKS, CHECKS_DRAFT,
       U"\n\n", 1},
      {"the same, shuffled by the engine", CHECKS, swapped(CHECKS_DRAFT, 0, 2), U"\n\n", 1},
      {"the same, apart by single line breaks", CHECKS, CHECKS_DRAFT, U"\n", 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.what) + " / " + to_utf8(r.source[0]));
    const chain_run run = run_chain(join(r.source), join(r.draft, r.separator));
    const paras out = paragraph::split_paragraphs(run.result);
    // In source order: the unshuffled draft's paragraphs, each in its place.
    const paras& expected =
        r.source == FLOWERS ? FLOWERS_DRAFT : r.source == READING ? READING_DRAFT : CHECKS_DRAFT;
    EXPECT_EQ(utf8(out), utf8(expected)) << to_utf8(run.result);
    // A draft the gate passes costs no forced regeneration, whatever its
    // line breaks: one call for the article. The headings it kept word for
    // word are no copies (they were regenerated into invented sentences).
    EXPECT_EQ(run.calls, r.calls);
    EXPECT_TRUE(run.log.empty());
  }
}

// Paragraphs apart by "\r" alone were run into one, and "\r\n\r\n" came back
// as a single "\n": the chain reads line breaks as the paragraph model does.
TEST(WholeArticleParagraphs, CarriageReturnsBreakLinesAsTheParagraphModelReadsThem) {
  const std::u32string separators[] = {U"\r", U"\r\n", U"\r\r", U"\r\n\r\n", U"\n\r\n"};
  for (std::size_t i = 0; i < std::size(separators); ++i) {
    const std::u32string& sep = separators[i];
    SCOPED_TRACE(i);
    std::u32string sent_to_engine;
    fake_engine engine([&](const engine_call& c) -> std::u32string {
      if (!is_article_prompt(c)) return c.user();
      sent_to_engine = c.user();
      return join(FLOWERS_DRAFT);
    });
    rewrite_options options;
    options.content = join(FLOWERS, sep);
    options.skip_review = true;
    const std::u32string result = finished(run_whole_article_chain(options));
    EXPECT_EQ(sent_to_engine.find(U'\r'), std::u32string::npos) << to_utf8(sent_to_engine);
    EXPECT_EQ(result.find(U'\r'), std::u32string::npos);
    EXPECT_EQ(utf8(paragraph::split_paragraphs(result)), utf8(FLOWERS_DRAFT)) << to_utf8(result);
  }
  // A blank line between paragraphs stays a blank line.
  fake_engine engine([&](const engine_call& c) -> std::u32string {
    return is_article_prompt(c) ? join(FLOWERS_DRAFT) : c.user();
  });
  rewrite_options options;
  options.content = join(FLOWERS, U"\r\n\r\n");
  options.skip_review = true;
  EXPECT_EQ(to_utf8(finished(run_whole_article_chain(options))), to_utf8(join(FLOWERS_DRAFT)));
}

// ---- engine garbage ----

std::u32string without_digits(std::u32string t) {
  std::u32string out;
  for (char32_t c : t)
    if (c < U'0' || c > U'9') out += c;
  return out;
}

const paras PARK = {
    U"今年全市新增绿地120公顷，空气质量因此提高了不少。",
    U"全市共有35座公园，周末游客非常多，管理压力非常大。",
    U"专家认为，只要持续投入，预计3年后就能达到新的绿化目标。",
};

TEST(WholeArticleGarbage, NoRewriteKeepsTheSourceOrIsAFailure) {
  // An engine that answered "x" gave {"result":"x\n\nx\n\nx","success":true},
  // every number of the source gone.
  struct row {
    const char* what;
    std::u32string draft;
    std::function<std::u32string(const engine_call&)> paragraph_answer;
  };
  const row rows[] = {
      {"x for everything", U"x", [](const engine_call&) { return std::u32string(U"x"); }},
      {"one character per paragraph", U"甲\n\n乙\n\n丙",
       [](const engine_call&) { return std::u32string(U"丁"); }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fake_engine engine([&](const engine_call& c) -> std::u32string {
      return is_article_prompt(c) ? r.draft : r.paragraph_answer(c);
    });
    std::vector<std::string> log;
    whole_article_chain_steps steps;
    steps.log = [&log](std::string_view line) { log.emplace_back(line); };
    const rewrite_result<std::u32string> out = whole_article_chain(join(PARK), 2, true, {}, steps);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.failure().what, rewrite_failure::kind::no_engine_text);
    // The gate refused the draft (its figures go to the console) and every
    // paragraph was regenerated, once on a CPU engine.
    const std::vector<std::string> expected = {
        "[rewrite] 全文质检未通过，逐段强制重写（第1次）",
        "[rewrite] 第1段的改写过短或与原文无关，丢失了原文的数字，保留原文",
        "[rewrite] 第2段的改写过短或与原文无关，丢失了原文的数字，保留原文",
        "[rewrite] 第3段的改写过短或与原文无关，丢失了原文的数字，保留原文"};
    EXPECT_EQ(log, expected);
  }
}

TEST(WholeArticleGarbage, OneGarbageParagraphKeepsItsSourceAndTheRestStays) {
  paras draft = FLOWERS_DRAFT;
  draft[2] = std::u32string(1, U'嗯');
  const chain_run run = run_chain(join(FLOWERS), join(draft),
                                  [](const engine_call&) { return std::u32string(U"嗯"); });
  paras expected = FLOWERS_DRAFT;
  expected[2] = FLOWERS[2];
  EXPECT_EQ(utf8(paragraph::split_paragraphs(run.result)), utf8(expected));
  EXPECT_EQ(run.log, std::vector<std::string>{"[rewrite] 第3段的改写过短或与原文无关，丢失了原文的数字，保留原文"});
}

TEST(WholeArticleGarbage, AnAnswerWithoutDigitsGetsEveryNumberBack) {
  const paras draft = {
      U"今年城里多出了公顷绿地，空气跟着好了不少。",
      U"城里一共有座公园，一到周末人就特别多，管起来压力很大。",
      U"专家的看法是，只要一直投下去，估计年后就能到新的绿化目标。",
  };
  const chain_run run = run_chain(join(PARK), join(draft),
                                  [](const engine_call& c) { return without_digits(c.user()); });
  const paras out = paragraph::split_paragraphs(run.result);
  ASSERT_EQ(out.size(), PARK.size()) << to_utf8(run.result);
  for (const char32_t* number : {U"120公顷", U"35座", U"3年"})
    EXPECT_NE(run.result.find(number), std::u32string::npos) << to_utf8(run.result);
}

}  // namespace
}  // namespace scriv::service
