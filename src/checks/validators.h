// Internal to src/checks.
// Output validators: the small tests a generated paragraph must pass before
// the first-attempt check accepts it. Whether its numbers changed in
// magnitude, whether it lost the source's history and finance keywords,
// whether it stops without a sentence end, repeats one character three times,
// breaks into spaced fragments, asks an interpretive question the source does
// not ask, or holds a ten-character stretch twice.
//
// Pure functions of their arguments and read-only tables: no engine call, no
// state, no output; safe from any number of threads at once. Exceptions: the
// pattern exceptions (text/regex.h). Where two texts are taken, the source
// comes first. Lengths count code points.
#pragma once

#include <array>
#include <set>
#include <string>
#include <string_view>

namespace scriv::checks {

// History and finance vocabulary of number-dense topics (read only by
// `is_high_risk_text`).
inline constexpr std::array<std::u32string_view, 23> HIGH_RISK_HISTORY = {
    U"清朝", U"明朝", U"唐朝", U"宋朝", U"元代", U"汉代", U"总督", U"巡抚",
    U"知府", U"知县", U"俸禄", U"养廉银", U"银两", U"斛", U"品级", U"官制",
    U"朝代", U"古代", U"正史", U"史料", U"皇帝", U"乾隆", U"雍正"};
inline constexpr std::array<std::u32string_view, 18> HIGH_RISK_CALC = {
    U"相当于", U"购买力", U"折合", U"年薪", U"两银子", U"万元", U"百分比", U"税收", U"换算",
    U"收入",   U"年俸",   U"铁路", U"铁路局", U"工资", U"工龄", U"年终奖", U"补贴", U"春运"};

// The whole numbers a text states: every Arabic number (truncated toward zero
// first, then times 万, 亿, 千 or 百 when one follows, white space allowed
// between), and the value of every run of two or more Chinese numeral
// characters that is not zero. Values past 2^64 are held approximately (as
// long double), which only matters for ratios, never for membership of
// ordinary numbers. A number too large for a double adds nothing.
std::set<long double> extract_num_vals(std::u32string_view text);

// True when some number of `generated` is more than `threshold` times larger
// or smaller than the source number nearest to it. False when either text
// states no number; a nearest source value of 0 is skipped.
bool num_magnitude_mismatch(std::u32string_view orig, std::u32string_view generated,
                            double threshold = 3.0);

// True when `generated` keeps fewer than `min_match` of the core keywords the
// source holds (false when it holds none).
bool check_topic_drift(std::u32string_view orig, std::u32string_view generated,
                       double min_match = 0.5);

// True when the stripped text is empty or does not end with one of
// "。！？…\"”".
bool is_truncated(std::u32string_view text);

// True when a character of U+4E00..U+9FA5 stands three or more times in a row.
bool has_repeated_chars(std::u32string_view text);

// True when a Chinese character is followed by white space and more text, or
// a single Chinese character stands between two white-space characters.
bool has_fragments(std::u32string_view text);

// True when `generated` asks an interpretive question (是指, 意思是, 代表,
// 比例, 是不是, 源于, 意味着 … ？) and the source asks none built on the first
// five of those words.
bool has_halluc_sentence(std::u32string_view orig, std::u32string_view generated);

// True when a stretch of ten characters occurs at two positions (they may
// overlap).
bool has_inner_repeat(std::u32string_view text);

// True for number-dense text (three runs of two or more digits) or text on
// historical or financial topics. Part of the family; no flow calls it.
bool is_high_risk_text(std::u32string_view text);

// True when a digit run of the source survives in `generated` neither as
// written nor as its loose Chinese reading. Part of the family; no flow
// calls it.
bool nums_missing(std::u32string_view orig, std::u32string_view generated);

}  // namespace scriv::checks
