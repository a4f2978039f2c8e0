// Table rows are written as UTF-8 literals; the functions take code points.
#pragma once

#include <string>
#include <string_view>

#include "text/utf8.h"

namespace scriv::checks::testing {

inline std::u32string u32(std::string_view s) { return text::from_utf8(s); }
inline std::string u8(std::u32string_view s) { return text::to_utf8(s); }

// n distinct Chinese characters starting at `first`: texts whose similarity
// is known exactly because no character repeats.
inline std::u32string distinct(std::size_t n, char32_t first = U'\u4E00' + 0x800) {
  std::u32string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(first + static_cast<char32_t>(i));
  return s;
}

}  // namespace scriv::checks::testing
