#include "postprocess/punctuation.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "postprocess/internal.h"
#include "text/chars.h"
#include "text/regex.h"

namespace scriv::postprocess {

namespace {

using text::regex;
using text::regex_match;

constexpr std::u32string_view decimal_placeholder = U"__PV_DECIMAL__";
constexpr std::u32string_view decimal_comma_placeholder = U"__PV_DECIMAL_COMMA__";

// Every kind of quotation mark: the Chinese text carries none of them.
bool is_quote_mark(char32_t c) {
  switch (c) {
    case U'\u0022':
    case U'\u0027':
    case U'\u0060':
    case U'\u201C':
    case U'\u201D':
    case U'\u2018':
    case U'\u2019':
    case U'\u201A':
    case U'\u201B':
    case U'\u201E':
    case U'\u201F':
    case U'\uFF02':
    case U'\uFF07':
    case U'\u02C8':
    case U'\u02CA':
    case U'\u02CB':
      return true;
    default:
      return (c >= U'\u2032' && c <= U'\u2037') || (c >= U'\u02B9' && c <= U'\u02BF') ||
             (c >= U'\u300C' && c <= U'\u300F');
  }
}

struct char_map_row {
  char32_t from;
  std::u32string_view to;
};

constexpr std::array<char_map_row, 14> punctuation_map = {{
    {U',', U"，"},
    {U'.', U"。"},
    {U'?', U"？"},
    {U'!', U"！"},
    {U':', U"："},
    {U';', U"；"},
    {U'(', U"（"},
    {U')', U"）"},
    {U'[', U"【"},
    {U']', U"】"},
    {U'{', U""},
    {U'}', U""},
    {U'<', U""},
    {U'>', U""},
}};

bool is_ascii_alnum(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
}

// Remaining hyphens go, except a minus sign ("-5", "气温-3度") and a hyphen
// inside a Latin-digit word ("COVID-19", "Wi-Fi"): both carry facts.
std::u32string drop_hyphens(std::u32string_view s) {
  static const regex hyphens(U"-+");
  return hyphens.sub(
      [](const regex_match& m) -> std::u32string {
        const std::u32string_view subj = m.subject();
        const char32_t before = m.start() > 0 ? subj[m.start() - 1] : U'\0';
        const char32_t after = m.end() < subj.size() ? subj[m.end()] : U'\0';
        if (text::is_decimal_digit(after)) return U"-";
        if (is_ascii_alnum(before) && is_ascii_alnum(after)) return U"-";
        return U"";
      },
      s);
}

std::u32string drop_quotes(std::u32string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    if (!is_quote_mark(c)) out.push_back(c);
  }
  return out;
}

// ASCII punctuation to full-width. A point between two digits is a decimal
// point (or part of a dotted version string) and stays; a comma between two
// digits becomes "，" like every other comma.
std::u32string map_punctuation(std::u32string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char32_t c = s[i];
    if (c > U'~') {
      out.push_back(c);
      continue;
    }
    if (c == U'.' && i > 0 && i + 1 < s.size() && text::is_decimal_digit(s[i - 1]) &&
        text::is_decimal_digit(s[i + 1])) {
      out.push_back(c);
      continue;
    }
    const char_map_row* hit = nullptr;
    for (const char_map_row& row : punctuation_map) {
      if (row.from == c) {
        hit = &row;
        break;
      }
    }
    if (hit != nullptr) {
      out.append(hit->to);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A percent sign after a number (also "50 %" or full-width "５０%") keeps the
// percentage; the other lone symbols go.
std::u32string drop_lone_symbols(std::u32string_view s) {
  static const regex lone(UR"((?<![A-Za-z0-9])[\\/@#$%^&_+=|~](?![A-Za-z0-9]))");
  return lone.sub(
      [](const regex_match& m) -> std::u32string {
        const std::u32string_view subj = m.subject();
        if (subj[m.start()] == U'%') {
          std::size_t i = m.start();
          while (i > 0 && subj[i - 1] != U'\n' && text::is_space(subj[i - 1])) --i;
          if (i > 0 && text::is_decimal_digit(subj[i - 1])) return U"%";
        }
        return U"";
      },
      s);
}

// True when white space stands directly before (or after) one of `marks`.
bool space_next_to(std::u32string_view s, std::u32string_view marks, bool before) {
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char32_t mark = before ? s[i] : s[i - 1];
    const char32_t other = before ? s[i - 1] : s[i];
    if (text::is_space(other) && marks.find(mark) != std::u32string_view::npos) return true;
  }
  return false;
}

// ---- Chinese percent forms ----

// Numeral values; 十 百 千 are small units, 万 亿 large ones.
std::optional<long long> cn_value(char32_t c) {
  switch (c) {
    case U'零':
      return 0;
    case U'一':
      return 1;
    case U'二':
      return 2;
    case U'三':
      return 3;
    case U'四':
      return 4;
    case U'五':
      return 5;
    case U'六':
      return 6;
    case U'七':
      return 7;
    case U'八':
      return 8;
    case U'九':
      return 9;
    case U'两':
      return 2;
    case U'十':
      return 10;
    case U'百':
      return 100;
    case U'千':
      return 1000;
    case U'万':
      return 10000;
    case U'亿':
      return 100000000;
    default:
      return std::nullopt;
  }
}

using big = __int128;
constexpr big BIG_LIMIT = static_cast<big>(1) << 120;  // far below overflow of the steps

// The value of a Chinese integer numeral; no value when it is too large to
// write exactly.
std::optional<big> _cn2int(std::u32string_view s) {
  big total = 0, section = 0, pending = 0;
  for (char32_t c : s) {
    const std::optional<long long> v = cn_value(c);
    if (!v) continue;
    if (*v < 10) {
      pending = pending * 10 + *v;
    } else if (*v < 10000) {
      section += (pending != 0 ? pending : 1) * *v;
      pending = 0;
    } else {
      total += (section + pending) * *v;
      section = 0;
      pending = 0;
    }
    if (total > BIG_LIMIT || section > BIG_LIMIT || pending > BIG_LIMIT) return std::nullopt;
  }
  return total + section + pending;
}

std::u32string digits_of(big v) {
  if (v == 0) return U"0";
  std::u32string out;
  while (v > 0) {
    out.insert(out.begin(), static_cast<char32_t>(U'0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

// The numeral's value written with its own decimal digits (no base-2 noise):
// the integer part plus the fraction's value scaled by 10^-n, n the number of
// fraction characters; a fraction that comes to zero leaves no ".0".
std::optional<std::u32string> _cn2num(std::u32string_view s) {
  const std::size_t dot = s.find(U'点');
  if (dot == std::u32string_view::npos) {
    const std::optional<big> v = _cn2int(s);
    if (!v) return std::nullopt;
    return digits_of(*v);
  }
  const std::optional<big> ip = _cn2int(s.substr(0, dot));
  const std::u32string_view frac_text = s.substr(dot + 1);
  const std::optional<big> fp = _cn2int(frac_text);
  const std::size_t n = frac_text.size();
  if (!ip || !fp || n > 30) return std::nullopt;
  big scale = 1;
  for (std::size_t i = 0; i < n; ++i) scale *= 10;
  if (*ip > BIG_LIMIT / scale) return std::nullopt;
  const big scaled = *ip * scale + *fp;
  std::u32string d = digits_of(scaled);
  if (d.size() <= n) d.insert(0, n + 1 - d.size(), U'0');
  std::u32string int_part = d.substr(0, d.size() - n);
  std::u32string frac = d.substr(d.size() - n);
  while (!frac.empty() && frac.back() == U'0') frac.pop_back();
  if (frac.empty()) return int_part;
  return int_part + U"." + frac;
}

std::u32string _rep(const regex_match& m) {
  const std::optional<std::u32string> v = _cn2num(m.group(1));
  if (!v) return m.group(0);
  return *v + U"%";
}

}  // namespace

std::u32string clean_english_punctuation(std::u32string_view text) {
  if (text.empty()) return std::u32string(text);
  static const regex heading_marks(UR"(^#{1,4}\s+)", regex::multiline);
  static const regex number_range(UR"((?<=\d)\s*[-~—–]+\s*(?=\d))");
  static const regex stars(UR"(\*+)");
  static const regex leftover_comma(UR"((?<=\d)DECIMAL_COMMA(?=\d))");
  static const regex leftover_point(UR"((?<=\d)DECIMAL(?=\d))");
  static const regex space_before_mark(UR"(\s+([，。？！：；）】]))");
  static const regex space_after_open(UR"(([（【])\s+)");

  using detail::holds_any;
  // Each pass runs only when its trigger characters occur at all.
  std::u32string s(text);
  if (holds_any(s, U"#")) s = heading_marks.sub(U"", s);
  if (holds_any(s, U"-~—–")) s = number_range.sub(U"到", s);
  if (holds_any(s, U"-")) s = drop_hyphens(s);
  if (holds_any(s, U"*")) s = stars.sub(U"", s);
  if (std::ranges::any_of(s, is_quote_mark)) s = drop_quotes(s);
  if (holds_any(s, U",.?!:;()[]{}<>")) s = map_punctuation(s);
  // The decimal point is protected inside the mapping itself; placeholder
  // words that arrive in the text are still read back as a point or comma.
  if (text::contains(s, U"__PV_DECIMAL")) {
    s = text::replace_all(s, decimal_placeholder, U".");
    s = text::replace_all(s, decimal_comma_placeholder, U"，");
  }
  if (text::contains(s, U"DECIMAL")) {
    s = leftover_comma.sub(U"，", s);
    s = leftover_point.sub(U".", s);
  }
  if (holds_any(s, U"\\/@#$%^&_+=|~")) s = drop_lone_symbols(s);
  if (space_next_to(s, U"，。？！：；）】", true)) s = space_before_mark.sub(UR"(\1)", s);
  if (space_next_to(s, U"（【", false)) s = space_after_open.sub(UR"(\1)", s);
  return s;
}

std::u32string cn_percent_to_arabic(std::u32string_view text) {
  if (text.empty()) return std::u32string(text);
  static const regex spoken(
      U"百分之([零一二三四五六七八九十百千万亿两]+(?:点[零一二三四五六七八九十]+)?)");
  static const regex sign(
      U"([零一二三四五六七八九十百千万亿两]+(?:点[零一二三四五六七八九十]+)?)[%％]");
  std::u32string s(text);
  if (text::contains(s, U"百分之")) s = spoken.sub(_rep, s);
  if (detail::holds_any(s, U"%％")) s = sign.sub(_rep, s);
  return s;
}

}  // namespace scriv::postprocess
