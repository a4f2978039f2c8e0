// Number text: how floats are written (Python's repr of a float) and printf-style
// fixed formats. Pure and thread-safe; nothing throws but std::bad_alloc.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace scriv::text {

// The number token as a pattern: decimal digits with an optional "." and
// further digits, the shape `number_tokens` cuts and `read_number` reads.
inline constexpr std::u32string_view NUMBER_TOKEN = U"\\d+(?:\\.\\d+)?";
// The same with digits grouped in threes by commas read as one number
// (1,200 and 1,256,000.5, as 1200 is); "1,20" is the numbers 1 and 20.
inline constexpr std::u32string_view GROUPED_NUMBER_TOKEN =
    U"(?:\\d{1,3}(?:,\\d{3})+(?!\\d)|\\d+)(?:\\.\\d+)?";

class regex;
// `NUMBER_TOKEN` and `GROUPED_NUMBER_TOKEN` compiled once (safe to share).
const regex& number_token_re();
const regex& grouped_number_re();
// A `NUMBER_TOKEN` (group 1) with the white space after it and an optional
// 万, 亿, 千 or 百 (group 2): "1.5万", "3 千", "300".
const regex& scaled_number_re();

// Shortest text that reads back as the same double, laid out like Python's
// repr: fixed notation for 1e-4 <= |x| < 1e16, scientific otherwise
// ("1e-05", "1e+16", "1.5e+20"); integral values keep ".0" ("3.0"); "nan",
// "inf", "-inf"; "-0.0".
std::string float_text(double x);

// printf("%.Nf") for N decimals (a negative N counts as 0; NaN is "nan").
std::string format_fixed(double x, int decimals);

// Reads a number token (decimal digits, optionally "." and more digits, the
// shape number_tokens gives) as the nearest double, every Unicode decimal
// digit by its value, so "４００" reads as 400 and "１.５" as 1.5. No value for
// any other text (signs, exponents, white space, empty text) and for a value
// too large to be finite; a value too small to be represented reads as 0.
std::optional<double> read_number(std::u32string_view token);

// `token` without the commas that group its digits (1,200 gives 1200).
std::u32string ungrouped(std::u32string_view token);
// `read_number` of a `GROUPED_NUMBER_TOKEN`: 1,200.5 reads as 1200.5.
std::optional<double> read_grouped_number(std::u32string_view token);

}  // namespace scriv::text
