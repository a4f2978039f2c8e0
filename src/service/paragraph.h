// The paragraph model every text step shares: the paragraph splitter and the
// three tests for short paragraphs that get special treatment (headings,
// summary lines, single short sentences).
//
// Pure functions of their argument; they never fail on text and are safe to
// call from any thread at once. The tests strip their argument themselves.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace scriv::service {

// The non-empty lines of an article after "\r\n" and "\r" became "\n", each
// stripped, in input order. Only "\n" cuts (U+2028, U+0085, VT and FF stay
// inside a line).
std::vector<std::u32string> split_paragraphs(std::u32string_view text);

bool _is_heading(std::u32string_view text);
bool _is_summary(std::u32string_view text);
bool _is_single_short_sentence(std::u32string_view text);

}  // namespace scriv::service
