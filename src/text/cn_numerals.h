// Chinese numerals: the readings of integers in Chinese numeral characters and
// the value of a run of numeral characters. The number repair, the output
// checks, the output formatting and the whole-article number write-back all
// compare numbers through these functions, so they must agree with one
// another: a full reading read back with `cn_to_int` gives the number again,
// and so does a loose reading below 10^8 (above, the loose reading stacks
// 万 on 万, which `cn_to_int` does not read).
//
// Pure functions over read-only tables: no state, no output, safe to call from
// any number of threads at once. None of them throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace scriv::text {

// The digit characters of the values 0 to 9, by position: "零一二三四五六七八九".
extern const std::u32string_view CN;

// The one set of Chinese numeral characters every step reads: the ten digits,
// 两, and the place characters. Patterns build their classes from these, so
// no file keeps a copy of its own in another order.
inline constexpr std::u32string_view CN_DIGIT_CHARS = U"零一二三四五六七八九";
inline constexpr std::u32string_view CN_PLACE_CHARS = U"十百千万亿";
inline constexpr std::u32string_view CN_NUMERAL_CHARS = U"零一二三四五六七八九十百千万亿两";
// The numerals a numbered heading or a small count uses: 一 to 十.
inline constexpr std::u32string_view CN_SMALL_NUMERALS = U"一二三四五六七八九十";
// The characters of a run of Chinese numerals: the numeral characters and 〇,
// the zero of years written digit by digit (二〇二四年 is one number).
inline constexpr std::u32string_view CN_RUN_CHARS = U"零〇一二三四五六七八九十百千万亿两";
// The digits with 〇, the zero of a year written digit by digit: the digits
// of a decimal part (十二点五, 二点〇五) and of a year.
inline constexpr std::u32string_view CN_ZERO_DIGIT_CHARS = U"零〇一二三四五六七八九";
// The digits that count something, and 两: two of them side by side make a
// vague count (两三天, 三四万).
inline constexpr std::u32string_view CN_COUNTING_DIGITS = U"一二三四五六七八九两";
// The digits with 〇 and 两: the characters of a numeral run without its
// place characters.
inline constexpr std::u32string_view CN_DIGIT_RUN_CHARS = U"零〇一二三四五六七八九两";
// The characters of a count written in numerals (三十, 二〇二四, 五千万): the run
// characters without 两, which after a number is a tael (三十两).
inline constexpr std::u32string_view CN_COUNT_CHARS = U"零〇一二三四五六七八九十百千万亿";

class regex;
// A maximal run of `CN_RUN_CHARS`, the one pattern every step that reads
// numeral runs matches them with (compiled once; safe to share).
const regex& cn_numeral_run_re();

// A vague count: two small numerals that name a range (七八, 三到五) or a
// small round count (三十), standing alone: never two digits inside a longer
// run of numerals, so the 二三 of the year 二〇二三 is no count. With `liang`,
// 两 counts as a numeral of it (两三天, the vague lock's reading); without,
// it does not (the output checks' reading). The one pattern the output checks
// and the vague lock read vague counts with (compiled once; safe to share).
const regex& cn_vague_count_re(bool liang);

// The value of a numeral run (`CN_RUN_CHARS` only): a run of digits alone
// that holds 〇 is read digit by digit (二〇二四 is 2024), any other run as
// `cn_to_int` reads it, 〇 counting as 零 (三百〇五 is 305). Saturates at the
// largest 64-bit value.
std::int64_t cn_run_value(std::u32string_view run);

// The value of one Chinese numeral character: 零 to 九 give 0 to 9 (两 gives
// 2), 十 百 千 万 亿 give their place values; no value for anything else.
std::optional<long long> cn_numeral_value(char32_t c);

// The value of a place character: 十 百 千 万 亿 give 10 to 10^8, any other
// character 0.
std::int64_t cn_place_value(char32_t c);

// The factor a place word written after a number stands for: 万 is 10^4;
// 1 for the empty word.
double cn_place_factor(std::u32string_view word);

// The value of a digit character (零 to 九, and 两 = 2); -1 for any other.
int CN_DIGITS(char32_t c);

// Loose reading: no 亿, 118 reads 一百十八, 1010 reads 一千零十, and the 万
// part recurses without limit (10^8 reads 一万万, that is 一万 times 万, and
// 100010000 reads 一万零一万, 一万零一 times 万). After 万 a lone units digit
// gets 零 (10005 reads 一万零五), because "一万五" means 15000.
std::u32string num_to_cn(std::int64_t n);
// The same reading of a run of decimal digits of any length (any Unicode
// decimal digits, an optional leading "-"), for digit runs too long for an
// integer type. Empty text when `digits` holds anything else.
std::u32string num_to_cn_digits(std::u32string_view digits);

// Full reading, with 零 at every gap and 一十 inside a larger number:
// 118 reads 一百一十八, 10005 一万零五, 100000015 一亿零十五. Magnitudes of
// 10^12 and more write their 亿 part with the full reading itself
// (10^12 reads 一万亿), which `cn_to_int` reads back.
std::u32string num_to_cn_full(std::int64_t n);

// Full reading of 0..9999 standing on its own (18 reads 十八).
std::u32string _cn_small_full(std::int64_t n);
// Full reading of the rest 1..9999 after 百, 千 or 万 (18 reads 一十八).
std::u32string _cn_remainder(std::int64_t n);

// The value of the numeral characters of `s`; other characters are skipped,
// so any text gives a value (0 when nothing counts). 两 counts only before
// 万, 亿, 千 or 百; a later digit replaces an earlier one (三四 gives 4).
// 亿 multiplies everything since the previous 亿 (一万亿 gives 10^12). A
// units digit standing right after 百, 千, 万 or 亿 at the end of the
// numerals takes the next lower place, as spoken Chinese means it:
// 三百五 gives 350, 一万五 15000 (一百零五 stays 105). Saturates at the
// largest 64-bit value instead of overflowing.
std::int64_t cn_to_int(std::u32string_view s);

}  // namespace scriv::text
