// Texts built to make a careless step quadratic or exponential, each step on
// its own at a size the careless form would not get through within the
// suite's time-out; the sound forms take a fraction of a second. What each
// step makes of the text is checked too: bounded work is no excuse for a
// wrong reading.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "facts/facts.h"
#include "fidelity/cleaning.h"
#include "fidelity/numbers.h"
#include "fidelity/protect_nums.h"
#include "postprocess/punctuation.h"
#include "text/matcher.h"
#include "text/needles.h"
#include "text/utf8.h"

namespace scriv {
namespace {

std::u32string repeated(std::u32string_view unit, std::size_t times) {
  std::u32string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// 第1条第2条…: every number of the source is written, each once.
std::u32string numbered_articles(std::size_t n) {
  std::u32string out;
  for (std::size_t k = 1; k <= n; ++k) {
    const std::string d = std::to_string(k);
    out += U"第" + std::u32string(d.begin(), d.end()) + U"条";
  }
  return out;
}

TEST(HostileTexts, ALongRunOfDigitPairsIsReadOnce) {
  // Each pair of neighbouring digits once doubled the work: forty numerals
  // are 2^40 readings.
  const std::u32string run = repeated(U"一二", 20);
  const facts::fact_sheet sheet = facts::read_facts(U"公司共" + run + U"万元的预算。");
  ASSERT_EQ(sheet.facts.size(), 1u);
  EXPECT_EQ(text::to_utf8(sheet.facts[0].text), text::to_utf8(run + U"万元"));
  // A real vague pair still reads as its two bounds.
  std::vector<std::u32string> keys;
  for (const auto& f : facts::read_facts(U"预算三四万元，工期两三天。").facts) keys.push_back(f.key);
  EXPECT_EQ(keys, (std::vector<std::u32string>{U"30000元", U"40000元", U"2天", U"3天"}));
}

// 300,000 numbered articles (2.4 million characters): each source number
// once looked for in the whole article. The two passes of the write-back are
// tests of their own, so that neither waits on the other.
TEST(HostileTexts, TheWriteBackReadsTheArticleOncePerEdit) {
  const std::u32string source = numbered_articles(300000);
  const facts::fact_guard guard(source);
  EXPECT_EQ(fidelity::_protect_nums(source, guard), source);
  // Where a number is lost, it still goes back.
  EXPECT_EQ(text::to_utf8(fidelity::_protect_nums(U"今年营收达到亿元。",
                                                  facts::fact_guard(U"今年营收达到50亿元。"))),
            "今年营收达到50亿元。");
}

TEST(HostileTexts, TheNumbersGoBackInOneReadOfTheArticle) {
  const std::u32string source = numbered_articles(300000);
  EXPECT_EQ(fidelity::restore_numbers(source, source), source);
}

TEST(HostileTexts, OpenQuotationMarksThatNeverCloseAreReadOnce) {
  // Five million open marks: each once looked for its close to the end.
  const std::u32string marks = repeated(U"「", 5000000);
  EXPECT_EQ(postprocess::clean_english_punctuation(U"他说“好”。", marks), U"他说好。");
  EXPECT_EQ(postprocess::clean_english_punctuation(marks, U"他说「好」。").size(), 0u);
  // The source's own quotation keeps its marks.
  EXPECT_EQ(text::to_utf8(postprocess::clean_english_punctuation(U"他说“好”。", U"他说「好」。")), "他说「好」。");
}

TEST(HostileTexts, TheCopyTestOfALongArticleIsLinear) {
  // Four million characters the engine copied: the matcher over the whole
  // article grows with the square of its length.
  // Characters drawn from three thousand, as prose uses them: none so
  // frequent that the matcher's popular-character rule passes it over.
  std::uint64_t state = 11;
  std::u32string article;
  while (article.size() < 4000000) {
    for (int c = 0; c < 20; ++c) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      article.push_back(static_cast<char32_t>(0x4E00 + (state >> 33) % 3000));
    }
    article += U"。";
  }
  std::u32string other = article;
  for (std::size_t i = 0; i < other.size(); i += 2) other[i] = U'字';
  const double copy = text::copy_similarity(article, article), rewrite = text::copy_similarity(article, other);
  EXPECT_GT(copy, 0.65);
  EXPECT_LT(rewrite, copy);
  // A pair short enough is compared whole, as `similarity` compares it.
  const std::u32string a = article.substr(0, 9000), b = other.substr(0, 9000);
  EXPECT_DOUBLE_EQ(text::copy_similarity(a, b), text::similarity(a, b));
  EXPECT_DOUBLE_EQ(text::copy_similarity(a, a), text::similarity(a, a));
}

TEST(Needles, WhichOccurInOnePass) {
  const std::vector<std::u32string> needles = {U"12", U"123", U"1,200", U"1200", U"", U"she", U"he", U"hers", U"12"};
  const std::vector<bool> found = text::occurring(needles, U"ushers 1,2001 and 1234");
  EXPECT_EQ(found, (std::vector<bool>{true, true, true, false, true, true, true, true, true}));
  EXPECT_EQ(text::occurring({U"a", U"b"}, U""), (std::vector<bool>{false, false}));
}

}  // namespace
}  // namespace scriv
