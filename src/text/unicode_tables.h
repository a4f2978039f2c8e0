// Internal to src/text.
// Generated Unicode property tables (see tools/gen_unicode_tables.py), as
// sorted, disjoint, inclusive code-point ranges. Internal to the text kernel:
// other code uses the predicates of chars.h.
#pragma once

#include <cstddef>

namespace scriv::text::unicode {

struct code_range {
  char32_t first;
  char32_t last;
};

// The Unicode version the tables were generated from.
extern const char* const version;

// General category Nd. Each range is a run of digits whose first member is 0.
extern const code_range decimal_ranges[];
extern const std::size_t decimal_ranges_size;

// Numeric_Type Digit: superscripts, circled digits and the like, the digits
// that are not decimal digits (Nd and this table together are str.isdigit).
extern const code_range digit_only_ranges[];
extern const std::size_t digit_only_ranges_size;

}  // namespace scriv::text::unicode
