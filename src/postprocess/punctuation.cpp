#include "postprocess/punctuation.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "postprocess/internal.h"
#include "text/chars.h"
#include "text/cn_numerals.h"
#include "text/matcher.h"
#include "text/numtext.h"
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
bool is_ascii_letter(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'); }

// The run of printable ASCII (spaces included, no line break) around s[i]:
// [first, last).
std::pair<std::size_t, std::size_t> ascii_stretch(std::u32string_view s, std::size_t i) {
  auto printable = [](char32_t c) { return c >= U' ' && c < U'\x7F'; };
  std::size_t a = i, b = i + 1;
  while (a > 0 && printable(s[a - 1])) --a;
  while (b < s.size() && printable(s[b])) ++b;
  return {a, b};
}

// The runs of ASCII letters in s[a, b).
std::size_t latin_words(std::u32string_view s, std::size_t a, std::size_t b) {
  std::size_t n = 0;
  for (std::size_t k = a; k < b; ++k)
    if (is_ascii_letter(s[k]) && (k == a || !is_ascii_letter(s[k - 1]))) ++n;
  return n;
}

// True when the ASCII mark at s[i] belongs to Latin text and stays as it is:
// inside a Latin word or path (C:\Users, a,b), between two Latin words
// (Prof. Zhang, Hello, world), or ending a Latin sentence that stands on
// its own (“Please confirm by Friday.”). A mark after digits alone, or after
// one Latin word before Chinese (Hello, 我是…), is Chinese typesetting.
bool latin_mark(std::u32string_view s, std::size_t i) {
  const auto [a, b] = ascii_stretch(s, i);
  const char32_t before = i > 0 ? s[i - 1] : U'\0';
  if (!is_ascii_alnum(before) && before != U')') return false;
  if (latin_words(s, a, b) == 0) return false;
  constexpr std::u32string_view marks = U",.?!:;";
  // Inside a word or path (C:\Users, Node.js): no space after it. A comma
  // there is a list mark of the Chinese sentence (A,B两种).
  if (s[i] != U',' && i + 1 < b && s[i + 1] != U' ' && marks.find(s[i + 1]) == std::u32string_view::npos)
    return true;
  if (latin_words(s, a, b) < 2) return false;
  std::size_t j = i + 1;
  while (j < b && s[j] == U' ') ++j;
  if (j < b) return j > i + 1 && is_ascii_alnum(s[j]);
  // The stretch ends here: a Latin sentence of its own opens its line or
  // follows a quotation mark, a colon or a bracket, never a Chinese word.
  if (a == 0 || s[a - 1] == U'\n') return true;
  return std::u32string_view(U"“‘「『：（《【").find(s[a - 1]) != std::u32string_view::npos;
}

// A command-line option: hyphens after a space that follows a Latin word,
// directly before a Latin letter ("docker --version", "ls -la").
bool is_option_dash(std::u32string_view s, std::size_t start, std::size_t end) {
  if (end >= s.size() || !is_ascii_letter(s[end])) return false;
  std::size_t k = start;
  while (k > 0 && s[k - 1] == U' ') --k;
  return k < start && k > 0 && is_ascii_alnum(s[k - 1]);
}

// Remaining hyphens go, except a minus sign ("-5", "气温-3度"), a hyphen
// inside a Latin-digit word ("COVID-19", "Wi-Fi"), the dashes of a
// command-line option, and a list marker when the source marks its lists
// so: all of them carry the writer's text.
std::u32string drop_hyphens(std::u32string_view s, bool keep_list_markers) {
  static const regex hyphens(U"-+");
  return hyphens.sub(
      [keep_list_markers](const regex_match& m) -> std::u32string {
        const std::u32string_view subj = m.subject();
        const char32_t before = m.start() > 0 ? subj[m.start() - 1] : U'\0';
        const char32_t after = m.end() < subj.size() ? subj[m.end()] : U'\0';
        if (text::is_decimal_digit(after)) return std::u32string(m.group(0).substr(0, 1));
        if (is_ascii_alnum(before) && is_ascii_alnum(after)) return std::u32string(m.group(0).substr(0, 1));
        if (is_option_dash(subj, m.start(), m.end())) return std::u32string(m.group(0));
        if (keep_list_markers && m.end() == m.start() + 1 && detail::is_list_marker_at(subj, m.start()))
          return std::u32string(m.group(0));
        return U"";
      },
      s);
}

// True when the number that ends just before `end` carries a minus sign.
bool signed_number_before(std::u32string_view s, std::size_t end) {
  std::size_t i = end;
  while (i > 0 && (text::is_decimal_digit(s[i - 1]) || s[i - 1] == U'.')) --i;
  return i > 0 && (s[i - 1] == U'-' || s[i - 1] == U'\u2212');
}

// The "到" that takes the place of a range dash, with the second bound's
// sign kept: -5~-3 is -5到-3, −5~−3 (U+2212) is −5到−3, -10--5 is -10到-5.
// A hyphen after another dash is a sign, and so is the second of two
// hyphens when the first bound is signed; 10--20 stays 10到20.
std::u32string range_word(std::u32string_view subject, const regex_match& m) {
  const std::u32string_view matched = subject.substr(m.start(), m.end() - m.start());
  std::size_t i = 0;
  while (i < matched.size() && text::is_space(matched[i])) ++i;
  std::size_t run_end = i;
  while (run_end < matched.size() && std::u32string_view(U"-~—–").find(matched[run_end]) !=
                                         std::u32string_view::npos)
    ++run_end;
  const std::u32string_view run = matched.substr(i, run_end - i);
  const char32_t last = matched.back();
  if (last == U'\u2212' || (last == U'-' && run_end < matched.size()))
    return std::u32string(U"到") + last;
  if (run.size() >= 2 && run.back() == U'-') {
    const bool other_dash = run.find_first_not_of(U'-') != std::u32string_view::npos;
    if (other_dash || signed_number_before(subject, m.start())) return U"到-";
  }
  return U"到";
}

bool is_dash(char32_t c) { return std::u32string_view(U"-~—–−").find(c) != std::u32string_view::npos; }

// The number that ends just before `end` (digits, inner points): its start.
std::size_t number_start(std::u32string_view s, std::size_t end) {
  std::size_t i = end;
  while (i > 0 && (text::is_decimal_digit(s[i - 1]) ||
                   (s[i - 1] == U'.' && i >= 2 && text::is_decimal_digit(s[i - 2]))))
    --i;
  return i;
}
// The number that starts at `start`: its end.
std::size_t number_end(std::u32string_view s, std::size_t start) {
  std::size_t i = start;
  while (i < s.size() && (text::is_decimal_digit(s[i]) ||
                          (s[i] == U'.' && i + 1 < s.size() && text::is_decimal_digit(s[i + 1]))))
    ++i;
  return i;
}

// "05", "010": a number written with a leading zero is a code or a part of a
// date, never a bound of a range.
bool zero_led(std::u32string_view number) {
  return number.size() >= 2 && text::digit_value(number[0]) == 0 &&
         text::is_decimal_digit(number[1]);
}

// True when the dash between the numbers ending at `left_end` and starting
// at `right_start` joins the parts of one code rather than two bounds: a
// phone number (010-62753333, 400-820-8820), a date (2024-03-05), a
// standard number (GB/T 7714-2015). A range's bounds are each a whole number
// of their own: no leading zero, no further dash-joined number on either
// side, no Latin designation right before the first one.
bool joins_a_code(std::u32string_view s, std::size_t left_end, std::size_t right_start) {
  const std::size_t ls = number_start(s, left_end);
  const std::size_t re = number_end(s, right_start);
  if (zero_led(s.substr(ls, left_end - ls)) || zero_led(s.substr(right_start, re - right_start)))
    return true;
  if (ls > 0) {
    const char32_t before = s[ls - 1];
    if (is_ascii_letter(before) || before == U'/' || before == U'_') return true;
    if (is_dash(before) && ls >= 2 && text::is_decimal_digit(s[ls - 2])) return true;
    if (before == U' ' && ls >= 2 && is_ascii_letter(s[ls - 2])) return true;
  }
  if (re < s.size() && is_dash(s[re]) && re + 1 < s.size() && text::is_decimal_digit(s[re + 1]))
    return true;
  // Two whole numbers of four or more digits each are the halves of a
  // phone or account number (2345-6789), unless both read as years of a
  // span (2023-2024).
  const std::u32string_view left = s.substr(ls, left_end - ls), right = s.substr(right_start, re - right_start);
  auto whole_digits = [](std::u32string_view n) {
    return std::ranges::all_of(n, [](char32_t c) { return text::is_decimal_digit(c); });
  };
  if (left.size() >= 4 && right.size() >= 4 && whole_digits(left) && whole_digits(right)) {
    auto year = [](std::u32string_view n) {
      return n.size() == 4 && (text::digit_value(n[0]) == 1 || text::digit_value(n[0]) == 2);
    };
    if (!(year(left) && year(right))) return true;
  }
  return false;
}

// True when the colon at s[i] is a clock's (9:00, 18:30): one or two digits
// before it, two after it and no further digit or point.
bool clock_colon(std::u32string_view s, std::size_t i) {
  std::size_t a = i;
  while (a > 0 && text::is_decimal_digit(s[a - 1]) && i - a < 3) --a;
  if (a == i || i - a > 2 || (a > 0 && (text::is_decimal_digit(s[a - 1]) || s[a - 1] == U'.'))) return false;
  const std::size_t b = i + 3;
  if (b > s.size() || !text::is_decimal_digit(s[i + 1]) || !text::is_decimal_digit(s[i + 2])) return false;
  return b == s.size() || (!text::is_decimal_digit(s[b]) && s[b] != U'.');
}

// True when the range mark at s[i] joins two clock times (9:00~11:00).
bool clock_range(std::u32string_view s, std::size_t i) {
  return i >= 3 && (s[i - 3] == U':' || s[i - 3] == U'：') && text::is_decimal_digit(s[i - 1]);
}

// Which kinds of value the source writes with `mark` between two digits:
// {clock times, other values}. For a range mark, the kind of its first end.
std::pair<bool, bool> writes_between_digits(std::u32string_view source, char32_t mark) {
  std::pair<bool, bool> kinds{false, false};
  for (std::size_t i = source.find(mark); i != std::u32string_view::npos; i = source.find(mark, i + 1)) {
    std::size_t a = i, b = i + 1;
    while (a > 0 && source[a - 1] == U' ') --a;
    while (b < source.size() && source[b] == U' ') ++b;
    if (!(a > 0 && text::is_decimal_digit(source[a - 1]) && b < source.size() && text::is_decimal_digit(source[b])))
      continue;
    const bool clock = mark == U':' ? clock_colon(source, i) : clock_range(source, a);
    (clock ? kinds.first : kinds.second) = true;
  }
  return kinds;
}

// True when the source writes the two numbers around s[at, end) with the
// same characters between them (2345-6789, 20:00, 6:4): the writer's form,
// which no step rewrites.
bool source_writes_between(std::u32string_view s, std::size_t at, std::size_t end,
                           std::u32string_view source) {
  if (source.empty()) return false;
  const std::size_t ls = number_start(s, at);
  const std::size_t re = number_end(s, end);
  if (ls == at || re == end) return false;
  const std::u32string_view whole = s.substr(ls, re - ls);
  for (std::size_t k = source.find(whole); k != std::u32string_view::npos;
       k = source.find(whole, k + 1)) {
    // The same numbers, not a longer one that holds them.
    const bool open = k == 0 || !text::is_decimal_digit(source[k - 1]);
    const std::size_t e = k + whole.size();
    if (open && (e == source.size() || !text::is_decimal_digit(source[e]))) return true;
  }
  return false;
}

// True when the dash between the numbers around s[left_end, right_start)
// numbers a part of a document rather than a range: after a naming word
// (表3-1, 图2-3, 附件1-2, 公式4-2), or after 第 when the second number is
// no higher than the first (第3-2条; 第3-5页 is a range of pages).
bool numbers_a_part(std::u32string_view s, std::size_t left_end, std::size_t right_start) {
  const std::size_t ls = number_start(s, left_end);
  const std::u32string_view before = s.substr(0, ls);
  for (std::u32string_view w : {U"表", U"图", U"附件", U"附录", U"附表", U"公式", U"式", U"例", U"题", U"条款", U"编号"})
    if (text::ends_with(before, w)) return true;
  if (!text::ends_with(before, U"第")) return false;
  const std::size_t re = number_end(s, right_start);
  const auto left = text::read_number(s.substr(ls, left_end - ls)), right = text::read_number(s.substr(right_start, re - right_start));
  return left && right && *right <= *left;
}

// A dash between two numbers becomes "到", except where it joins the parts
// of a code, or where the source writes the dash between the same numbers.
std::u32string mark_ranges(std::u32string_view s, const regex& number_range,
                           std::u32string_view source, bool clock_tildes) {
  return number_range.sub(
      [source, clock_tildes](const regex_match& m) -> std::u32string {
        // A range reads 到 (10~20, 1.6~5.3, 10-20), except where the source
        // writes the same mark between the same numbers (the writer's form)
        // and where a lone hyphen joins the parts of a code (2345-6789). A
        // tilde after a percent sign or a unit (10%~20%) has no digit before
        // it, is no match here, and stays for the closing chain to keep.
        const std::u32string_view run = m.subject().substr(m.start(), m.end() - m.start());
        const bool lone_hyphen = m.end() == m.start() + 1 && m.subject()[m.start()] == U'-';
        const bool tilde = run.find(U'~') != std::u32string_view::npos;
        if ((!tilde && joins_a_code(m.subject(), m.start(), m.end())) || numbers_a_part(m.subject(), m.start(), m.end()) ||
            (tilde && clock_tildes && clock_range(m.subject(), m.start())) ||
            ((lone_hyphen || tilde) && source_writes_between(m.subject(), m.start(), m.end(), source)))
          return std::u32string(m.group(0));
        return range_word(m.subject(), m);
      },
      s);
}


// The source's own marks around `words`, when the source quotes exactly
// these words: {open, close}, or nothing.
std::optional<std::pair<char32_t, char32_t>> quoted_in(std::u32string_view source,
                                                       std::u32string_view words) {
  for (std::size_t at = source.find(words); at != std::u32string_view::npos;
       at = source.find(words, at + 1)) {
    const std::size_t end = at + words.size();
    if (at == 0 || end >= source.size()) continue;
    const char32_t close = facts::closing_quote(source[at - 1]);
    if (close != U'\0' && source[end] == close) return std::pair{source[at - 1], close};
  }
  return std::nullopt;
}

constexpr std::size_t LONGEST_QUOTE = 400;

// Where the quotation opened at `open` closes, when it closes within
// LONGEST_QUOTE; npos else. Each closing mark's next place is remembered
// while the text is read from left to right, so a text of open marks that
// never close is read once, not once per mark.
class quotation_ends {
 public:
  explicit quotation_ends(std::u32string_view s) : s_(s) {}
  std::size_t operator()(std::size_t open, char32_t close) {
    std::size_t& next = next_.try_emplace(close, 0).first->second;
    if (next != std::u32string_view::npos && next <= open) next = s_.find(close, open + 1);
    return next != std::u32string_view::npos && next - open <= LONGEST_QUOTE ? next : std::u32string_view::npos;
  }

 private:
  std::u32string_view s_;
  std::unordered_map<char32_t, std::size_t> next_;  // the first place after the last open mark asked
};

// The quotations of the source, with their marks.
std::vector<detail::quotation> quotations_of(std::u32string_view source) {
  std::vector<detail::quotation> out;
  quotation_ends close_of(source);
  for (std::size_t i = 0; i < source.size(); ++i) {
    const char32_t close = facts::closing_quote(source[i]);
    if (close == U'\0') continue;
    const std::size_t end = close_of(i, close);
    if (end == std::u32string_view::npos || end == i + 1) continue;
    out.push_back({source[i], close, source.substr(i + 1, end - i - 1)});
    i = end;
  }
  return out;
}

// The marks of the source's quotation closest to `words` when the rewrite
// reworded it (a ratio of at least 0.5): the same quotation, said anew.
std::optional<std::pair<char32_t, char32_t>> reworded_in(const std::vector<detail::quotation>& quotes,
                                                         std::u32string_view words) {
  double best = 0.5;
  std::optional<std::pair<char32_t, char32_t>> out;
  for (const detail::quotation& q : quotes) {
    const double r = text::similarity(q.words, words);
    if (r >= best) {
      best = r;
      out = std::pair{q.open, q.close};
    }
  }
  return out;
}

// Quotation marks go, except where the source quotes the same words, or
// words the rewrite reworded or moved (a close text): the writer marked that
// quotation, and it keeps the source's marks. Marks the engine added, or put
// around other words, still go.
std::u32string drop_quotes(std::u32string_view s, std::u32string_view source,
                           const std::vector<detail::quotation>& source_quotes) {
  std::u32string out;
  out.reserve(s.size());
  quotation_ends close_of(s);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char32_t c = s[i];
    if (!is_quote_mark(c)) {
      out.push_back(c);
      continue;
    }
    const char32_t close = source.empty() ? U'\0' : facts::closing_quote(c);
    if (close != U'\0') {
      const std::size_t end = close_of(i, close);
      if (end != std::u32string_view::npos && end > i + 1) {
        const std::u32string_view words = s.substr(i + 1, end - i - 1);
        if (words.find(U'\n') == std::u32string_view::npos) {
          auto marks = quoted_in(source, words);
          if (!marks) marks = reworded_in(source_quotes, words);
          if (marks) {
            out.push_back(marks->first);
            for (char32_t w : words)
              if (!is_quote_mark(w)) out.push_back(w);
            out.push_back(marks->second);
            i = end;
            continue;
          }
        }
      }
    }
  }
  return out;
}

