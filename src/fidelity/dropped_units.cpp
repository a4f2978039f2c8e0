#include "fidelity/dropped_units.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "fidelity/lock_internal.h"
#include "text/chars.h"
#include "text/cn_numerals.h"
#include "text/numtext.h"
#include "text/regex.h"
#include "text/vocab.h"

namespace scriv::fidelity {

namespace {

// Characters after which a number stands bare: words that never measure.
constexpr std::u32string_view FUNCTION_CHARS = U"的了呢吗吧啊呀哦和与及或是在就都也还而并但且即";

// Symbols that carry a unit or belong to the number.
constexpr std::u32string_view NUMBER_SYMBOLS = U"%％‰℃°′″$¥€£~～-—–.．/:：×";

// The unit or measure word a number carries at `pos`: the longest unit
// written there (个百分点 before 个, 平方米 before 米), else a measure word.
// Not 两: a numeral run here takes its closing 两 (三百两), so a source's 300两
// would put a second 两 after the rewrite's 三百两.
std::u32string unit_at(std::u32string_view s, std::size_t pos) {
  const text::unit_word* u = text::unit_word_at(s, pos);
  if (u && u->written != U"两") return std::u32string(u->written);
  if (pos < s.size() && text::MEASURE_WORDS.find(s[pos]) != std::u32string_view::npos)
    return std::u32string(1, s[pos]);
  return {};
}

bool is_ascii_alnum(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
}

// Whether what follows a number at `pos` leaves it without a unit.
bool bare_after(std::u32string_view s, std::size_t pos) {
  if (pos >= s.size()) return true;
  char32_t c = s[pos];
  if (text::is_space(c)) {
    std::size_t i = pos;
    while (i < s.size() && text::is_space(s[i])) ++i;
    if (i == s.size()) return true;
    c = s[i];
    return !text::is_cjk(c) && !is_ascii_alnum(c) && !text::is_decimal_digit(c) &&
           NUMBER_SYMBOLS.find(c) == std::u32string_view::npos;
  }
  if (text::is_cjk(c)) return FUNCTION_CHARS.find(c) != std::u32string_view::npos;
  if (is_ascii_alnum(c) || text::is_decimal_digit(c) || text::is_unicode_digit(c)) return false;
  return NUMBER_SYMBOLS.find(c) == std::u32string_view::npos && c != U'点';
}

enum class kind { unit, bare, other };

struct number_at {
  std::string value;    // the value as text, the key numbers are paired by
  std::size_t end = 0;  // where the number (with 万/亿 and an approximate tail) ends
  kind what = kind::other;
  std::u32string unit;  // with kind::unit
};

std::string value_key(long double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4Lf", v);
  return buf;
}

// Classifies the number ending at `end` (before its approximate tail).
number_at classify(std::u32string_view s, long double value, std::size_t end, bool percent_word) {
  number_at n;
  n.value = value_key(value);
  if (end < s.size() && (s[end] == U'多' || s[end] == U'余' || s[end] == U'来')) ++end;
  n.end = end;
  if (percent_word) {
    n.what = kind::unit;
    n.unit = U"%";
    return n;
  }
  n.unit = unit_at(s, end);
  n.what = !n.unit.empty() ? kind::unit : bare_after(s, end) ? kind::bare : kind::other;
  return n;
}

// The numbers of a text: digit numbers with the 万/亿/千/百 after them, and
// numeral runs of two or more characters (a lone 一 or 三 is mostly a word
// or a measure use, and 十分 no count).
std::vector<number_at> numbers_of(std::u32string_view s) {
  std::vector<number_at> out;
  for (const auto& m : text::grouped_number_re().finditer(s)) {
    // Part of a longer token (GPT-4, v2, x-3, 2024-05); a sign before a
    // number (-5, 气温-5) is part of the number.
    const std::size_t at = m.start();
    if (at > 0 && (s[at - 1] == U'.' || is_ascii_alnum(s[at - 1]) ||
                   (s[at - 1] == U'-' && at > 1 &&
                    (is_ascii_alnum(s[at - 2]) || text::is_decimal_digit(s[at - 2])))))
      continue;
    const auto read = text::read_grouped_number(m.group());
    if (!read) continue;
    long double v = *read;
    std::size_t end = m.end();
    for (; end < s.size() && text::MAGNITUDE_CHARS.find(s[end]) != std::u32string_view::npos; ++end)
      v *= static_cast<long double>(text::cn_place_value(s[end]));
    out.push_back(classify(s, v, end, false));
  }
  for (const auto& m : text::cn_numeral_run_re().finditer(s)) {
    const std::u32string run = m.group();
    if (run.size() < 2 ||
        std::ranges::find(text::NUMERAL_WORDS, run) != text::NUMERAL_WORDS.end())
      continue;
    if (m.start() > 0 && text::is_decimal_digit(s[m.start() - 1])) continue;  // 3万: read above
    std::u32string read = run;
    if (read.front() == U'两') read.front() = U'二';
    const std::int64_t v = text::cn_run_value(read);
    if (v <= 0) continue;
    const bool percent = m.start() >= 3 && s.substr(m.start() - 3, 3) == U"百分之";
    out.push_back(classify(s, static_cast<long double>(v), m.end(), percent));
  }
  return out;
}

}  // namespace

std::u32string restore_dropped_units(std::u32string_view orig, std::u32string_view rewrite) {
  std::u32string out(rewrite);
  if (orig.empty() || rewrite.empty()) return out;
  const std::vector<number_at> source = numbers_of(orig);
  if (source.empty()) return out;
  std::vector<number_at> found = numbers_of(rewrite);

  // Per value: the one unit the source writes it with (empty when it writes
  // it bare, otherwise or with two units), and how often.
  struct source_fact {
    std::u32string unit;
    int count = 0;
    bool clear = true;
  };
  std::map<std::string, source_fact> facts;
  for (const auto& n : source) {
    auto& f = facts[n.value];
    if (n.what != kind::unit || (f.count > 0 && f.unit != n.unit)) f.clear = false;
    f.unit = n.unit;
    ++f.count;
  }
  // Per value: the rewrite's numbers that may already carry the fact (any
  // unit or word after them) and its bare ones.
  std::map<std::string, int> carried;
  std::map<std::string, std::vector<std::size_t>> bare;
  for (const auto& n : found) {
    if (n.what == kind::bare)
      bare[n.value].push_back(n.end);
    else
      ++carried[n.value];
  }
  std::vector<std::pair<std::size_t, std::u32string>> inserts;
  for (const auto& [value, ends] : bare) {
    auto it = facts.find(value);
    if (it == facts.end() || !it->second.clear) continue;
    const int missing = it->second.count - carried[value];
    if (missing < static_cast<int>(ends.size())) continue;
    for (std::size_t e : ends) inserts.emplace_back(e, it->second.unit);
  }
  std::ranges::sort(inserts, [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [at, unit] : inserts) out.insert(at, unit);
  return out;
}

}  // namespace scriv::fidelity
