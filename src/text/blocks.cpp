// Newline normalisation, sentence cutting and number tokens.
#include "text/blocks.h"

#include <algorithm>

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

namespace {

// Calls `take` with each piece of cut_after(s, marks, true), as a view.
template <typename F>
void each_piece(std::u32string_view s, std::u32string_view marks, F take) {
  std::size_t begin = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (marks.find(s[i]) != std::u32string_view::npos) {
      take(s.substr(begin, i + 1 - begin));
      begin = i + 1;
    }
  }
  take(s.substr(begin));
}

}  // namespace

std::vector<std::u32string> cut_after(std::u32string_view s, std::u32string_view marks,
                                      bool keep_empty) {
  std::vector<std::u32string> out;
  each_piece(s, marks, [&](std::u32string_view piece) { out.emplace_back(piece); });
  // The piece after the last mark: empty when the text ends with a mark (or
  // is empty), which is the only place an empty piece can occur.
  if (!keep_empty && out.back().empty()) out.pop_back();
  return out;
}

std::vector<std::u32string> nonblank_pieces(std::u32string_view s, std::u32string_view marks) {
  std::vector<std::u32string> out;
  each_piece(s, marks, [&](std::u32string_view piece) {
    if (!is_blank(piece)) out.emplace_back(piece);
  });
  return out;
}

std::vector<std::u32string> stripped_pieces(std::u32string_view s, std::u32string_view marks) {
  std::vector<std::u32string> out;
  each_piece(s, marks, [&](std::u32string_view piece) {
    if (!is_blank(piece)) out.push_back(strip(piece));
  });
  return out;
}

std::vector<piece_span> cut_spans(std::u32string_view s, std::u32string_view marks,
                                  piece_span range, group_comma comma) {
  const std::size_t end = std::min(range.end, s.size());
  std::vector<piece_span> out;
  std::size_t start = range.start;
  for (std::size_t i = range.start; i < end; ++i) {
    if (marks.find(s[i]) == std::u32string_view::npos) continue;
    if (comma == group_comma::inside_number && s[i] == U',' && i > 0 && i + 1 < s.size() &&
        is_decimal_digit(s[i - 1]) && is_decimal_digit(s[i + 1]))
      continue;
    out.push_back({start, i + 1});
    start = i + 1;
  }
  if (start < end || out.empty()) out.push_back({start, end});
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