// True when the comma at `i` separates a digit group: a digit before it and
// exactly three digits after it ("1,000", "1,000,000"). As "，" it would read
// as two numbers.
bool is_group_comma(std::u32string_view s, std::size_t i) {
  if (i == 0 || i + 3 >= s.size() || !text::is_decimal_digit(s[i - 1])) return false;
  for (std::size_t k = i + 1; k <= i + 3; ++k)
    if (!text::is_decimal_digit(s[k])) return false;
  return i + 4 == s.size() || !text::is_decimal_digit(s[i + 4]);
}

// True when the point at `i` is no full stop: a decimal point or the point
// of a version (3.14, 1.2.3), a point inside a run of Latin letters and
// digits (www.example.cn, name@example.com, readme.txt, Node.js), the point
// that opens a Latin name (.NET), or the point of a list marker at the start
// of a line ("1. ", "2.报名").
bool keeps_point(std::u32string_view s, std::size_t i) {
  const char32_t before = i > 0 ? s[i - 1] : U'\0';
  const char32_t after = i + 1 < s.size() ? s[i + 1] : U'\0';
  if (text::is_decimal_digit(before) && text::is_decimal_digit(after)) return true;
  if (is_ascii_alnum(before) && is_ascii_alnum(after)) return true;
  // 21.百分之六: a decimal whose fraction the engine wrote out; as "。" the
  // number would be cut in two (21。6%), kept it reads again as 21.6%.
  if (text::is_decimal_digit(before) && s.substr(i + 1).starts_with(U"百分之")) return true;
  if (is_ascii_letter(after) && before != U'.' && !is_ascii_alnum(before) && i + 2 < s.size() &&
      is_ascii_letter(s[i + 2]))
    return true;
  if (!text::is_decimal_digit(before) || text::is_decimal_digit(after)) return false;
  std::size_t k = i;
  while (k > 0 && text::is_decimal_digit(s[k - 1])) --k;
  while (k > 0 && s[k - 1] != U'\n' && text::is_space(s[k - 1])) --k;
  return k == 0 || s[k - 1] == U'\n';
}

