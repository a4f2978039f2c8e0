// Unit locks: the unit after a number whose value the rewrite kept (400元
// rewritten as 四百块 comes back as 四百元) and the historical units with the
// nouns they carry (180两白银 against 180里白银, 180两大米).
//
// Every lock takes the source paragraph first and the current text second and
// returns the new text. Pure functions over read-only tables: no state, no
// output; any number of threads may call them at once. Exceptions: the pattern
// exceptions (text/regex.h). A lock whose evidence does not line up returns the
// text as it stands (`lock_units` still turns a "．" or "·" between two digits
// into "."). Numbers are paired as the number locks pair them: in the sentence
// frame, and clause with clause.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "text/vocab.h"

namespace scriv::fidelity {

// The unit words, in the order they are tried where several start at one
// place (两银子 before 两, 人民币 before 人, 个百分点, a percentage point, before
// 个). "%" is the ASCII sign only.
inline constexpr std::array<std::u32string_view, 26> UNIT_SET = {
    U"个百分点", U"欧元", U"美元", U"人民币", U"公斤", U"公里", U"两银子", U"银子", U"万两", U"万元",
    U"元",   U"两",   U"块",     U"斤",   U"岁",   U"年",     U"月",   U"天",   U"小时",
    U"次",   U"倍",   U"人",     U"个",   U"石",   U"斛",     U"%"};
// The compounds the table holds beside its units, each found whole before its
// parts. Silver told as money, 两银子 and 银子: the rewrite's silver goes whole
// (四百两银子 for 400元 comes back as 四百元, never 四百元银子). A magnitude with
// its unit, 万两 and 万元: the source's digits leave the magnitude after their
// number (5万元 is 5 and 万元), so the source's unit brings it back (5块 for
// 5万元 comes back as 5万元). They stay the lock's own: the fact reader reads
// them by their parts (400两银子 as 400两, 400银子 as 400, 5万元 as 50000元).
inline constexpr std::array<std::u32string_view, 4> UNIT_COMPOUNDS = {U"两银子", U"银子", U"万两",
                                                                      U"万元"};
static_assert(text::of_vocabulary(UNIT_SET, text::UNIT_PART | text::MEASURE_PART, UNIT_COMPOUNDS));

// The unit word of UNIT_SET that `text` holds at `pos`, or empty text. No
// white space is skipped.
std::u32string _unit_after(std::u32string_view text, std::size_t pos);

// (core, "两") when `seg` ends in 两 and has more than one character,
// otherwise (seg, "").
std::pair<std::u32string, std::u32string> _split_unit(std::u32string_view seg);

// The unit lock on one pair of texts: the source's digit numbers paired from
// the end with the rewrite's numbers, when both hold equally many; a pair
// whose values agree within 2 % and whose units differ gets the source's
// unit. A measure word of the rewrite that stands before the source's unit
// (三千个人 for 3000人) is not taken for the unit.
std::u32string _lock_units_seg(std::u32string_view orig, std::u32string_view rewrite);

// `_lock_units_seg` in the sentence frame (each rewrite sentence against the
// source sentence it was made from, when both texts have equally many).
std::u32string lock_units(std::u32string_view orig, std::u32string_view rewrite);

// A historical unit and the nouns it may carry.
struct hist_unit {
  std::u32string_view unit;
  std::array<std::u32string_view, 8> nouns;  // empty entries at the end
};
extern const std::array<hist_unit, 12> HIST_UNITS;

// The historical unit at `pos` of `text` and the up to four characters
// after it that may hold its noun (the reading stops at a numeral or
// punctuation, and at a function word after the first character); two
// empty texts when no historical unit stands there.
std::pair<std::u32string, std::u32string> _hist_unit_noun(std::u32string_view text,
                                                          std::size_t pos);

// Puts back the source's historical unit where the rewrite confused 两 and
// 里, and the source's noun where the rewrite's does not fit the unit. Only
// the noun itself is compared and changed (the listed noun a reading starts
// with, or no more characters than the source's noun has), never the words
// after it; a noun the source lacks is deleted only when it runs to a stop.
// Numbers are paired in the sentence frame.
std::u32string lock_hist_unit(std::u32string_view orig, std::u32string_view rewrite);

}  // namespace scriv::fidelity
