// Chinese numerals in finished output: the integers of a finished paragraph
// are written as their full Chinese readings (第3章 becomes 第三章), while what
// must stay in digits stays: numbers beside Latin text (iPhone 15, A4, 5G),
// decimals, bare years, dates and generation labels (7月, 8日, 90后),
// percentages, grouped numbers (1,000), clock times (10:30), dates and
// versions written with separators, and ranges written with a dash (both
// ends alike: 3-5天).
//
// No state; any number of threads may call it at once. Given a source, the
// guard's console line for an undone conversion is its only output.
// Exceptions: the pattern exceptions (text/regex.h). It runs after every lock,
// so no lock turns a converted number back.
#pragma once

#include <string>
#include <string_view>

#include "facts/facts.h"
#include "facts/steps.h"

namespace scriv::fidelity {

// The text with its eligible integers in Chinese numerals; a "．" between two
// digits becomes "." everywhere. A number that names stays in digits: an
// identifier (a leading zero: 0527; a mark tying the digits to other text:
// 京A·12345, HTTP/2), a number after a label word (A座1608, 邮编310012,
// 拨打13800138000) or before a word that is no unit, measure or time word
// (8080端口, 618大促), a name of the vocabulary (361度, 58同城); so does an
// integer of 10^12 or more. An amount converts however long (人口35000。).
// The parts of a compound time or measure stay in digits together
// (3小时15分钟, 7点40分). Two before a measure word or unit is 两 (两个小时,
// 两天, 两年).
// With a source, the written forms the source has (its protected spans: a
// quotation, 〔2023〕15, p<0.05) stay as they stand, while its counts are
// converted like the rewrite's own (本书共有12个章节 becomes 十二个章节), and
// the step runs under the guard: an edit that would lose a source fact is
// undone. `guard` is the guard of the source, read once by the caller; a
// guard of an empty source (`facts::no_guard()`) means none. Empty text comes
// back empty.
std::u32string mix_cn_numbers(std::u32string_view text, const facts::fact_guard& guard);
// The same as a row of a chain.
const facts::text_step& mix_cn_numbers_step();

}  // namespace scriv::fidelity
