// Chinese numerals in finished output: the integers of a finished paragraph
// are written as their full Chinese readings (第3章 becomes 第三章), while what
// must stay in digits stays: numbers beside Latin text (iPhone 15, A4, 5G),
// decimals, bare years, dates and generation labels (7月, 8日, 90后),
// percentages, grouped numbers (1,000), clock times (10:30), dates and
// versions written with separators, and ranges written with a dash (both
// ends alike: 3-5天).
//
// Pure: no state, no output; any number of threads may call it at once.
// Exceptions: the pattern exceptions (text/regex.h). It runs after every lock,
// so no lock turns a converted number back.
#pragma once

#include <string>
#include <string_view>

namespace scriv::fidelity {

// The text with its eligible integers in Chinese numerals; a "．" between two
// digits becomes "." everywhere. An integer of 10^12 or more (an identity or
// account number) stays in digits. Empty text comes back empty.
std::u32string mix_cn_numbers(std::u32string_view text);

}  // namespace scriv::fidelity
