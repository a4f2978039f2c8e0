// UTF-8 conversion and the character classes of chars.h.
#include <gtest/gtest.h>

#include "text/chars.h"
#include "text/utf8.h"

namespace scriv::text {
namespace {

TEST(Utf8, RoundTripsEveryScalarValue) {
  std::u32string all;
  for (char32_t c = 0; c <= 0x10FFFF; ++c)
    if (c < 0xD800 || c > 0xDFFF) all.push_back(c);
  const std::string bytes = encode_utf8(all);
  EXPECT_TRUE(is_valid_utf8(bytes));
  const auto back = decode_utf8(bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == all);
  // The literals are split because a hex escape takes in every hex digit that follows; "\xADa"
  // would be read as one escape.
  EXPECT_EQ(to_utf8(U"中a😀"), "\xE4\xB8\xAD" "a" "\xF0\x9F\x98\x80");
}

// One U+FFFD per maximal invalid subpart, as Python's errors="replace".
TEST(Utf8, LossyDecodingReplacesMaximalSubparts) {
  // Each row gives the bytes and their lossy decoding. F0 90 80 is a correct beginning of a
  // sequence and becomes one mark, while in E0 80 the second byte cannot follow the first, so each
  // gets its own. The row with a zero byte passes its length, since a plain literal would end
  // there.
  const struct {
    std::string bytes;
    std::u32string text;
  } cases[] = {
      {"\xE0\x80", U"\uFFFD\uFFFD"},                    // overlong lead: each byte alone
      {"\xF0\x90\x80", U"\uFFFD"},                      // truncated 4-byte sequence
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},          // encoded surrogate
      {"\xC0\xAF", U"\uFFFD\uFFFD"},                    // overlong 2-byte
      {"a\xFF" "b", U"a\uFFFDb"},
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xE4\xB8", U"\uFFFD"},                          // truncated at the end
      {"\xE4\xB8\xAD" "x\x80", U"中x\uFFFD"},           // stray continuation byte
      {"\xF8\x88\x80\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xF0\x9F\x98", U"\uFFFD"},
      {"\xE4\xB8" "a", U"\uFFFDa"},                     // the next character survives
      {std::string("a\0b", 3), std::u32string(U"a\0b", 3)},
      {"", U""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text);
    // Validity is derived from the expected text, which works as long as no row encodes a genuine
    // U+FFFD: the bytes EF BF BD are valid, yet would be counted here as invalid.
    const bool valid = c.text.find(U'\uFFFD') == std::u32string::npos;
    EXPECT_EQ(is_valid_utf8(c.bytes), valid);
    EXPECT_EQ(decode_utf8(c.bytes).has_value(), valid);
  }
}

TEST(Utf8, EncodingReplacesWhatUtf8CannotCarry) {
  // Encoding does not throw on a surrogate or a value above U+10FFFF; each becomes one U+FFFD and
  // its neighbours are kept.
  const std::u32string bad = {U'a', char32_t(0xD800), char32_t(0x110000), U'b'};
  EXPECT_EQ(encode_utf8(bad), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
}

TEST(Utf8, FirstCodePointsNeverSplitACharacter) {
  // The limit counts code points, not bytes: the four characters kept here take twelve bytes. A
  // limit beyond the end returns the whole text.
  EXPECT_EQ(first_code_points("解密失败: bad", 4), "解密失败");
  EXPECT_EQ(first_code_points("短", 10), "短");
  // An invalid byte counts as one code point and comes out as U+FFFD, so the result can be longer
  // in bytes than the part it was taken from.
  EXPECT_EQ(first_code_points("a\xff" "b", 2), "a\xef\xbf\xbd");
  EXPECT_EQ(first_code_points("", 3), "");
  EXPECT_EQ(first_code_points(U"甲乙丙", 2), U"甲乙");
  EXPECT_EQ(first_code_points(U"甲", 0), U"");
}

TEST(Utf8, LogEscapingLeavesNoLineBreakOrBinaryByte) {
  // Request text that reached the log raw could forge a line or make the
  // log binary.
  struct row {
    std::string in, out;
  };
  const std::vector<row> rows = {
      {"abc 甲乙", "abc 甲乙"},
      {"x\n[FAKE] line", "x\\n[FAKE] line"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\r\t\x1b[31m\x7f", "\\r\\t\\x1b[31m\\x7f"},
      {"\xc2\x85 \xe2\x80\xa8 \xe2\x80\xa9", "\\u0085 \\u2028 \\u2029"},
      {"\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : rows) EXPECT_EQ(escape_for_log(c.in), c.out) << c.in;
}

TEST(Chars, WhiteSpaceIsExactlyTheTwentyNinePoints) {
  // Must be listed in ascending order, because the loop below collects its characters by rising
  // code point.
  const std::u32string expected =
      U"\t\n\v\f\r\x1c\x1d\x1e\x1f \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006"
      U"\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000";
  std::u32string got;
  for (char32_t c = 0; c <= 0x10FFFF; ++c)
    if (is_space(c)) got.push_back(c);
  EXPECT_EQ(got, expected);
  for (char32_t near : {U'\u180e', U'\u200b', U'\ufeff'}) EXPECT_FALSE(is_space(near));
}

TEST(Chars, Strip) {
  EXPECT_EQ(strip(U"\u3000\u00a0 甲 乙\t\n"), U"甲 乙");
  EXPECT_EQ(lstrip(U" \u2028甲 "), U"甲 ");
  EXPECT_EQ(rstrip(U" 甲\u205f"), U" 甲");
  // Zero-width space and U+FEFF are not white space to is_space, so strip leaves them in place.
  EXPECT_EQ(strip(U"\u200b甲\ufeff"), U"\u200b甲\ufeff");
  EXPECT_EQ(strip(U" \t "), U"");
  EXPECT_EQ(strip(U""), U"");
  // The second argument is a set of characters, not a prefix or suffix: both marks go from either
  // end in any order, while the comma inside stays. An empty set strips nothing.
  EXPECT_EQ(strip_chars(U"，。甲，乙。", U"，。"), U"甲，乙");
  EXPECT_EQ(lstrip_chars(U"xx甲x", U"x"), U"甲x");
  EXPECT_EQ(rstrip_chars(U"xx甲x", U"x"), U"xx甲");
  EXPECT_EQ(strip_chars(U" 甲 ", U""), U" 甲 ");
}

TEST(Chars, DigitsAndTheirValues) {
  // decimal is the narrow class, whose members have a value; digit is the wider one, which adds
  // superscripts and circled numbers without a value. The mathematical digits from U+1D7CE are
  // five runs of ten, so U+1D7D9 at offset 11 is a 1 and U+1D7FF at offset 49 a 9. '/' and ':' are
  // the ASCII neighbours of 0 and 9.
  const struct {
    char32_t c;
    bool decimal;
    int value;  // -1: none
    bool digit;
  } cases[] = {
      {U'0', true, 0, true},       {U'9', true, 9, true},       {U'１', true, 1, true},
      {U'９', true, 9, true},      {U'\u0663', true, 3, true},  {U'\u0ED5', true, 5, true},
      {U'\U0001D7D9', true, 1, true},  // mathematical double-struck one, inside a run of 50
      {U'\U0001D7FF', true, 9, true},
      {U'²', false, -1, true},     {U'③', false, -1, true},     {U'\u2070', false, -1, true},
      {U'一', false, -1, false},   {U'〇', false, -1, false},   {U'Ⅷ', false, -1, false},
      {U'½', false, -1, false},    {U'a', false, -1, false},    {U'/', false, -1, false},
      {U':', false, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::hex);
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    EXPECT_EQ(is_decimal_digit(c.c), c.decimal);
    EXPECT_EQ(digit_value(c.c).value_or(-1), c.value);
    EXPECT_EQ(is_unicode_digit(c.c), c.digit);
  }
  // Every decimal digit has a value and is also a digit in the wider sense;
  // Unicode 14 (the version of the PCRE2 in use) has 660 and 788 of them.
  std::size_t decimals = 0, digits = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Adds one for each true; the 128 by which the two totals differ are digits outside the
    // decimal class.
    digits += is_unicode_digit(c);
    if (!is_decimal_digit(c)) continue;
    ++decimals;
    ASSERT_TRUE(digit_value(c)) << std::hex << unsigned(c);
    ASSERT_TRUE(is_unicode_digit(c)) << std::hex << unsigned(c);
  }
  EXPECT_EQ(decimals, 660u);
  EXPECT_EQ(digits, 788u);
}

TEST(Chars, ClassesAndSmallHelpers) {
  EXPECT_TRUE(is_cjk(U'一'));
  EXPECT_TRUE(is_cjk(U'\u9fff'));
  // 〇 is U+3007 and lies outside the block that starts at 一 (U+4E00), so code that looks for
  // Chinese numerals cannot rely on is_cjk alone.
  EXPECT_FALSE(is_cjk(U'〇'));
  EXPECT_FALSE(is_cjk(U'\u3400'));
  EXPECT_FALSE(is_cjk(U'\uF900'));
  EXPECT_TRUE(is_ascii(U"abc 1"));
  EXPECT_FALSE(is_ascii(U"ab中"));
  EXPECT_EQ(split_ws(U"\u3000甲 乙\t\n丙\u200b "), (std::vector<std::u32string>{U"甲", U"乙", U"丙\u200b"}));
  EXPECT_TRUE(split_ws(U"  ").empty());
  using texts = std::vector<std::u32string>;
  // Unlike split_ws, split keeps empty pieces: a trailing separator yields a last empty one, and
  // empty text yields one empty piece rather than none.
  EXPECT_EQ(split(U"甲\n\n乙\n", U"\n"), (texts{U"甲", U"", U"乙", U""}));
  // Separators are taken from the left without overlap, so of three line breaks the first two cut
  // and the third stays with the next piece.
  EXPECT_EQ(split(U"一段\n\n二段\n\n\n三", U"\n\n"), (texts{U"一段", U"二段", U"\n三"}));
  EXPECT_EQ(split(U"", U"\n"), (texts{U""}));
  EXPECT_TRUE(is_blank(U""));
  EXPECT_TRUE(is_blank(U" \u3000\t\n"));
  EXPECT_FALSE(is_blank(U" \u200b "));  // U+200B is no white space
  EXPECT_EQ(join({U"a", U"b", U"c"}, U"、"), U"a、b、c");
  EXPECT_EQ(join({}, U","), U"");
  EXPECT_EQ(count(U"aaaa", U"aa"), 2u);
  // An empty needle is found before each character and at the end, giving length plus one;
  // replace_all below inserts at those same places.
  EXPECT_EQ(count(U"甲乙", U""), 3u);
  EXPECT_EQ(count(U"", U"a"), 0u);
  // The first two letters are replaced and the scan goes on after them, leaving one "a" that
  // cannot pair up again.
  EXPECT_EQ(replace_all(U"aaa", U"aa", U"b"), U"ba");
  EXPECT_EQ(replace_all(U"ab", U"", U"-"), U"-a-b-");
  EXPECT_EQ(replace_all(U"甲乙甲", U"甲", U""), U"乙");
  EXPECT_TRUE(starts_with(U"第一章", U"第"));
  EXPECT_TRUE(ends_with(U"第一章", U"章"));
  EXPECT_FALSE(ends_with(U"章", U"第一章"));
  EXPECT_TRUE(contains(U"第一章", U"一"));
  EXPECT_FALSE(contains(U"第一章", U"二"));
  // '@' and '[' are the neighbours of 'A' and 'Z' in ASCII, so a range off by one would change
  // them.
  EXPECT_EQ(lower_ascii("Content-TYPE: Application/JSON@[Z]"), "content-type: application/json@[z]");
  // Bytes above ASCII stay as they are, UTF-8 and a Latin-1 "\xC4" alike.
  EXPECT_EQ(lower_ascii("R\xC3\x89SUM\xC9.DOCX\xC4"), "r\xC3\x89sum\xC9.docx\xC4");
  EXPECT_EQ(lower_ascii(""), "");
}

}  // namespace
}  // namespace scriv::text
