// Quantity locks: vague ranges and official grade titles (三四万, 四到六倍,
// 从一品), currency words the rewrite added (人民币, 元), the source's dollar
// word, the percent sign, approximate tails (多, 几, 余), vague magnitudes
// (上千, 几十万, 数百) and the measure word after a number (3辆车).
//
// Every lock takes the source paragraph first and the current text second and
// returns the new text. Pure functions over read-only tables: no state, no
// output; any number of threads may call them at once. Exceptions: the pattern
// exceptions (text/regex.h). A lock whose evidence does not line up returns the
// text as it stands (`lock_yuan` still turns a "．" or "·" between two digits
// into "."). Locks that pair numbers do so in the sentence frame: when both
// texts have equally many sentences, each rewrite sentence against the source
// sentence it was made from, otherwise the whole texts; and inside them only
// clause with clause, as the number locks pair.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "text/vocab.h"

namespace scriv::fidelity {

// The measure words that may stand directly after a number.
inline constexpr std::u32string_view QUANT_CHARS =
    U"个位台辆只件头匹条张把块根支艘架套本份家所座次回趟倍部两";
static_assert(text::of_vocabulary(QUANT_CHARS, text::UNIT_PART | text::MEASURE_PART));

// `rewrite` with the numeral span ending at the occurrence of `anchor`
// nearest to `near` (the last occurrence when `near` is npos), the anchor
// included, replaced by `seg`. The span reaches back over digits, the
// numerals 零 to 十 and 到/至. Unchanged when the anchor does not occur or the
// chosen occurrence opens the text.
std::u32string _backfill(std::u32string_view rewrite, std::u32string_view seg,
                         std::u32string_view anchor, std::size_t near = std::u32string::npos);

// Writes the source's vague ranges (with up to two unit characters) and
// grade titles (从一品, 正二品) back where the rewrite broke them, each at the
// occurrence of the rewrite that corresponds to the source's.
std::u32string lock_vague(std::u32string_view orig, std::u32string_view rewrite);

// Removes 人民币 or 元 that the rewrite put after a number whose source
// partner has none (5万 written as 5万元). Numbers are paired from the end
// and only when both sides hold equally many.
std::u32string lock_yuan(std::u32string_view orig, std::u32string_view rewrite);

// Turns 人民币 into the source's 美元 or 美金 when the source speaks of dollars
// and never of 人民币.
std::u32string lock_currency(std::u32string_view orig, std::u32string_view rewrite);

// When the source writes percentages with "%": 百分之N and 百分比 N become N%.
// A 百分比 with no number after it is a word and stays.
std::u32string lock_percent(std::u32string_view orig, std::u32string_view rewrite);

// The tail (多, 几 or 余) at `pos` of `text`, or empty text.
std::u32string _tail_after(std::u32string_view text, std::size_t pos);

// Aligns a tail the rewrite changed with the source's (三十几 back to 三十多;
// 多 and 余 mean the same, so 三十余 for 三十多 stays) and deletes tails the
// rewrite invented. Numbers are matched whole: 30多 never edits 130几. A dropped tail is not written back.
std::u32string lock_tail(std::u32string_view orig, std::u32string_view rewrite);

// The vague magnitudes (上千, 几十万, 好几百, 数十) of the rewrite, paired from the
// end with the source's, take the source's form. A rewrite magnitude glued
// to a numeral before it (十几万) is part of another number and is left alone.
std::u32string lock_magnitude(std::u32string_view orig, std::u32string_view rewrite);

// The measure word at `pos` of `text` when it is one of QUANT_CHARS, else
// empty text.
std::u32string _quant_after(std::u32string_view text, std::size_t pos);

// The measure word after each number of the rewrite takes the source
// partner's where both have one and they differ (3台车 back to 3辆车).
std::u32string lock_quantifier(std::u32string_view orig, std::u32string_view rewrite);

}  // namespace scriv::fidelity
