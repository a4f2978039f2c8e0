// Shared text shapes: newline normalisation, sentence cutting and number
// tokens. Pure, thread-safe, never fail: nothing throws but std::bad_alloc.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace scriv::text {

// "\r\n" and "\r" become "\n".
std::u32string normalize_newlines(std::u32string_view s);

// Cuts after every occurrence of one of `marks` (a sentence end stays with
// its sentence), like re.split("(?<=[marks])", s). With keep_empty false the
// empty pieces (a trailing one, or none at all) are dropped.
std::vector<std::u32string> cut_after(std::u32string_view s, std::u32string_view marks,
                                      bool keep_empty = false);

// Number tokens: maximal runs of decimal digits with an optional "." and
// further digits (the pattern \d+(?:\.\d+)?), as text, in order.
std::vector<std::u32string> number_tokens(std::u32string_view s);

}  // namespace scriv::text
