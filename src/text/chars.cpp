// Character classes and small string helpers over code-point text.
#include "text/chars.h"

#include <algorithm>

#include "text/unicode_tables.h"

namespace scriv::text {
namespace {

const unicode::code_range* find_range(const unicode::code_range* table, std::size_t size,
                                      char32_t c) {
  const auto* end = table + size;
  // First range whose last member is >= c.
  const auto* it = std::lower_bound(table, end, c, [](const unicode::code_range& r, char32_t v) {
    return r.last < v;
  });
  if (it != end && it->first <= c) return it;
  return nullptr;
}

bool in_chars(char32_t c, std::u32string_view chars) {
  return chars.find(c) != std::u32string_view::npos;
}

template <typename Pred>
std::u32string strip_if(std::u32string_view s, bool left, bool right, Pred pred) {
  std::size_t b = 0, e = s.size();
  if (left)
    while (b < e && pred(s[b])) ++b;
  if (right)
    while (e > b && pred(s[e - 1])) --e;
  return std::u32string(s.substr(b, e - b));
}

}  // namespace

bool is_space(char32_t c) {
  if (c <= 0x20) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

const std::u32string& space_class_body() {
  // Written as escapes so the body means the same in verbose patterns.
  static const std::u32string body =
      U"\\x{9}-\\x{d}\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}"
      U"\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}";
  return body;
}

std::u32string strip(std::u32string_view s) { return strip_if(s, true, true, is_space); }
std::u32string lstrip(std::u32string_view s) { return strip_if(s, true, false, is_space); }
std::u32string rstrip(std::u32string_view s) { return strip_if(s, false, true, is_space); }

std::u32string strip_chars(std::u32string_view s, std::u32string_view chars) {
  return strip_if(s, true, true, [chars](char32_t c) { return in_chars(c, chars); });
}
std::u32string rstrip_chars(std::u32string_view s, std::u32string_view chars) {
  return strip_if(s, false, true, [chars](char32_t c) { return in_chars(c, chars); });
}
std::u32string lstrip_chars(std::u32string_view s, std::u32string_view chars) {
  return strip_if(s, true, false, [chars](char32_t c) { return in_chars(c, chars); });
}

bool is_decimal_digit(char32_t c) {
  if (c < 0x80) return c >= U'0' && c <= U'9';
  return find_range(unicode::decimal_ranges, unicode::decimal_ranges_size, c) != nullptr;
}

std::optional<int> digit_value(char32_t c) {
  if (c < 0x80) {
    if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
    return std::nullopt;
  }
  const auto* r = find_range(unicode::decimal_ranges, unicode::decimal_ranges_size, c);
  if (!r) return std::nullopt;
  return static_cast<int>((c - r->first) % 10);
}

bool is_unicode_digit(char32_t c) {
  return is_decimal_digit(c) ||
         (c >= 0x80 && find_range(unicode::digit_only_ranges, unicode::digit_only_ranges_size, c));
}

bool is_ascii(std::u32string_view s) {
  return std::all_of(s.begin(), s.end(), [](char32_t c) { return c < 0x80; });
}

std::u32string first_code_points(std::u32string_view s, std::size_t n) {
  return std::u32string(s.substr(0, n));
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool is_blank(std::u32string_view s) { return std::all_of(s.begin(), s.end(), is_space); }

std::vector<std::u32string> split_ws(std::u32string_view s) {
  std::vector<std::u32string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    const std::size_t b = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > b) out.emplace_back(s.substr(b, i - b));
  }
  return out;
}

std::vector<std::u32string> split(std::u32string_view s, std::u32string_view sep) {
  std::vector<std::u32string> out;
  if (sep.empty()) return {std::u32string(s)};
  std::size_t pos = 0;
  for (std::size_t at; (at = s.find(sep, pos)) != std::u32string_view::npos; pos = at + sep.size())
    out.emplace_back(s.substr(pos, at - pos));
  out.emplace_back(s.substr(pos));
  return out;
}

std::u32string join(const std::vector<std::u32string>& parts, std::u32string_view sep) {
  std::u32string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::size_t count(std::u32string_view haystack, std::u32string_view needle) {
  if (needle.empty()) return haystack.size() + 1;
  std::size_t n = 0, pos = 0;
  while ((pos = haystack.find(needle, pos)) != std::u32string_view::npos) {
    ++n;
    pos += needle.size();
  }
  return n;
}

std::u32string replace_all(std::u32string_view s, std::u32string_view from, std::u32string_view to) {
  std::u32string out;
  if (from.empty()) {
    // str.replace("", x): x before every character and at the end.
    out.reserve(s.size() + (s.size() + 1) * to.size());
    for (char32_t c : s) {
      out += to;
      out.push_back(c);
    }
    out += to;
    return out;
  }
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = s.find(from, pos);
    if (hit == std::u32string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

bool starts_with(std::u32string_view s, std::u32string_view prefix) { return s.starts_with(prefix); }
bool ends_with(std::u32string_view s, std::u32string_view suffix) { return s.ends_with(suffix); }
bool contains(std::u32string_view s, std::u32string_view needle) {
  return s.find(needle) != std::u32string_view::npos;
}

}  // namespace scriv::text
