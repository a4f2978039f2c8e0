// Shared text shapes: paragraph lines, paragraph blocks, sentence cutting and
// number tokens. Pure, thread-safe, never fail.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace scriv::text {

// "\r\n" and "\r" become "\n".
std::u32string normalize_newlines(std::u32string_view s);

// Paragraph lines: the non-empty lines after newline normalisation, each
// stripped, in input order.
std::vector<std::u32string> paragraph_lines(std::u32string_view article);

// Paragraph blocks: the texts between blank lines ("\n\n"), stripped, empty
// blocks dropped (text.split("\n\n") after newline normalisation).
std::vector<std::u32string> paragraph_blocks(std::u32string_view article);

// Cuts after every occurrence of one of `marks` (a sentence end stays with
// its sentence), like re.split("(?<=[marks])", s). With keep_empty false the
// empty pieces (a trailing one, or none at all) are dropped.
std::vector<std::u32string> cut_after(std::u32string_view s, std::u32string_view marks,
                                      bool keep_empty = false);

// Number tokens: maximal runs of decimal digits with an optional "." and
// further digits (the pattern \d+(?:\.\d+)?), as text, in order.
std::vector<std::u32string> number_tokens(std::u32string_view s);

}  // namespace scriv::text
