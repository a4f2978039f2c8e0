// Character classes of the system: the 29-code-point white-space set, Unicode
// decimal digits, stripping, and ASCII case for protocol text. Pure, thread-safe, never fail: nothing throws
// but std::bad_alloc.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scriv::text {

// White space: U+0009..U+000D, U+001C..U+001F, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000 (29 code
// points). U+180E, U+200B and U+FEFF are not white space.
bool is_space(char32_t c);

// The white-space set as a PCRE character-class body (without brackets),
// e.g. for building patterns by hand.
const std::u32string& space_class_body();

// Removes white space from both ends / the start / the end.
std::u32string strip(std::u32string_view s);
std::u32string lstrip(std::u32string_view s);
std::u32string rstrip(std::u32string_view s);
// Removes any of `chars` (not white space) from the ends, like str.strip(chars).
std::u32string strip_chars(std::u32string_view s, std::u32string_view chars);
std::u32string rstrip_chars(std::u32string_view s, std::u32string_view chars);
std::u32string lstrip_chars(std::u32string_view s, std::u32string_view chars);

// Unicode decimal digits (general category Nd, full-width ones included),
// what a digit class \d of a pattern matches.
bool is_decimal_digit(char32_t c);
// The value 0..9 of a decimal digit; no value for anything else.
std::optional<int> digit_value(char32_t c);
// The wider "is a digit" test (Unicode Numeric_Type Digit or Decimal, as
// Python's str.isdigit: superscripts and circled digits count too).
bool is_unicode_digit(char32_t c);

// True when every code point is below 128.
bool is_ascii(std::u32string_view s);

// Chinese (CJK unified ideograph) test used by many heuristics: U+4E00..U+9FFF.
// Inline: the lock chain and the word list ask it once per character.
constexpr bool is_cjk(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

// The first `n` code points of `s` (all of it when shorter).
std::u32string first_code_points(std::u32string_view s, std::size_t n);

// True when `s` holds nothing but white space (or nothing at all).
bool is_blank(std::u32string_view s);

// Splits on white-space runs, dropping empty pieces (Python's str.split()).
std::vector<std::u32string> split_ws(std::u32string_view s);
// Splits at every occurrence of `sep` (Python's str.split(sep)): always at
// least one piece, empty ones kept; an empty `sep` gives the whole text.
std::vector<std::u32string> split(std::u32string_view s, std::u32string_view sep);
// Joins with `sep` between the parts.
std::u32string join(const std::vector<std::u32string>& parts, std::u32string_view sep);
// Non-overlapping occurrences, like str.count (an empty needle counts len+1).
std::size_t count(std::u32string_view haystack, std::u32string_view needle);
std::u32string replace_all(std::u32string_view s, std::u32string_view from, std::u32string_view to);
bool starts_with(std::u32string_view s, std::u32string_view prefix);
bool ends_with(std::u32string_view s, std::u32string_view suffix);
bool contains(std::u32string_view s, std::u32string_view needle);

// `s` with its ASCII letters A-Z in lower case and every other byte as it
// was, whatever the process's locale: for text that compares without regard
// to case by protocol (header names, hosts, URL schemes, file suffixes, hex
// digests), never for words. UTF-8 passes through unchanged.
std::string lower_ascii(std::string s);

}  // namespace scriv::text
