// Output validators.
#include "checks/validators.h"

#include <cmath>
#include <iterator>
#include <unordered_set>

#include "checks/terms.h"
#include "text/chars.h"
#include "text/cn_numerals.h"
#include "text/numtext.h"
#include "text/regex.h"
#include "text/sentences.h"

namespace scriv::checks {
namespace {

// The nearest source value to v (the first of two equally near ones).
long double nearest(const std::set<long double>& values, long double v) {
  // `values` must not be empty, or stepping back from its end is undefined;
  // `num_magnitude_mismatch` tests that before it calls.
  auto hi = values.lower_bound(v);
  if (hi == values.end()) return *std::prev(hi);
  if (hi == values.begin()) return *hi;
  auto lo = std::prev(hi);
  return (v - *lo) <= (*hi - v) ? *lo : *hi;
}

bool end_mark(char32_t c) { return text::FINISHED_TEXT_ENDS.find(c) != std::u32string_view::npos; }

}  // namespace

std::set<long double> extract_num_vals(std::u32string_view text) {
  std::set<long double> out;
  for (const auto& m : text::scaled_number_re().finditer(text)) {
    const auto value = text::read_number(m.group(1));
    if (!value) continue;
    // Truncation comes before scaling, so 3.5万 is stored as 30000, the same value as 3万.
    out.insert(std::trunc(static_cast<long double>(*value)) *
               static_cast<long double>(text::cn_place_factor(m.group(2))));
  }
  for (const auto& m : text::cn_numeral_run_re().finditer(text)) {
    // A single numeral character is skipped, since one like 一 is often part of an ordinary word.
    if (m.end() - m.start() < 2) continue;
    const std::int64_t v = text::cn_run_value(m.group(0));
    if (v != 0) out.insert(static_cast<long double>(v));
  }
  return out;
}

bool num_magnitude_mismatch(std::u32string_view orig, std::u32string_view generated,
                            double threshold) {
  const auto src = extract_num_vals(orig);
  const auto gen = extract_num_vals(generated);
  if (src.empty() || gen.empty()) return false;
  // Only the output's numbers are tested, so a dropped source number does not count here. Nearest
  // goes by difference, not ratio: with 10 and 1000 in the source, 400 is measured against 10 and
  // gives 40.
  for (long double v : gen) {
    const long double near = nearest(src, v);
    // Skipped because it would be the divisor.
    if (near == 0) continue;
    const long double ratio = v / near;
    if (ratio > threshold || ratio < 1.0L / threshold) return true;
  }
  return false;
}

bool check_topic_drift(std::u32string_view orig, std::u32string_view generated, double min_match) {
  std::size_t held = 0, kept = 0;
  for (std::u32string_view k : CORE_KEYWORDS) {
    if (!text::contains(orig, k)) continue;
    ++held;
    if (text::contains(generated, k)) ++kept;
  }
  if (held == 0) return false;
  // Each keyword counts once however often it occurs. At the default 0.5, keeping 2 of 4 passes
  // and keeping 1 is drift.
  return static_cast<double>(kept) / static_cast<double>(held) < min_match;
}

bool is_truncated(std::u32string_view text) {
  const std::u32string s = text::strip(text);
  // The empty test must stay first, as `back()` on an empty string is undefined.
  return s.empty() || !end_mark(s.back());
}

bool has_repeated_chars(std::u32string_view text) {
  static const text::regex re(U"([一-龥])\\1{2,}");
  return re.contains(text);
}

bool has_fragments(std::u32string_view text) {
  static const text::regex spaced(U"[一-龥]\\s+\\S");
  // `spaced` needs text after the gap; this one also finds a lone character whose trailing space
  // ends the text.
  static const text::regex lone(U"\\s[一-龥]\\s");
  return spaced.contains(text) || lone.contains(text);
}

bool has_halluc_sentence(std::u32string_view orig, std::u32string_view generated) {
  static const text::regex asked(U"(是指|意思是|代表|比例|是不是|源于|意味着)" +
                                 text::mark_class(text::SENTENCE_ENDS, true) + U"*[？?]");
  // The source side excuses only five of the seven words: a source question
  // on 源于 or 意味着 does not license the same kind of question.
  static const text::regex excused(U"(是指|意思是|代表|比例|是不是)" +
                                   text::mark_class(text::SENTENCE_ENDS, true) + U"*[？?]");
  if (!asked.contains(generated)) return false;
  // An excused question in the source clears the output even on another word: a source question
  // with 代表 lets one with 意味着 pass.
  return !excused.contains(orig);
}

bool has_inner_repeat(std::u32string_view text) {
  constexpr std::size_t width = 10;
  if (text.size() < width + 1) return false;
  std::unordered_set<std::u32string_view> seen;
  seen.reserve(text.size());
  // The views point into `text`, so no window is copied. Windows overlap: eleven equal characters
  // already give the same window at 0 and 1.
  for (std::size_t i = 0; i + width <= text.size(); ++i)
    if (!seen.insert(text.substr(i, width)).second) return true;
  return false;
}

bool is_high_risk_text(std::u32string_view text) {
  static const text::regex runs(U"\\d{2,}");
  // Runs are counted, not digits: 2024年12月15日 has three, which is enough.
  if (runs.finditer(text).size() >= 3) return true;
  for (std::u32string_view w : HIGH_RISK_HISTORY)
    if (text::contains(text, w)) return true;
  for (std::u32string_view w : HIGH_RISK_CALC)
    if (text::contains(text, w)) return true;
  return false;
}

bool nums_missing(std::u32string_view orig, std::u32string_view generated) {
  static const text::regex runs(U"\\d+");
  for (const auto& m : runs.finditer(orig)) {
    const std::u32string digits = m.group(0);
    if (text::contains(generated, digits)) continue;
    const std::u32string reading = text::num_to_cn_digits(digits);
    // A run without a reading cannot be excused by it, hence the empty test.
    if (!reading.empty() && text::contains(generated, reading)) continue;
    return true;
  }
  return false;
}

}  // namespace scriv::checks