// True when the digits before s[i] end a dotted address (127.0.0.1:8008):
// the colon there joins a port, no clock time.
bool address_before(std::u32string_view s, std::size_t i) {
  std::size_t points = 0;
  for (std::size_t k = i; k > 0 && (text::is_decimal_digit(s[k - 1]) || s[k - 1] == U'.'); --k)
    points += s[k - 1] == U'.' ? 1 : 0;
  return points >= 2;
}

// ASCII punctuation to full-width. A point between two digits is a decimal
// point (or part of a dotted version string) and stays, and so does the
// comma of a digit group; any other comma between two digits becomes "，"
// like every other comma.
//
// Marks of Latin text stay ASCII (latin_mark), a colon or comma the source
// writes between the same digits stays (20:00, 6:4), and "<" or ">"
// before a number or "=" is a comparison (p<0.05, x>=3), no markup.
std::u32string map_punctuation(std::u32string_view s, std::u32string_view source, bool clock_colons,
                               bool ratio_colons) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char32_t c = s[i];
    if (c > U'~') {
      out.push_back(c);
      continue;
    }
    if (std::u32string_view(U",.?!:;").find(c) != std::u32string_view::npos && latin_mark(s, i)) {
      out.push_back(c);
      continue;
    }
    // A colon or a comma between digits (15:00, 6:4, 3,5) takes the Chinese
    // form like any other, except where the source writes the same mark
    // between the same numbers: the fact reader reads 10:30 and 10：30 alike.
    const bool between_digits = i > 0 && i + 1 < s.size() && text::is_decimal_digit(s[i - 1]) &&
                                text::is_decimal_digit(s[i + 1]);
    if (between_digits && (c == U':' || c == U',') &&
        ((c == U':' && (clock_colon(s, i) ? clock_colons : ratio_colons)) || address_before(s, i) ||
         source_writes_between(s, i, i + 1, source))) {
      out.push_back(c);
      continue;
    }
    if ((c == U'<' || c == U'>') && i + 1 < s.size() &&
        (text::is_decimal_digit(s[i + 1]) || s[i + 1] == U'=')) {
      out.push_back(c);
      continue;
    }
    if (c == U'.' && keeps_point(s, i)) {
      out.push_back(c);
      continue;
    }
    if (c == U',' && is_group_comma(s, i)) {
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

using detail::CN_NUMERALS;

// True when a Chinese numeral ends just before `end` and is not the numeral
// of a spoken percentage ("百分之五十%" already says "per cent" once).
bool cn_numeral_ends_at(std::u32string_view s, std::size_t end) {
  std::size_t i = end;
  while (i > 0 && (CN_NUMERALS.find(s[i - 1]) != std::u32string_view::npos || s[i - 1] == U'点')) {
    --i;
  }
  if (i == end || CN_NUMERALS.find(s[end - 1]) == std::u32string_view::npos) return false;
  return !s.substr(0, i).ends_with(U"百分之");
}

// True when the tilde at s[i] joins two numbers (10 ~ 20, ５~６, 5~-3):
// the writer's range mark.
bool tilde_between_numbers(std::u32string_view s, std::size_t i) {
  std::size_t a = i, b = i + 1;
  while (a > 0 && s[a - 1] == U' ') --a;
  while (b < s.size() && s[b] == U' ') ++b;
  if (b < s.size() && (s[b] == U'-' || s[b] == U'−')) ++b;
  return a > 0 && text::is_decimal_digit(s[a - 1]) && b < s.size() && text::is_decimal_digit(s[b]);
}

// A percent sign after a number (also "50 %", full-width "５０%" or a Chinese
// numeral, "六十%", which the closing chain later writes as "60%") keeps the
// percentage; the other lone symbols go.
//
// With `keep_headings` the "#" marks of a heading line stay (the source
// marks its headings so), and so does a list marker with `keep_lists`.
std::u32string drop_lone_symbols(std::u32string_view s, bool keep_headings, bool keep_lists) {
  static const regex lone(UR"((?<![A-Za-z0-9])[\\/@#$%^&_+=|~](?![A-Za-z0-9]))");
  constexpr std::u32string_view symbols = U"\\/@#$%^&_+=|~";
  return lone.sub(
      [symbols, keep_headings, keep_lists](const regex_match& m) -> std::u32string {
        const std::u32string_view subj = m.subject();
        if (keep_lists && detail::is_list_marker_at(subj, m.start())) return std::u32string(m.group(0));
        if (subj[m.start()] == U'~' && tilde_between_numbers(subj, m.start())) return U"~";
        if (keep_headings && subj[m.start()] == U'#') {
          std::size_t k = m.start();
          while (k > 0 && subj[k - 1] == U'#') --k;
          const std::size_t line_end = subj.find(U'\n', k);
          const std::size_t line_start = k == 0 ? 0 : subj.rfind(U'\n', k - 1) + 1;
          if (detail::is_marked_heading_line(subj.substr(
                  line_start, (line_end == std::u32string_view::npos ? subj.size() : line_end) - line_start)))
            return std::u32string(m.group(0));
        }
        // A mark of a run of marks that touches a Latin word belongs to it
        // (C++, C##).
        std::size_t a = m.start(), b = m.end();
        while (a > 0 && symbols.find(subj[a - 1]) != std::u32string_view::npos) --a;
        while (b < subj.size() && symbols.find(subj[b]) != std::u32string_view::npos) ++b;
        if ((a > 0 && is_ascii_alnum(subj[a - 1])) || (b < subj.size() && is_ascii_alnum(subj[b])))
          return std::u32string(m.group(0));
        if (subj[m.start()] == U'%') {
          std::size_t i = m.start();
          while (i > 0 && subj[i - 1] != U'\n' && text::is_space(subj[i - 1])) --i;
          if (i > 0 && (text::is_decimal_digit(subj[i - 1]) || cn_numeral_ends_at(subj, i))) {
            return U"%";
          }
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

}  // namespace

std::u32string detail::punctuation_evidence::normalise(std::u32string_view text) const {
  if (text.empty()) return std::u32string(text);
  static const regex heading_marks(UR"(^#{1,4}\s+)", regex::multiline);
  static const regex number_range(UR"((?<=\d)\s*[-~—–]+\s*[-−]?(?=\d))");
  static const regex stars(UR"(\*+)");
  static const regex leftover_comma(UR"((?<=\d)DECIMAL_COMMA(?=\d))");
  static const regex leftover_point(UR"((?<=\d)DECIMAL(?=\d))");
  static const regex space_before_mark(UR"(\s+([，。？！：；）】]))");
  static const regex space_after_open(UR"(([（【])\s+)");

  using detail::holds_any;
  // Each pass runs only when its trigger characters occur at all.
  const bool keep_headings = this->keep_headings, keep_lists = this->keep_lists;
  const bool clock_colons = this->clock_colons, ratio_colons = this->ratio_colons, clock_tildes = this->clock_tildes;
  std::u32string s(text);
  if (holds_any(s, U"#")) s = detail::drop_heading_marks(s, heading_marks, keep_headings);
  if (holds_any(s, U"-~—–")) s = mark_ranges(s, number_range, source, clock_tildes);
  if (holds_any(s, U"-")) s = drop_hyphens(s, keep_lists);
  if (holds_any(s, U"*")) {
    s = stars.sub(
        [keep_lists](const regex_match& m) -> std::u32string {
          return keep_lists && m.end() == m.start() + 1 && detail::is_list_marker_at(m.subject(), m.start())
                     ? std::u32string(m.group(0))
                     : std::u32string();
        },
        s);
  }
  if (std::ranges::any_of(s, is_quote_mark)) s = drop_quotes(s, source, quotes);
  if (holds_any(s, U",.?!:;()[]{}<>")) s = map_punctuation(s, source, clock_colons, ratio_colons);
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
  if (holds_any(s, U"\\/@#$%^&_+=|~")) s = drop_lone_symbols(s, keep_headings, keep_lists);
  if (space_next_to(s, U"，。？！：；）】", true)) s = space_before_mark.sub(UR"(\1)", s);
  if (space_next_to(s, U"（【", false)) s = space_after_open.sub(UR"(\1)", s);
  return s;
}

detail::punctuation_evidence::punctuation_evidence(std::u32string_view src)
    : source(src),
      // The writer's markdown: heading marks and list markers the source has stay.
      keep_headings(!src.empty() && source_has_heading_marks(src)),
      keep_lists(!src.empty() && source_has_list_markers(src)),
      quotes(quotations_of(src)) {
  std::tie(clock_colons, ratio_colons) = writes_between_digits(src, U':');
  clock_tildes = writes_between_digits(src, U'~').first;
}

std::u32string clean_english_punctuation(std::u32string_view text, std::u32string_view source) {
  if (text.empty()) return std::u32string(text);
  return detail::punctuation_evidence(source).normalise(text);
}

facts::text_step detail::punctuation_step(std::shared_ptr<const punctuation_evidence> evidence) {
  return {clean_english_punctuation_step().name,
          [evidence](std::u32string_view t, const facts::fact_guard&) { return evidence->normalise(t); }, true};
}

const facts::text_step& clean_english_punctuation_step() {
  static const facts::text_step row{.name = "clean_english_punctuation",
                                    .run = [](std::u32string_view t, const facts::fact_guard& guard) {
                                      if (t.empty()) return std::u32string(t);
                                      const auto evidence =
                                          std::make_shared<const detail::punctuation_evidence>(guard.source());
                                      return facts::run_step(guard, std::u32string(t),
                                                             detail::punctuation_step(evidence));
                                    },
                                    .judges_itself = true};
  return row;
}

}  // namespace scriv::postprocess
