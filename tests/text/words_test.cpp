/*
 * Checks that a word dictionary loads its list, cuts Chinese text into its most probable words,
 * and can tell whether a phrase stands as whole words in its context. Most cases use a small
 * fixture list with known frequencies, so the expected cuts follow from that file; the last one
 * uses the installed list. Two helpers turn UTF-8 into code points first, because the dictionary
 * works with code point positions.
 */
#include "text/words.h"

#include <gtest/gtest.h>

#include <string>

#include "text/utf8.h"

namespace scriv::text {
namespace {

std::string fixture(const char* name) { return std::string(SCRIV_TEST_DATA_DIR) + "/text/data/" + name; }

std::string cut_text(const word_dictionary& d, std::string_view s) {
  const std::u32string run = from_utf8(s);
  std::string out;
  std::size_t prev = 0;
  // segment gives the end of each word, so a word runs from the previous end to this one: ends 2
  // and 5 cut 项目负责人 into 项目 and 负责人.
  for (std::size_t c : d.segment(run)) {
    if (!out.empty()) out += "/";
    out += to_utf8(std::u32string_view(run).substr(prev, c - prev));
    prev = c;
  }
  return out;
}

bool stands(const word_dictionary& d, std::string_view text, std::string_view phrase) {
  const std::u32string t = from_utf8(text), p = from_utf8(phrase);
  // Only the first occurrence of the phrase is tested, so a row should hold it once.
  const std::size_t at = t.find(p);
  EXPECT_NE(at, std::u32string::npos) << phrase;
  return d.stands_as_words(t, at, at + p.size());
}

TEST(WordDictionary, ReadsWordsFrequenciesAndTags) {
  const auto d = word_dictionary::load(fixture("words_small.txt"));
  ASSERT_TRUE(d->ok()) << d->error();
  EXPECT_EQ(d->size(), 9u);  // the line without a frequency and the zero one are skipped
  EXPECT_EQ(d->frequency(U"负责人"), 3722u);
  EXPECT_EQ(d->frequency(U"负"), 0u);  // a prefix is no word
  EXPECT_EQ(d->tag(U"负责人"), "n");
  EXPECT_EQ(d->tag(U"零频"), "");
}

TEST(WordDictionary, SegmentsByHighestProbability) {
  const auto d = word_dictionary::load(fixture("words_small.txt"));
  EXPECT_EQ(cut_text(*d, "项目负责人"), "项目/负责人");
  EXPECT_EQ(cut_text(*d, "这块手表"), "这块/手表");
  EXPECT_EQ(cut_text(*d, "一开始"), "一/开始");  // 一开 + 始 is less probable
  EXPECT_EQ(cut_text(*d, "甲乙"), "甲/乙");      // unknown characters stand alone
  EXPECT_EQ(cut_text(*d, ""), "");
}

TEST(WordDictionary, WordTestRefusesPartsOfLongerWords) {
  const auto d = word_dictionary::load(fixture("words_small.txt"));
  struct row {
    const char* text;
    const char* phrase;
    bool stands;
  } rows[] = {
      {"项目负责人", "负责", false},  // inside 负责人
      {"他负责项目", "负责", true},
      {"一开始", "开始", false},      // 一开 reaches across its start
      {"开始的", "开始", true},
      {"这块手表", "这块", true},
      {"C负责D", "负责", true},       // a Latin neighbour ends the Chinese run
  };
  for (const row& r : rows) EXPECT_EQ(stands(*d, r.text, r.phrase), r.stands) << r.text;
}

TEST(WordDictionary, MissingFileIsAClearErrorAndAnswersConservatively) {
  const auto d = word_dictionary::load(fixture("no_such_words.txt"));
  EXPECT_FALSE(d->ok());
  EXPECT_NE(d->error().find("no_such_words.txt"), std::string::npos);
  // Without a list the phrase test refuses, even where the loaded fixture accepts the same phrase,
  // and segmentation falls back to single characters.
  EXPECT_FALSE(stands(*d, "他负责项目", "负责"));
  EXPECT_EQ(cut_text(*d, "负责"), "负/责");
}

TEST(WordDictionary, TheInstalledListKnowsCommonWords) {
  const word_dictionary& d = words();
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_GT(d.size(), 300000u);
  EXPECT_TRUE(stands(d, "但是他来了", "但是"));
  EXPECT_FALSE(stands(d, "国家外汇管理局", "管理"));
  EXPECT_FALSE(stands(d, "国家市场监督管理总局", "管理"));
  EXPECT_FALSE(stands(d, "村里有36个个体户", "个个"));
}

}  // namespace
}  // namespace scriv::text
