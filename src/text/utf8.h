// UTF-8 <-> code-point text at the system's edges (HTTP, JSON, files, process
// output). Inside, text is std::u32string: one element is one code point, so
// every length, position and cut counts code points.
//
// All functions are pure and thread-safe; none prints or blocks, and none
// throws but std::bad_alloc.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace scriv::text {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing
// above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Strict decoding: no value when `bytes` is not well-formed UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view bytes);

// Lenient decoding for engine and process output: every maximal invalid
// subpart becomes one U+FFFD (the Unicode "substitution of maximal subparts"
// practice, as Python's errors="replace" does). Never fails.
std::u32string decode_utf8_lossy(std::string_view bytes);

// Encodes code points as UTF-8. Code points that UTF-8 cannot carry (lone
// surrogates, values above U+10FFFF) are written as U+FFFD. Never fails.
std::string encode_utf8(std::u32string_view text);

// Text fit for one log line: every control character (C0, DEL, C1) and the
// two Unicode line separators are written as escapes ("\n", "\r", "\t",
// else "\x1b" or "\u2028"), and invalid UTF-8 becomes U+FFFD, so text from
// outside can neither start a forged line nor make the log binary. Never
// fails.
std::string escape_for_log(std::string_view bytes);

// The first `n` code points of a UTF-8 text (all of it when shorter), read
// leniently like decode_utf8_lossy, so a cut never splits a character.
std::string first_code_points(std::string_view utf8, std::size_t n);

// Shorthands used all over the code base.
inline std::string to_utf8(std::u32string_view text) { return encode_utf8(text); }
inline std::u32string from_utf8(std::string_view bytes) { return decode_utf8_lossy(bytes); }

}  // namespace scriv::text
