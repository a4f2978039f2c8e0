// How the fact reader writes what it read: a value's exact decimal text,
// the values of Chinese digits and places, and the unit written at a place.
#include <optional>
#include <string>

#include "facts/internal.h"
#include "text/cn_numerals.h"
#include "text/vocab.h"

namespace scriv::facts::value_text {

using std::u32string;
using std::u32string_view;
constexpr std::size_t npos = u32string::npos;

// The unit at `pos`, longest written form first.
std::optional<unit_hit> unit_at(u32string_view s, std::size_t pos) {
  const text::unit_word* best = text::unit_word_at(s, pos);
  if (!best) return std::nullopt;
  // The callers decide what is no unit there: 分 before 之 is a fraction,
  // and a clock's 点 or 分 is read before units are.
  return unit_hit{pos + best->written.size(), u32string(best->compared())};
}

// Exact decimal text of a value: integer digits, fraction digits, times ten
// to the `shift`. "0012", "50", 2 gives "1250".
u32string canon(u32string ip, u32string fp, int shift) {
  for (; shift > 0; --shift) {
    if (!fp.empty()) {
      ip.push_back(fp.front());
      fp.erase(0, 1);
    } else {
      ip.push_back(U'0');
    }
  }
  std::size_t nz = ip.find_first_not_of(U'0');
  ip = nz == npos ? u32string(U"0") : ip.substr(nz);
  while (!fp.empty() && fp.back() == U'0') fp.pop_back();
  return fp.empty() ? ip : ip + U"." + fp;
}

u32string int_text(long long v) {
  std::string s = std::to_string(v);
  return u32string(s.begin(), s.end());
}

int magnitude(char32_t c) {
  switch (c) {
    case U'十': return 1;
    case U'百': return 2;
    case U'千': return 3;
    case U'万': return 4;
    case U'亿': return 8;
    default: return 0;
  }
}

int cn_digit_value(char32_t c) {
  if (c == U'〇' || c == U'零') return 0;
  if (c == U'两') return 2;
  return text::CN_DIGITS(c);
}

// A run of Chinese digit characters read digit by digit (二〇二四 is 2024).
u32string positional(u32string_view run) {
  u32string out;
  for (char32_t c : run) out.push_back(static_cast<char32_t>(U'0' + cn_digit_value(c)));
  return out;
}

}  // namespace scriv::facts::value_text
