// Newline normalisation, sentence cutting and number tokens.
#include "text/blocks.h"

#include "text/chars.h"

namespace scriv::text {

std::u32string normalize_newlines(std::u32string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == U'\r') {
      out.push_back(U'\n');
      if (i + 1 < s.size() && s[i + 1] == U'\n') ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}


std::vector<std::u32string> cut_after(std::u32string_view s, std::u32string_view marks,
                                      bool keep_empty) {
  std::vector<std::u32string> out;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (marks.find(s[i]) != std::u32string_view::npos) {
      out.emplace_back(s.substr(begin, i + 1 - begin));
      begin = i + 1;
    }
  }
  // The piece after the last mark: empty when the text ends with a mark (or
  // is empty), which is the only place an empty piece can occur.
  if (begin < s.size() || keep_empty) out.emplace_back(s.substr(begin));
  return out;
}

std::vector<std::u32string> number_tokens(std::u32string_view s) {
  std::vector<std::u32string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (!is_decimal_digit(s[i])) {
      ++i;
      continue;
    }
    const std::size_t b = i;
    while (i < s.size() && is_decimal_digit(s[i])) ++i;
    if (i + 1 < s.size() && s[i] == U'.' && is_decimal_digit(s[i + 1])) {
      i += 1;
      while (i < s.size() && is_decimal_digit(s[i])) ++i;
    }
    out.emplace_back(s.substr(b, i - b));
  }
  return out;
}

}  // namespace scriv::text
