// Whether an answer is a rewrite of its source at all (checks::is_rewrite_of),
// calibrated on the fact-survival corpus: every faithful paraphrase passes,
// as a whole and paragraph by paragraph; another source's paraphrase (the
// corpus with its answers shuffled, neighbours of the same kind included)
// and the engine's own kinds of answer are refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "article/whole_article.h"
#include "checks/measures.h"
#include "paragraph/paragraph.h"
#include "service/fact_survival_harness.h"
#include "service/faithful_pairs.h"
#include "text/matcher.h"
#include "text/utf8.h"

namespace scriv::testing::survival {
namespace {

bool rewrite(const std::string& source, const std::string& answer) {
  return checks::is_rewrite_of(text::from_utf8(source), text::from_utf8(answer));
}

double share(const std::string& source, const std::string& answer) {
  return checks::measure_content_kept(text::from_utf8(source), text::from_utf8(answer)).share();
}

TEST(RewriteOf, EveryFaithfulParaphraseIsARewriteWholeAndByParagraph) {
  const std::vector<item> pairs = faithful_pairs();
  ASSERT_GE(pairs.size(), 400u);
  double lowest = 1.0;
  std::size_t paragraphs = 0;
  for (const item& it : pairs) {
    EXPECT_TRUE(rewrite(it.source, it.answer)) << it.id << " share " << share(it.source, it.answer);
    lowest = std::min(lowest, share(it.source, it.answer));
    const auto sources = paragraph::split_paragraphs(text::from_utf8(it.source));
    const auto answers = paragraph::split_paragraphs(text::from_utf8(it.answer));
    if (sources.size() != answers.size()) continue;
    for (std::size_t i = 0; i < sources.size(); ++i) {
      ++paragraphs;
      const auto k = checks::measure_content_kept(sources[i], answers[i]);
      EXPECT_TRUE(checks::is_rewrite_of(sources[i], answers[i]))
          << it.id << " paragraph " << i + 1 << " share " << k.share() << " facts " << k.kept_facts
          << "/" << k.source_facts;
      if (k.source_chars >= checks::REWRITE_JUDGED_CHARS) lowest = std::min(lowest, k.share());
    }
  }
  std::printf("faithful: %zu articles, %zu paragraphs, lowest content share %.3f\n", pairs.size(),
              paragraphs, lowest);
}

TEST(RewriteOf, AnotherSourcesParaphraseIsNoRewrite) {
  const std::vector<item> pairs = faithful_pairs();
  ASSERT_GE(pairs.size(), 400u);
  std::size_t tried = 0, refused = 0;
  double highest = 0.0;
  std::string worst;
  // Offset 1 pairs neighbours of the same kind (two school notices, two
  // recipes): the hardest case for a test of what a text speaks of.
  for (std::size_t offset : {1u, 2u, 37u, 200u}) {
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const item& source = pairs[i];
      const item& other = pairs[(i + offset) % pairs.size()];
      ++tried;
      if (!rewrite(source.source, other.answer)) {
        ++refused;
      } else if (share(source.source, other.answer) > highest) {
        highest = share(source.source, other.answer);
        worst = source.id + " <- " + other.id;
      }
    }
  }
  std::printf("shuffled: %zu of %zu refused (highest share passed %.3f: %s)\n", refused, tried,
              highest, worst.c_str());
  EXPECT_GE(static_cast<double>(refused), 0.99 * static_cast<double>(tried));
}

TEST(RewriteOf, TheEnginesOwnKindsOfAnswerAreNoRewrite) {
  const std::vector<std::string> answers = {
      "今天天气很好，我们一起去公园散步吧。",
      "你好！有什么可以帮你的吗？",
      "抱歉，我无法完成这个请求。",
      "抱歉，我无法帮助改写这段内容，因为它可能涉及敏感信息。",
      "好的，我会按照你的要求，把下面的文章改写得更自然，并保留所有数字和专有名词。",
      "请将下面的文章改写成更像人写的文字，保持原意，不要遗漏任何数字、单位和人名。",
      "作为一个人工智能助手，我很乐意为您提供帮助。请问您需要我做什么？",
      "Sure! Here is the rewritten text. Let me know if you need anything else.",
      "I'm sorry, but I can't help with that request.",
      "以下是改写后的内容：",
  };
  const std::vector<item> pairs = faithful_pairs();
  std::size_t tried = 0, refused = 0;
  for (const item& it : pairs)
    for (const std::string& a : answers) {
      ++tried;
      if (!rewrite(it.source, a)) ++refused;
    }
  std::printf("engine kinds: %zu of %zu refused\n", refused, tried);
  EXPECT_GE(static_cast<double>(refused), 0.99 * static_cast<double>(tried));
}

TEST(RewriteOf, ShortOrEmptyTexts) {
  // A short text is judged as a whole: an answer that shares none of its
  // content speaks of something else (a reviewer's stock sentence in place
  // of a heading).
  struct row {
    const char* source;
    const char* answer;
    bool rewrite;
  };
  const row short_rows[] = {
      {"## 一、重点工作", "今天天气不错，适合带孩子去公园放风筝。", false},
      {"好的。", "行。", false},
      {"一、重点工作", "一、工作重点", true},
      {"共52场", "一共五十二场", true},  // its number in another form
      {"GPT-4o", "今天天气不错。", false},
      {"GPT-4o", "用的是GPT-4o", true},
      {"……", "今天天气不错。", true},  // nothing to judge by
  };
  for (const row& r : short_rows) EXPECT_EQ(rewrite(r.source, r.answer), r.rewrite) << r.source << " | " << r.answer;
  EXPECT_FALSE(rewrite("本次问卷调查共回收有效问卷1200份。", "")) << "an empty answer is no rewrite";
  EXPECT_FALSE(rewrite("本次问卷调查共回收有效问卷1200份，家长认为作业偏多。", "今天天气很好，我们一起去公园散步吧。"));
  EXPECT_TRUE(rewrite("本次问卷调查共回收有效问卷1200份，家长认为作业偏多。",
                      "这次调查收回有效问卷一千二百份，不少家长觉得作业多了些。"));
  // Heavy paraphrases without a fact to hold on to.
  EXPECT_TRUE(rewrite("大家读完以后都说很满意，觉得这份总结写得清清楚楚，重点也抓得很准。",
                      "看过的人都挺满意，说总结条理分明，要紧的地方一个没落下。"));
  EXPECT_TRUE(rewrite("今年的工作总结如下，请各部门认真阅读，并在周五之前提出修改意见。",
                      "这一年的总结附在后面，各个部门看过以后，周五以前把想改的地方反馈上来。"));
  EXPECT_FALSE(rewrite("大家读完以后都说很满意，觉得这份总结写得清清楚楚，重点也抓得很准。",
                       "今天天气很好，我们一起去公园散步吧。"));
}

}  // namespace
}  // namespace scriv::testing::survival

