// Punctuation and percent forms for Chinese typesetting: ASCII punctuation
// becomes full-width, markdown and quotation marks go, number ranges read
// "到", and percentages written in Chinese numerals become Arabic digits
// with "%".
//
// Pure functions over read-only tables, safe on any number of threads at once;
// they return an empty text unchanged. Exceptions: the pattern exceptions
// (text/regex.h).
#pragma once

#include <string>
#include <string_view>

#include "facts/facts.h"
#include "facts/steps.h"

namespace scriv::postprocess {

// Brings engine or reviewer text to Chinese typesetting. Facts survive: a
// decimal point between digits stays ".", and so do the points of a dotted
// version string ("1.2.3"), of an address or file name (www.example.cn,
// name@example.com, Node.js, .NET) and of a list marker at the start of a
// line ("1. "); a minus sign before a number ("-5", "x=-5"), a hyphen inside
// a Latin-digit word ("COVID-19") and a percent sign after a number ("50 %",
// "５０%", "六十%") are kept, as are the marks of a Latin word (C++, C#), the
// comma of a digit group ("1,000") and the dashes of a code: a phone number
// (010-62753333), a date (2024-05-01) or a standard number (GB/T 7714-2015)
// is no range; a range's dash or tilde reads 到 (10~20, 1.6~5.3). Any other
// comma or colon between digits becomes "，" or "：" like every other (10：30),
// except the port after a dotted address (127.0.0.1:8008). The marks of
// Latin text (Prof. Zhang, C:\Users, a Latin sentence of its own), the
// dashes of a command-line option (--version) and a comparison (p<0.05)
// stay ASCII. Given the text's source (empty: none), quotation marks around
// words the source quotes, or around a close rewording of them, stay (as the
// source writes them), and the others go; a hyphen, tilde, colon or comma
// the source writes between the same numbers (2345-6789, 10~20, 20:00)
// stays, a colon stays in the values of the kind the source writes so (its
// clock times: 9:00, or its ratios and scores: 1:3; a source's 9:00 leaves
// 比分3：2 Chinese), and so does the tilde of a clock-time range where the
// source joins its times so (9:00~11:00). A dash after a naming word is no
// range (表3-1, 图2-3, 附件1-2, 第3-2条). List markers and "#" heading marks stay when the source marks its
// lists and headings so.
std::u32string clean_english_punctuation(std::u32string_view text,
                                         std::u32string_view source = {});
// The normalisation as a row of a chain, outside the protected spans of the
// guard's source.
const facts::text_step& clean_english_punctuation_step();

// "百分之六十" and "六十%" become "60%"; the value is read exactly, however
// long the numeral, and a fraction is written with the numeral's own decimal
// digits ("百分之零点三" gives "0.3%"). A numeral that follows digits
// ("1万%", "2.5万%") is part of a mixed number and stays as written.
// Under the guard of the text's source, what the source writes verbatim (a
// quotation, 百分之二三十) is left as it stands, and the conversion stands
// only where it loses no source fact (`facts::no_guard()`: everywhere).
std::u32string cn_percent_to_arabic(std::u32string_view text, const facts::fact_guard& guard);
// The conversion as a row of a chain (outside the protected spans).
const facts::text_step& cn_percent_to_arabic_step();

}  // namespace scriv::postprocess
