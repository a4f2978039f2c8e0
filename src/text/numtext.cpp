// Float text in the shortest round-trip form, and printf-style fixed formats.
#include "text/numtext.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "text/chars.h"
#include "text/regex.h"

namespace scriv::text {

// Splits the shortest scientific form into sign, digits and exponent, then places the point
// itself. 1200 arrives as 1.2e+03, so digits is "12" and exp is 3, which gives "1200.0".
std::string float_text(double x) {
  if (std::isnan(x)) return "nan";
  // NaN and infinity must return before the parsing below, which relies on an 'e' being present.
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  // Shortest round-trip digits, as d.ddde±X; then laid out by the exponent.
  char buf[64];
  // The longest shortest-form double takes 24 characters, such as -1.7976931348623157e+308, so the
  // buffer cannot run out and res.ec is not checked.
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string out;
  std::size_t i = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  const std::size_t epos = sci.find('e');
  std::string digits;
  for (std::size_t k = i; k < epos; ++k)
    if (sci[k] != '.') digits.push_back(sci[k]);
  const int exp = std::atoi(sci.c_str() + epos + 1);
  if (exp < -4 || exp >= 16) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    // The exponent counts the first digit's place after the point, so one zero fewer goes in:
    // 1.5e-03 gives "0." then "00" then "15".
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  const std::size_t int_digits = static_cast<std::size_t>(exp) + 1;
  // Zero also lands here, with digits "0" and exp 0, and becomes "0.0" after any sign already
  // written.
  if (digits.size() <= int_digits) {
    out += digits;
    out.append(int_digits - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, int_digits);
    out.push_back('.');
    out.append(digits, int_digits, std::string::npos);
  }
  return out;
}

std::string format_fixed(double x, int decimals) {
  // printf writes "-nan" for a negative NaN; every NaN is written "nan".
  if (std::isnan(x)) return "nan";
  if (decimals < 0) decimals = 0;
  // The first call only measures; the second needs one extra byte for the terminator, which the
  // resize then cuts off.
  const int n = std::snprintf(nullptr, 0, "%.*f", decimals, x);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), "%.*f", decimals, x);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<double> read_number(std::u32string_view token) {
  std::string ascii;
  ascii.reserve(token.size());
  bool seen_point = false, integer_nonzero = false;
  std::size_t digits_after_point = 0, digits_before_point = 0;
  for (char32_t c : token) {
    if (c == U'.' && !seen_point) {
      seen_point = true;
      ascii.push_back('.');
      continue;
    }
    const auto v = digit_value(c);
    if (!v) return std::nullopt;
    ascii.push_back(static_cast<char>('0' + *v));
    if (seen_point) {
      ++digits_after_point;
    } else {
      ++digits_before_point;
      // Leading zeros do not count, so "000.5" still has a zero integer part.
      integer_nonzero = integer_nonzero || *v != 0;
    }
  }
  // from_chars would accept "5." and ".5", so both are refused here.
  if (digits_before_point == 0 || (seen_point && digits_after_point == 0)) return std::nullopt;
  double value = 0;
  const auto res = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
  // from_chars leaves value untouched in this case, so the token's own digits decide the result.
  if (res.ec == std::errc::result_out_of_range) {
    // Out of range is either an overflow (a non-zero integer part) or a
    // fraction too small for a double, which reads as zero.
    if (integer_nonzero) return std::nullopt;
    return 0.0;
  }
  if (res.ec != std::errc() || res.ptr != ascii.data() + ascii.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

// Drops every comma without checking the grouping: "1,20" becomes "120", so the caller must have
// cut the token with the grouped pattern.
std::u32string ungrouped(std::u32string_view token) {
  std::u32string out;
  out.reserve(token.size());
  for (char32_t c : token)
    if (c != U',') out.push_back(c);
  return out;
}

std::optional<double> read_grouped_number(std::u32string_view token) {
  return read_number(ungrouped(token));
}

const regex& number_token_re() {
  static const regex re(NUMBER_TOKEN);
  return re;
}

const regex& scaled_number_re() {
  // NUMBER_TOKEN has no capturing group of its own, which keeps the unit at group 2; a capture
  // added there would shift it.
  static const regex re(U"(" + std::u32string(NUMBER_TOKEN) + U")\\s*(万|亿|千|百)?");
  return re;
}

const regex& grouped_number_re() {
  static const regex re(GROUPED_NUMBER_TOKEN);
  return re;
}

}  // namespace scriv::text
