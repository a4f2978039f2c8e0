#include "fidelity/output_numerals.h"

#include <cstdint>
#include <span>
#include <vector>

#include "facts/facts.h"
#include "text/chars.h"
#include "text/cn_numerals.h"
#include "text/regex.h"
#include "text/sentences.h"
#include "text/vocab.h"

namespace scriv::fidelity {

namespace {

// The number is atomic: a digit run followed by a Latin letter (15G, 2000mAh,
// 1.5GB) is not matched at all rather than matched shorter.
const text::regex& MIX_CN_NUM_RE() {
  static const text::regex re(
      U"(?<![A-Za-z0-9\\-~.．])((?>\\d+(?:[.．]\\d+)?))\\s*"
      U"(亿|万|千|百|十|元|块|家|人|户|个|名|次|趟|倍|岁|月|天|日|小时|%|％|点|公里|米|千克|斤|后)?"
      U"(?![A-Za-z])");
  return re;
}

// Digits that belong to a written form of their own: a grouped number, a
// clock time or a ratio (3:1, 1∶200), a date or a version. None of their
// digits is converted.
const text::regex& written_form_re() {
  static const text::regex re(
      U"\\d{1,3}(?:[,，]\\d{3})+(?:\\.\\d+)?"
      U"|\\d+(?:[:：∶]\\d+)+"
      U"|\\d{2,4}[-/.]\\d{1,2}[-/.]\\d{1,4}"
      U"|\\d{1,2}/\\d{1,2}"
      U"|\\d+(?:\\.\\d+){2,}");
  return re;
}

constexpr std::u32string_view CN_SKIP_UNITS[] = {U"年", U"月", U"日", U"时", U"分", U"秒", U"后"};
constexpr std::u32string_view CN_PERCENT_UNITS[] = {U"%", U"％"};
static_assert(text::of_vocabulary(CN_SKIP_UNITS, text::UNIT_PART | text::FOLLOWER_PART) &&
              text::of_vocabulary(CN_PERCENT_UNITS, text::UNIT_PART));

bool one_of(std::u32string_view u, std::span<const std::u32string_view> set) {
  for (auto s : set)
    if (u == s) return true;
  return false;
}

bool latin_before(std::u32string_view s, std::size_t pos) {
  while (pos > 0 && text::is_space(s[pos - 1])) --pos;
  // The signs a Latin name carries at its end (C++ 20, C# 12).
  while (pos > 1 && (s[pos - 1] == U'+' || s[pos - 1] == U'#')) --pos;
  if (pos == 0) return false;
  char32_t c = s[pos - 1];
  return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
}

bool line_start(std::u32string_view s, std::size_t pos) {
  while (pos > 0 && (s[pos - 1] == U' ' || s[pos - 1] == U'\t' || s[pos - 1] == U'　')) --pos;
  return pos == 0 || s[pos - 1] == U'\n';
}

// A list marker: "1." or "2、" opening a line, or a number in parentheses
// ((1), （2）). Its digits number the list, they count nothing.
bool list_marker(std::u32string_view s, std::size_t start, std::size_t end) {
  if (end >= s.size()) return false;
  const char32_t after = s[end];
  if (start > 0 && (s[start - 1] == U'(' || s[start - 1] == U'（'))
    return after == U')' || after == U'）';
  return line_start(s, start) &&
         (after == U'.' || after == U'．' || after == U'、' || after == U')' || after == U'）');
}

// An identifier written in digits (a postcode, a phone or account number, a
// stock code, a plate, a model or protocol version): digits that name
// something count nothing, and read out they would become an amount
// (邮编310012 is no 三十一万). Such a number has a leading zero (007, 0527) or
// a mark that ties it to Latin text or other digits (京A·12345, HTTP/2,
// v2_beta, #3).
constexpr std::u32string_view IDENTIFIER_MARKS = U"/\\_#@·&=|";
bool identifier(std::u32string_view s, std::size_t start, std::size_t end) {
  // A leading zero before 时, 分 or 秒 is a clock's (2小时08分), no identifier's.
  const bool clock_part = end < s.size() && std::u32string_view(U"时分秒").find(s[end]) != std::u32string_view::npos;
  if (end - start > 1 && text::digit_value(s[start]).value_or(1) == 0 && !clock_part) return true;
  if (start > 0 && IDENTIFIER_MARKS.find(s[start - 1]) != std::u32string_view::npos) return true;
  return end < s.size() && IDENTIFIER_MARKS.find(s[end]) != std::u32string_view::npos;
}

bool is_numeral_char(char32_t c) {
  return text::is_decimal_digit(c) || std::u32string_view(U"零一二三四五六七八九十百千万亿两").find(c) != std::u32string_view::npos;
}

// A label word right before the number (A座1608, 房间号是1207, 端口：8080).
bool after_label(std::u32string_view s, std::size_t start) {
  std::size_t p = start;
  while (p > 0 && (text::is_space(s[p - 1]) || s[p - 1] == U'：' || s[p - 1] == U':')) --p;
  if (p > 0 && (s[p - 1] == U'是' || s[p - 1] == U'为')) --p;
  const std::u32string_view before = s.substr(0, p);
  for (auto label : text::NAMING_LABELS) {
    if (!text::ends_with(before, label)) continue;
    // 3号线, 5座城市: a one-character label after a number is its measure.
    const std::size_t at = before.size() - label.size();
    if (label.size() == 1 && (at == 0 || is_numeral_char(before[at - 1]))) continue;
    return true;
  }
  return false;
}

// What follows a number says whether it counts: a unit, a measure word, a
// magnitude, an approximate tail, a time word, a range mark, a joint with
// another number or the end of a clause. Before any other word it names
// (1608会议室, 8080端口, 618大促).
bool counts_before(std::u32string_view s, std::size_t end) {
  std::size_t p = end;
  while (p < s.size() && text::is_space(s[p])) ++p;
  if (p == s.size()) return true;
  const char32_t c = s[p];
  // A Latin word after white space is a word of its own (5 G), no part of the number.
  if (p > end && ((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'))) return true;
  for (auto marks : {text::COUNT_CLAUSE_ENDS, text::RANGE_MARKS, text::MAGNITUDE_CHARS, text::APPROX_TAILS,
                     text::MEASURE_WORDS, text::UNIT_SIGNS})
    if (marks.find(c) != std::u32string_view::npos) return true;
  if (is_numeral_char(c) || text::unit_word_at(s, p)) return true;
  for (auto w : text::COUNT_FOLLOWERS)
    if (text::starts_with(s.substr(p), w)) return true;
  return false;
}

// The number is a name the vocabulary holds with the words beside it
// (361度, 58同城, 12306).
bool named_number(std::u32string_view s, std::size_t start, std::size_t end) {
  const std::u32string_view num = s.substr(start, end - start);
  for (const auto& n : text::NAMED_NUMBERS)
    if (num == n.digits && text::starts_with(s.substr(end), n.after)) return true;
  return false;
}

// Whether a number names rather than counts. An ordinal (第3) counts; a
// unit or measure word after it makes it a count, but a label before it
// names even so when what follows is a place's (中山路108号, A座12层).
bool names(std::u32string_view s, std::size_t start, std::size_t end, bool has_unit) {
  if (named_number(s, start, end)) return true;
  if (start > 0 && s[start - 1] == U'第') return false;
  if (after_label(s, start)) {
    if (has_unit) return false;
    const auto* u = text::unit_word_at(s, end);
    return !u || u->written == U"号" || u->written == U"楼" || u->written == U"层";
  }
  return !has_unit && !counts_before(s, end);
}

// Two of something is 两 before a measure word or a unit (两个小时, 两天,
// 两万, 两场): 二 there is wrong Chinese. An ordinal (第2名, 2号楼, 2年级) or a
// place in a larger number keeps 二. The units are those the number pattern
// reads after a number that count things; a number before any measure word
// of the vocabulary, or before 周 or 分钟, counts.
constexpr std::u32string_view LIANG_UNITS[] = {U"亿", U"万", U"千", U"百", U"元", U"块", U"家",
                                               U"人", U"户", U"个", U"名", U"次", U"趟", U"倍",
                                               U"岁", U"天", U"小时", U"点", U"公里", U"米",
                                               U"千克", U"斤"};
static_assert(text::of_vocabulary(LIANG_UNITS,
                                  text::UNIT_PART | text::MEASURE_PART | text::MAGNITUDE_PART));
bool takes_liang(std::u32string_view s, std::size_t start, std::u32string_view unit,
                 std::size_t end) {
  if (start > 0 && (s[start - 1] == U'第' || s[start - 1] == U'初')) return false;
  if (!unit.empty()) return one_of(unit, LIANG_UNITS);
  if (end < s.size() && (text::MEASURE_WORDS.find(s[end]) != std::u32string_view::npos || s[end] == U'周'))
    return true;
  // The units of the vocabulary that count an amount (两年, 两公斤, 两美元,
  // 两页); a grade, a century or a quarter is an ordinal (二年级, 二世纪).
  const text::unit_word* u = text::unit_word_at(s, end, text::DURATION | text::MEASURE_KINDS | text::CURRENCY |
                                                          text::AGE | text::COUNT);
  if (!u || u->written == U"两" || u->written == U"世纪" || u->written == U"季度" ||
      text::starts_with(s.substr(end), U"年级"))
    return false;
  return !(u->kinds & text::COUNT) || std::u32string_view(U"人倍成页章节分").find(u->written[0]) != std::u32string_view::npos;
}

// A unit a compound time or measure is made of (3小时15分钟, 7点40分, 2年3个月).
const text::unit_word* compound_unit_at(std::u32string_view s, std::size_t pos) {
  static constexpr text::unit_word CLOCK[] = {{U"点", U"", text::DURATION}, {U"时", U"", text::DURATION}};
  if (const auto* u = text::unit_word_at(s, pos)) return u;
  for (const auto& u : CLOCK)
    if (text::starts_with(s.substr(pos), u.written)) return &u;
  return nullptr;
}

// The number is a part of a compound written in digits: its unit is
// followed by another number in digits (3小时 of 3小时15分钟), or it follows
// the unit of a number in digits (15 of it). One value is written in one
// form: its parts all stay in digits as the others do.
bool compound_part(std::u32string_view s, std::size_t start, std::size_t end) {
  if (const auto* u = compound_unit_at(s, end)) {
    const std::size_t after = end + u->written.size();
    if (u->kinds & ~text::PERCENT && after < s.size() && text::is_decimal_digit(s[after])) return true;
  }
  for (std::size_t len = 1; len <= 3 && len < start; ++len) {
    const std::size_t at = start - len;
    const auto* u = compound_unit_at(s, at);
    if (u && u->written.size() == len && !(u->kinds & text::PERCENT) && text::is_decimal_digit(s[at - 1])) return true;
  }
  return false;
}

// The marks that join the two ends of a range (1至6月, 3到5天, 3～5年).
bool range_joint(std::u32string_view between) {
  std::size_t marks = 0;
  for (char32_t c : between) {
    if (text::is_space(c)) continue;
    if (text::RANGE_MARKS.find(c) == std::u32string_view::npos) return false;
    ++marks;
  }
  return marks == 1;
}

std::u32string mix_outside(std::u32string_view input, const std::vector<facts::span>& kept) {
  if (input.empty()) return std::u32string(input);
  static const text::regex point_re(U"(?<=\\d)．(?=\\d)");
  std::u32string s = point_re.sub(U".", input);
  for (const auto& k : kept)  // a "．" the source writes stays as it does
    for (std::size_t i = k.start; i < k.end && i < s.size(); ++i) s[i] = input[i];

  std::vector<std::pair<std::size_t, std::size_t>> kept_spans;
  // What the source writes verbatim stays as it stands.
  for (const auto& k : kept) kept_spans.emplace_back(k.start, k.end);
  for (const auto& m : written_form_re().finditer(s)) kept_spans.emplace_back(m.start(), m.end());
  auto in_written_form = [&](std::size_t a, std::size_t b) {
    for (auto [x, y] : kept_spans)
      if (a < y && x < b) return true;
    return false;
  };

  struct number {
    std::size_t start, end;  // the whole match
    bool keep;
    std::u32string written;  // its Chinese numerals and unit, when converted
  };
  std::vector<number> numbers;
  for (const auto& m : MIX_CN_NUM_RE().finditer(s)) {
    const std::u32string num = m.group(1);
    const std::u32string unit = m.matched(2) ? m.group(2) : U"";
    const std::size_t num_end = m.end(1);
    bool keep = latin_before(s, m.start()) || num.find_first_of(U".．") != std::u32string::npos;
    if (!keep && unit.empty() && num.size() == 4 && (num[0] == U'1' || num[0] == U'2')) {
      int year = 0;
      for (char32_t c : num) year = year * 10 + text::digit_value(c).value_or(0);
      keep = year >= 1900 && year <= 2100;
    }
    keep = keep || one_of(unit, CN_SKIP_UNITS) || one_of(unit, CN_PERCENT_UNITS);
    keep = keep || in_written_form(m.start(1), num_end) || list_marker(s, m.start(1), num_end);
    keep = keep || identifier(s, m.start(1), num_end) || names(s, m.start(1), num_end, !unit.empty());
    // A range written with a dash or an ASCII tilde keeps both ends in
    // digits, as the mark before its second number already does: the
    // clean-up reads "25~28" as a range (25到28) but drops a "~" between
    // numerals, which would leave 二十五二十八.
    keep = keep || (num_end + 1 < s.size() && (s[num_end] == U'-' || s[num_end] == U'~') &&
                    text::is_decimal_digit(s[num_end + 1]));
    // A compound measure (2小时08分, 3小时15分钟) is written in one form: 两小时08分
    // or 3小时十五分钟 no longer reads as one time.
    keep = keep || compound_part(s, m.start(1), num_end);
    std::u32string digits;
    if (!keep) {
      for (char32_t c : num) {
        int v = text::digit_value(c).value_or(0);
        if (digits.empty() && v == 0) continue;
        digits.push_back(U'0' + v);
      }
      keep = digits.size() > 12;  // beyond the full reading: an identity or account number
      // 35000万 read out would stack two 万 (三万五千万): such an amount stays in digits.
      keep = keep || ((unit == U"万" || unit == U"亿") && digits.size() > 4);
    }
    number n{m.start(), m.end(), keep, {}};
    if (!keep) {
      std::int64_t value = 0;
      for (char32_t c : digits) value = value * 10 + (c - U'0');
      n.written = (value == 2 && takes_liang(s, m.start(1), unit, m.end()) ? std::u32string(U"两")
                                                                          : text::num_to_cn_full(value)) +
                  unit;
    }
    numbers.push_back(std::move(n));
  }
  // Both ends of a range are written alike: one end that stays in digits
  // (6月 of 1至6月) keeps the other in digits too.
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
      number &a = numbers[i], &b = numbers[i + 1];
      if (a.keep == b.keep || !range_joint(std::u32string_view(s).substr(a.end, b.start - a.end)))
        continue;
      a.keep = b.keep = true;
      changed = true;
    }
  }

  std::u32string out;
  out.reserve(s.size());
  std::size_t last = 0;
  for (const auto& n : numbers) {
    if (n.keep) {
      out.append(s, last, n.end - last);
    } else {
      out.append(s, last, n.start - last);
      out += n.written;
    }
    last = n.end;
  }
  out.append(s, last);
  return out;
}

}  // namespace

const facts::text_step& mix_cn_numbers_step() {
  // The conversion reads the spans itself: it needs the numbers around them.
  static const facts::text_step row{"mix_cn_numbers", [](std::u32string_view text, const facts::fact_guard& guard) {
                                      if (guard.source().empty()) return mix_outside(text, {});
                                      return mix_outside(text, guard.protected_spans(text));
                                    }};
  return row;
}

std::u32string mix_cn_numbers(std::u32string_view text, const facts::fact_guard& guard) {
  return facts::run_step(guard, std::u32string(text), mix_cn_numbers_step());
}

}  // namespace scriv::fidelity