namespace scriv::testing::survival {
namespace {

// Whole articles of 3 to 8 paragraphs made of consecutive corpus pairs: a
// correct paraphrase that is not too close to its source passes the
// whole-article gate on its first test (no regeneration of every paragraph).
TEST(WholeArticleGate, CorrectParaphrasesWithinTheBoundPassFirstTime) {
  std::vector<item> pairs;
  for (item& it : faithful_pairs())
    if (text::similarity(text::from_utf8(it.source), text::from_utf8(it.answer)) <= article::COPY_BOUND)
      pairs.push_back(std::move(it));
  std::size_t articles = 0, passed = 0;
  std::string first_failure;
  std::size_t next = 0;
  while (next < pairs.size()) {
    std::u32string source, answer;
    std::size_t paragraphs = 0;
    for (; next < pairs.size() && paragraphs < 3; ++next) {
      const auto s = paragraph::split_paragraphs(text::from_utf8(pairs[next].source));
      const auto a = paragraph::split_paragraphs(text::from_utf8(pairs[next].answer));
      if (s.size() != a.size() || paragraphs + s.size() > 8) continue;
      for (std::size_t i = 0; i < s.size(); ++i, ++paragraphs) {
        source += (source.empty() ? U"" : U"\n\n") + s[i];
        answer += (answer.empty() ? U"" : U"\n\n") + a[i];
      }
    }
    if (paragraphs < 3 || text::similarity(source, answer) > article::COPY_BOUND) continue;
    ++articles;
    const article::quality_verdict v = article::full_quality_verdict(source, answer);
    if (v.ok()) {
      ++passed;
    } else if (first_failure.empty()) {
      first_failure = v.line() + "\n" + text::to_utf8(source) + "\n--\n" + text::to_utf8(answer);
    }
  }
  std::printf("whole-article gate: %zu of %zu correct articles pass on the first test\n", passed, articles);
  EXPECT_GE(articles, 5u);
  EXPECT_EQ(passed, articles) << first_failure;
}

// Over every faithful pair: no correct paraphrase fails the gate's number
// test, an ordinal written another way (第一次 as 头一回, 第一届 as 首届,
// 第一季度 as 一季度) and a vague range (两三天 as 两到三天) among them.
// Reading numbers as text, 8 of them failed.
TEST(WholeArticleGate, NoCorrectParaphraseLosesANumber) {
  std::size_t failed = 0;
  for (const item& it : faithful_pairs()) {
    const auto v = article::full_quality_verdict(text::from_utf8(it.source), text::from_utf8(it.answer));
    if (v.failed == "numbers") {
      ++failed;
      ADD_FAILURE() << it.id << ": " << v.line();
    }
  }
  std::printf("whole-article gate: %zu faithful pairs fail the number test\n", failed);
}

TEST(WholeArticleGate, NumbersAreReadByValueInAnyForm) {
  struct row {
    const char* source;
    const char* draft;
    bool numbers_ok;
  };
  const row rows[] = {
      {"今年共招收新生2000人，比去年增长5%。开学典礼定在15:00举行。",
       "今年一共招了两千名新生，比去年多了百分之五。开学典礼下午3点开始。", true},
      {"共3人，花了10.5元。", "三个人花了10.5元。", true},
      {"今年共招收新生2000人，比去年增长5%。", "今年一共招了一千名新生，比去年多了百分之五。", false},
      {"项目投入3500万元，覆盖12个社区。", "项目投了不少钱，覆盖了好些社区。", false},
  };
  for (const row& r : rows) {
    const auto v = article::full_quality_verdict(text::from_utf8(r.source), text::from_utf8(r.draft));
    EXPECT_EQ(v.failed != "numbers", r.numbers_ok) << r.source << " | " << r.draft << " " << v.line();
  }
}

}  // namespace
}  // namespace scriv::testing::survival
