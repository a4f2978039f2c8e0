// Test helpers: run a text function on UTF-8 literals, so table rows read as
// the Chinese they hold and failures print readably.
#pragma once

#include <string>
#include <string_view>

#include "text/utf8.h"

namespace scriv::postprocess::testing {

inline std::u32string u32(std::string_view s) { return text::from_utf8(s); }
inline std::string u8(std::u32string_view s) { return text::to_utf8(s); }

template <typename Fn>
std::string run(Fn fn, std::string_view in) {
  return u8(fn(u32(in)));
}

template <typename Fn>
std::string run2(Fn fn, std::string_view a, std::string_view b) {
  return u8(fn(u32(a), u32(b)));
}

// A table row: input, expected output, and why the row is there.
// Owning strings, so rows may be built from pieces.
struct text_case {
  std::string in;
  std::string out;
};

struct pair_case {
  std::string text;
  std::string orig;
  std::string out;
};

}  // namespace scriv::postprocess::testing
