// The vocabulary of numbers and sentences: a unit is found by its longest
// written form and compares as its key, and a step's filter by kind picks
// the units it names.
#include "text/vocab.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>

#include "text/regex.h"
#include "text/sentences.h"
#include "text/utf8.h"

namespace scriv::text {
namespace {

std::string found(std::u32string_view s, std::size_t pos, std::uint16_t kinds = 0xFFFF) {
  const unit_word* u = unit_word_at(s, pos, kinds);
  return u ? to_utf8(u->written) + "=" + to_utf8(u->compared()) : "";
}

TEST(Vocabulary, UnitsAreFoundByTheirLongestFormAndCompareAsTheirKey) {
  const struct {
    std::u32string_view text;
    std::size_t pos;
    std::uint16_t kinds;
    std::string want;
  } rows[] = {
      {U"3个百分点", 1, 0xFFFF, "个百分点=个百分点"},
      {U"5平方千米", 1, 0xFFFF, "平方千米=平方公里"},
      {U"100美金", 3, 0xFFFF, "美金=美元"},
      {U"30°C", 2, 0xFFFF, "°C=℃"},
      {U"30°", 2, 0xFFFF, "°=℃"},
      {U"3个小时", 1, 0xFFFF, "个小时=小时"},
      {U"3个苹果", 1, 0xFFFF, ""},  // a measure word, no unit
      {U"3", 1, 0xFFFF, ""},        // the end of the text
      {U"3", 5, 0xFFFF, ""},        // past it
      // A filter by kind: the units a rewrite may convert, the currencies.
      {U"3个小时", 1, MEASURE_KINDS, "个小时=小时"},
      {U"3月", 1, MEASURE_KINDS, ""},
      {U"5角", 1, CURRENCY, ""},
      {U"5韩元", 1, CURRENCY, "韩元=韩元"},
  };
  for (const auto& r : rows) EXPECT_EQ(found(r.text, r.pos, r.kinds), r.want) << to_utf8(r.text);
}

// Each key is the written form of a unit of the same kind, so every form
// of one unit compares with every other; no unit is written twice, and
// none is a measure word too.
TEST(Vocabulary, EveryKeyIsAUnitOfItsKindAndNoUnitIsWrittenTwice) {
  for (const unit_word& u : UNIT_WORDS) {
    EXPECT_TRUE(is_unit_word(u.compared(), u.kinds)) << to_utf8(u.written);
    int times = 0;
    for (const unit_word& v : UNIT_WORDS) times += v.written == u.written;
    EXPECT_EQ(times, 1) << to_utf8(u.written);
    // A unit takes no noun, a measure word does: no character is both.
    if (u.written.size() == 1) {
      EXPECT_EQ(MEASURE_WORDS.find(u.written[0]), std::u32string_view::npos) << to_utf8(u.written);
    }
  }
}

// A step's own list passes only when each of its words is a word of the parts
// it names, or one it names itself.
TEST(Vocabulary, AStepsListIsCheckedAgainstThePartsItNames) {
  constexpr std::array<std::u32string_view, 3> units = {U"个百分点", U"元", U"%"};
  constexpr std::array<std::u32string_view, 2> with_silver = {U"元", U"银子"};
  static_assert(of_vocabulary(units, UNIT_PART));
  static_assert(!of_vocabulary(with_silver));
  static_assert(of_vocabulary(with_silver, UNIT_PART, {U"银子"}));
  // A string is a list of one-character words.
  static_assert(of_vocabulary(U"个家倍", UNIT_PART | MEASURE_PART));
  static_assert(!of_vocabulary(U"个家倍", UNIT_PART));  // 个, 家 are measure words
  static_assert(!of_vocabulary(U"万十", MAGNITUDE_PART));
  static_assert(of_vocabulary(U"万十", MAGNITUDE_PART, {U"十"}));
  static_assert(of_vocabulary(std::array<std::u32string_view, 2>{U"左右", U"以上"}, FOLLOWER_PART));
  static_assert(of_vocabulary(std::array<std::u32string_view, 2>{U"将近", U"多"}, APPROX_PART));
  static_assert(!of_vocabulary(std::array<std::u32string_view, 1>{U"将近"}, UNIT_PART | MEASURE_PART));
  SUCCEED();
}

TEST(Vocabulary, FullWidthSignsReadAsTheirPlainForms) {
  const std::pair<char32_t, char32_t> signs[] = {{U'￥', U'¥'}, {U'￡', U'£'}, {U'￠', U'¢'}, {U'$', U'$'}};
  for (auto [written, plain] : signs) EXPECT_EQ(half_width_currency(written), plain);
}

// A cut joins its marks each once, in the order they first come, and leaves
// out what it is built without; as a pattern class it matches its marks only.
TEST(SentenceCuts, JoinEachMarkOnceAndLeaveOutWhatTheyAreBuiltWithout) {
  static constexpr std::u32string_view stop_and_ends = U"。！？";
  static constexpr std::u32string_view ends_again = U"！？!?";
  static_assert(marks_of<stop_and_ends, ends_again> == U"。！？!?");
  static_assert(marks_of<SENTENCE_MARKS, LINE_BREAK> == U"。！？；\n");
  static_assert(marks_without<stop_and_ends, FULL_STOP> == U"！？");
  static_assert(marks_without<CLOSING_MARKS, ASCII_QUOTES> == U"”’」』）)》");
  const regex ends(mark_class(SENTENCE_ENDS) + U"+$");
  const regex within(U"^" + mark_class(SENTENCE_ENDS, true) + U"+$");
  EXPECT_TRUE(ends.contains(U"好吗？！"));
  EXPECT_FALSE(ends.contains(U"好吗?"));
  EXPECT_TRUE(within.contains(U"一句，没有句号；"));
  EXPECT_FALSE(within.contains(U"一句。"));
}

}  // namespace
}  // namespace scriv::text
