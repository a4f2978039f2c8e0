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

// The pieces of cut_after(s, marks) that hold more than white space: as they
// stand, or stripped of their white space.
std::vector<std::u32string> nonblank_pieces(std::u32string_view s, std::u32string_view marks);
std::vector<std::u32string> stripped_pieces(std::u32string_view s, std::u32string_view marks);

// Where a piece of a text stands: [start, end) in code points.
struct piece_span {
  std::size_t start, end;
};

// Whether a "," between two decimal digits (the group comma of 1,200) cuts.
enum class group_comma { cuts, inside_number };

// The spans of `s[range.start, range.end)` cut after each of `marks` (a mark
// stays with the piece before it), like cut_after; the rest after the last
// mark is a span when it is not empty or is the only one, so an empty range
// gives one empty span. Sentences and clauses are cut with this one function,
// each with its own marks.
std::vector<piece_span> cut_spans(std::u32string_view s, std::u32string_view marks,
                                  piece_span range = {0, std::u32string_view::npos},
                                  group_comma comma = group_comma::cuts);

// Number tokens: maximal runs of decimal digits with an optional "." and
// further digits (the pattern \d+(?:\.\d+)?), as text, in order.
std::vector<std::u32string> number_tokens(std::u32string_view s);

}  // namespace scriv::text
