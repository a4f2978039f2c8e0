// Number locks: the deterministic number repair of a rewritten paragraph
// (Chinese numerals far off the source's values, source numbers with their
// units that went missing), the sentence-frame number lock that writes the
// source's number texts back over the rewrite's, and the adhesion lock that
// splits a source range the rewrite glued into one number. Also the number
// matches and sentences that the other locks pair.
//
// Every lock takes the source paragraph first and the current text second and
// returns the new text. Pure functions over read-only tables: no state, no
// output; any number of threads may call them at once. Exceptions: the pattern
// exceptions (text/regex.h). A lock whose evidence does not line up returns the
// text as it stands (apart from a decimal point written as "．", or "·" where
// noted, between two digits, which becomes ".").
//
// Numbers paired by position (last with last, and so on) are only paired
// clause with clause: a rewrite number takes its partner's facts when its
// clause is made from the partner's clause (the most similar one) and, where
// both clauses hold equally many numbers, stands at the same place in it.
// Otherwise (a rewrite that merged sentences and reordered them) it takes
// the facts of the number at its own place in the one source clause its
// clause is clearly made from, when that clause holds as many numbers; else
// it keeps its own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scriv::fidelity {

// One number of a text: digits with an optional decimal part, the white
// space after them and an optional 万, 亿, 千 or 百; or a run of Chinese
// numeral characters (两 is not one here). Positions count code points.
struct num_match {
  std::u32string text;
  std::size_t start = 0;
  std::size_t end = 0;
};

// The sentences of `text`, each cut after 。！？；!?; with its mark; their
// concatenation is `text`. A text ending in a mark gives an empty last
// piece, the empty text one empty piece.
std::vector<std::u32string> _split_sents(std::u32string_view text);

// The numbers of `text` in text order, without a lone Chinese digit 一 to 九
// (a measure use: 一个, 三天) and without numeral words such as 千万 (千万不要),
// 万一 or 十一 (the holiday) where no unit or measure word follows them.
std::vector<num_match> _num_matches(std::u32string_view text);

// The value of a number segment: digits (any Unicode decimal digits) times
// a 万/亿/千/百 after them, keeping the fraction (1.5万 gives 15000), or the
// value of its Chinese numerals (三百 gives 300; 0 without any). No value
// only when a reading fails, which callers treat as missing evidence.
std::optional<double> _seg_value(std::u32string_view seg);

// The number repair: a Chinese numeral run worth more than 3 times or less
// than 0.33 times the nearest source value takes that source number's text
// (70万 written as 七百万 comes back as 70万); a source number with its unit
// that the rewrite holds neither in digits nor in Chinese numerals (两百 for
// 200 counts) is written back before the first occurrence of that unit, when
// that unit stands free (no number before it, not part of a word as the 年
// of 今年 is). Runs the source itself holds and numeral words (千万不要,
// 万一下雨) are never replaced.
std::u32string restore_numbers(std::u32string_view orig, std::u32string_view rewrite);

// The number lock on one pair of texts: when both hold equally many
// numbers, each rewrite number paired from the end takes its source
// partner's text where their values differ (18万 for 十八万 stays as
// written; after 百分之 the source's text is taken for the percent sign).
std::u32string _lock_numbers_seg(std::u32string_view orig, std::u32string_view rewrite);

// `_lock_numbers_seg` in the sentence frame: when both texts have equally
// many sentences, each rewrite sentence is locked against the source
// sentence it was made from (the most similar one, so reordered sentences
// keep their own numbers), otherwise the whole texts are locked.
std::u32string lock_numbers(std::u32string_view orig, std::u32string_view rewrite);

// Splits source ranges (300到500, 300-500, 5至10) that the rewrite glued into
// one number (300500, or with digits cut: 30050) back into two numbers with
// 到, or 至 for a dash or tilde. A glued candidate counts only as a whole
// number of the rewrite followed by what follows the range in the source,
// and never when the source itself holds that number; each candidate splits
// at most one occurrence.
std::u32string lock_adhesion(std::u32string_view orig, std::u32string_view rewrite);

}  // namespace scriv::fidelity
