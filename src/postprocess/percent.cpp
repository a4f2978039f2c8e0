// Chinese percentages to Arabic ones: the numeral read exactly, however
// long, and written with its own decimal digits.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "postprocess/internal.h"
#include "postprocess/punctuation.h"
#include "text/cn_numerals.h"
#include "text/regex.h"

namespace scriv::postprocess {

namespace {

using detail::CN_NUMERALS;
using text::regex;
using text::regex_match;

// ---- Chinese percent forms ----


// A non-negative integer as little-endian decimal digits (0 to 9 each); no
// digits at all is zero. Reading a numeral only adds and multiplies by powers
// of ten, so digit vectors keep every value exact, however long the numeral,
// at a cost linear in its length.
using decimal = std::vector<unsigned char>;

void trim(decimal& v) {
  while (!v.empty() && v.back() == 0) v.pop_back();
}

// acc += v * 10^shift.
void add_shifted(decimal& acc, const decimal& v, std::size_t shift) {
  if (v.empty()) return;
  if (acc.size() < v.size() + shift) acc.resize(v.size() + shift, 0);
  unsigned carry = 0;
  std::size_t i = shift;
  for (unsigned char d : v) {
    const unsigned sum = acc[i] + d + carry;
    acc[i++] = static_cast<unsigned char>(sum % 10);
    carry = sum / 10;
  }
  for (; carry != 0; ++i) {
    if (i == acc.size()) acc.push_back(0);
    const unsigned sum = acc[i] + carry;
    acc[i] = static_cast<unsigned char>(sum % 10);
    carry = sum / 10;
  }
}

// The power of ten of a unit numeral (十 1 ... 亿 8).
std::size_t unit_exponent(long long unit) {
  std::size_t e = 0;
  for (; unit > 1; unit /= 10) ++e;
  return e;
}

// The value of a Chinese integer numeral. A run of digits without a unit
// reads as a decimal digit string (二五 is 25); a small unit takes the digits
// before it (or 1), a large unit the whole section before it.
decimal _cn2int(std::u32string_view s) {
  decimal total, section;
  std::vector<unsigned char> pending;  // digits in reading order
  auto pending_value = [&pending] {
    decimal v(pending.rbegin(), pending.rend());
    trim(v);
    return v;
  };
  for (char32_t c : s) {
    const std::optional<long long> v = text::cn_numeral_value(c);
    if (!v) continue;
    if (*v < 10) {
      pending.push_back(static_cast<unsigned char>(*v));
    } else if (*v < 10000) {
      decimal p = pending_value();
      if (p.empty()) p.push_back(1);
      add_shifted(section, p, unit_exponent(*v));
      pending.clear();
    } else {
      add_shifted(section, pending_value(), 0);
      add_shifted(total, section, unit_exponent(*v));
      section.clear();
      pending.clear();
    }
  }
  add_shifted(total, section, 0);
  add_shifted(total, pending_value(), 0);
  trim(total);
  return total;
}

std::u32string digits_text(const decimal& v) {
  if (v.empty()) return U"0";
  std::u32string out;
  out.reserve(v.size());
  for (auto it = v.rbegin(); it != v.rend(); ++it) out.push_back(static_cast<char32_t>(U'0' + *it));
  return out;
}

// The value of the integer part of a percent numeral. A numeral the
// kernel reads whole is read as the kernel reads it, so the spoken short
// forms keep their value: 一百五 is 150, 两万五 25000, 一千二 1200 (一百零五
// stays 105; 两 is a digit here, 百分之两). Digits side by side (二五) and
// values past the 64-bit range are read digit by digit, exactly.
decimal integer_part_value(std::u32string_view s) {
  std::u32string read(s);
  std::ranges::replace(read, U'两', U'二');
  for (std::size_t i = 1; i < read.size(); ++i)
    if (text::CN_DIGITS(read[i - 1]) > 0 && text::CN_DIGITS(read[i]) >= 0) return _cn2int(s);
  const std::int64_t v = text::cn_to_int(read);
  if (v == std::numeric_limits<std::int64_t>::max()) return _cn2int(s);
  decimal out;
  for (std::int64_t rest = v; rest > 0; rest /= 10)
    out.push_back(static_cast<unsigned char>(rest % 10));
  return out;
}

// The numeral's value written with its own decimal digits (no base-2 noise):
// the integer part plus the fraction's value scaled by 10^-n, n the number of
// fraction characters; a fraction that comes to zero leaves no ".0".
std::u32string _cn2num(std::u32string_view s) {
  const std::size_t dot = s.find(U'点');
  if (dot == std::u32string_view::npos) return digits_text(integer_part_value(s));
  const std::u32string_view frac_text = s.substr(dot + 1);
  const std::size_t n = frac_text.size();
  decimal scaled = _cn2int(frac_text);
  add_shifted(scaled, integer_part_value(s.substr(0, dot)), n);
  std::u32string d = digits_text(scaled);
  if (d.size() <= n) d.insert(0, n + 1 - d.size(), U'0');
  std::u32string int_part = d.substr(0, d.size() - n);
  std::u32string frac = d.substr(d.size() - n);
  while (!frac.empty() && frac.back() == U'0') frac.pop_back();
  if (frac.empty()) return int_part;
  return int_part + U"." + frac;
}

// 百分之二三十, 十五六%, 三五十: two neighbouring digits of one step (or 三五)
// beside a place unit give a range of about that much, no one value (230%
// would be a new number).
bool vague_numeral(std::u32string_view s) {
  const std::u32string_view whole = s.substr(0, s.find(U'点'));
  for (std::size_t i = 1; i < whole.size(); ++i) {
    const int a = text::CN_DIGITS(whole[i - 1]), b = text::CN_DIGITS(whole[i]);
    if (a <= 0 || b <= 0 || !(b == a + 1 || (a == 3 && b == 5))) continue;
    if (i >= 2 && text::CN_DIGITS(whole[i - 2]) >= 0) continue;
    if (i + 1 < whole.size() && text::CN_DIGITS(whole[i + 1]) >= 0) continue;
    const bool unit_before = i >= 2 && text::cn_place_value(whole[i - 2]) > 0;
    const bool unit_after = i + 1 < whole.size() && text::cn_place_value(whole[i + 1]) > 0;
    if (unit_before || unit_after) return true;
  }
  return false;
}

std::u32string percent_forms_of(std::u32string_view text);

std::u32string _rep(const regex_match& m) {
  if (vague_numeral(m.group(1))) return m.group(0);
  return _cn2num(m.group(1)) + U"%";
}

}  // namespace

std::u32string cn_percent_to_arabic(std::u32string_view text, const facts::fact_guard& guard) {
  if (text.empty()) return std::u32string(text);
  return facts::run_step(guard, std::u32string(text), cn_percent_to_arabic_step());
}

const facts::text_step& cn_percent_to_arabic_step() {
  static const facts::text_step row{"cn_percent_to_arabic", detail::of_text(percent_forms_of), true};
  return row;
}

namespace {

std::u32string percent_forms_of(std::u32string_view text) {
  if (text.empty()) return std::u32string(text);
  static const regex spoken(
      U"百分之([" + std::u32string(CN_NUMERALS) + U"]+(?:点[零一二三四五六七八九十]+)?)");
  // Only a numeral read whole: one that follows a digit ("1万%", "2.5万%")
  // is the tail of a mixed number, whose value reading the tail alone would
  // change, so it stays as written.
  static const regex sign(U"(?<![\\d.．" + std::u32string(CN_NUMERALS) + U"点])([" +
                          std::u32string(CN_NUMERALS) +
                          U"]+(?:点[零一二三四五六七八九十]+)?)[%％]");
  std::u32string s(text);
  if (text::contains(s, U"百分之")) s = spoken.sub(_rep, s);
  if (detail::holds_any(s, U"%％")) s = sign.sub(_rep, s);
  return s;
}

}  // namespace

}  // namespace scriv::postprocess
