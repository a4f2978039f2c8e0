// Number-change, copy and echo measures.
#include "checks/measures.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "facts/facts.h"

#include "text/blocks.h"
#include "text/chars.h"
#include "text/cn_numerals.h"
#include "text/matcher.h"
#include "text/numtext.h"
#include "text/regex.h"
#include "text/words.h"
#include "text/vocab.h"

namespace scriv::checks {
namespace {

// A token too large for a double reads as infinity, so it still counts as
// far from every finite source number.
std::vector<double> token_values(std::u32string_view s) {
  std::vector<double> out;
  for (const auto& t : text::number_tokens(s))
    out.push_back(text::read_number(t).value_or(std::numeric_limits<double>::infinity()));
  return out;
}

const text::regex& vague_count_re() { return text::cn_vague_count_re(false); }

const text::regex& digit_run_re() {
  static const text::regex re(U"\\d{2,}");
  return re;
}

}  // namespace

std::vector<std::u32string> long_sentence_pieces(std::u32string_view s) {
  std::vector<std::u32string> out;
  for (const auto& piece : text::cut_after(s, text::SENTENCE_MARKS, true)) {
    std::u32string stripped = text::strip(piece);
    if (stripped.size() >= 8) out.push_back(std::move(stripped));
  }
  return out;
}

bool check_number_mutation(std::u32string_view orig, std::u32string_view generated) {
  const std::u32string src = text::replace_all(orig, U"．", U".");
  const std::u32string gen = text::replace_all(generated, U"．", U".");
  const std::vector<double> src_vals = token_values(src);
  for (double v : token_values(gen)) {
    if (src_vals.empty()) {
      if (v >= 100) return true;
      continue;
    }
    double b = src_vals.front();
    for (double s : src_vals)
      if (std::fabs(s - v) < std::fabs(b - v)) b = s;
    if (b > 0 && v > 0 && std::max(b, v) / std::min(b, v) >= 10) return true;
  }
  if (!vague_count_re().contains(src)) return false;
  return digit_run_re().contains(gen) && !vague_count_re().contains(gen);
}

bool _has_long_dup(std::u32string_view orig, std::u32string_view text, std::size_t min_len) {
  if (orig.empty() || text.empty() || orig.size() < min_len) return false;
  // With no popular-character rule the matcher's first block is the longest
  // run the two texts share, and no equal opcode is longer, so the question
  // is whether they share a run of min_len characters. A full match of a
  // paragraph of one repeated character took quadratic time (20 s for 40,000
  // characters); windows of min_len compared by a rolling hash answer in
  // linear time, every hash hit confirmed character by character.
  const std::size_t len = std::max<std::size_t>(min_len, 1);
  if (text.size() < len) return false;
  constexpr std::uint64_t MOD = (std::uint64_t{1} << 61) - 1;
  constexpr std::uint64_t BASE = 1000003;
  const auto mul = [](std::uint64_t x, std::uint64_t y) {
    const unsigned __int128 p = static_cast<unsigned __int128>(x) * y;
    std::uint64_t r = static_cast<std::uint64_t>(p & MOD) + static_cast<std::uint64_t>(p >> 61);
    return r >= MOD ? r - MOD : r;
  };
  std::uint64_t top = 1;  // BASE^(len-1)
  for (std::size_t i = 1; i < len; ++i) top = mul(top, BASE);
  // Calls fn(hash, start) for every window of s, left to right, until fn
  // says stop.
  const auto windows = [&](std::u32string_view s, auto&& fn) {
    std::uint64_t h = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (i >= len) {
        const std::uint64_t out = mul(static_cast<std::uint64_t>(s[i - len]) + 1, top);
        h = h >= out ? h - out : h + MOD - out;
      }
      h = mul(h, BASE) + static_cast<std::uint64_t>(s[i]) + 1;
      if (h >= MOD) h -= MOD;
      if (i + 1 >= len && !fn(h, i + 1 - len)) return;
    }
  };
  std::vector<std::pair<std::uint64_t, std::size_t>> seen;  // (hash, first start in orig)
  seen.reserve(orig.size() - len + 1);
  windows(orig, [&](std::uint64_t h, std::size_t at) {
    seen.emplace_back(h, at);
    return true;
  });
  std::stable_sort(seen.begin(), seen.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  // One window per hash (two texts with one hash are a collision, not a
  // second chance), so each window of `text` is confirmed at most once.
  seen.erase(std::unique(seen.begin(), seen.end(),
                         [](const auto& x, const auto& y) { return x.first == y.first; }),
             seen.end());
  bool shared = false;
  windows(text, [&](std::uint64_t h, std::size_t at) {
    auto it = std::lower_bound(seen.begin(), seen.end(), h,
                               [](const auto& e, std::uint64_t v) { return e.first < v; });
    if (it != seen.end() && it->first == h && orig.substr(it->second, len) == text.substr(at, len)) {
      shared = true;
      return false;
    }
    return true;
  });
  return shared;
}

bool _mild_echo(std::u32string_view text, std::u32string_view orig) {
  if (orig.empty() || text.empty()) return false;
  const auto src = long_sentence_pieces(orig);
  const auto gen = long_sentence_pieces(text);
  if (src.size() != gen.size() || src.empty()) return false;
  for (std::size_t i = 0; i < src.size(); ++i)
    if (text::similarity(src[i], gen[i]) > 0.85) return true;
  return false;
}

namespace {

// How much a character says of what a text speaks of: the rarer it is in the
// word dictionary (its frequency as a word of its own), the more. 的, 是 and
// 一 weigh little; 蔬, 璃 and a name's characters weigh much. Without a
// dictionary every character weighs the same.
double weight_of(char32_t c) {
  constexpr double TOTAL = 6.0e7;  // about the dictionary's summed frequencies
  const double f = text::words().frequency(std::u32string(1, c));
  return std::log(TOTAL / (f + 100.0));
}

// The values of the numbers among `facts` (3 of 3个, 2.5 of 2.5万元).
std::unordered_multiset<std::u32string> number_values(const std::vector<facts::fact>& facts) {
  std::unordered_multiset<std::u32string> out;
  for (const facts::fact& f : facts)
    if (f.what == facts::fact::kind::number) out.insert(std::u32string(number_value_of(f.key)));
  return out;
}

}  // namespace

double content_weight(char32_t c) { return weight_of(c); }

content_kept measure_content_kept(std::u32string_view source, std::u32string_view candidate) {
  content_kept k;
  std::unordered_set<char32_t> in_candidate;
  for (char32_t c : candidate)
    if (text::is_cjk(c)) in_candidate.insert(c);
  std::unordered_set<char32_t> seen;
  for (char32_t c : source) {
    if (!text::is_cjk(c) || !seen.insert(c).second) continue;
    const double w = weight_of(c);
    ++k.source_chars;
    k.source_weight += w;
    if (!in_candidate.count(c)) continue;
    k.kept_weight += w;
    ++k.kept_chars;
  }
  const facts::fact_sheet sheet = facts::read_facts(source);
  k.source_facts = sheet.facts.size();
  if (k.source_facts > 0) {
    k.kept_facts = facts_kept(sheet, source, candidate, false);
    k.kept_values = k.kept_facts == k.source_facts ? k.kept_facts : facts_kept(sheet, source, candidate);
  }
  if (k.source_facts > 0 && k.kept_values == 0) {
    const auto source_values = number_values(sheet.facts);
    for (const std::u32string& v : number_values(facts::read_facts(candidate).facts))
      k.foreign_values += source_values.count(v) == 0 ? 1 : 0;
  }
  return k;
}

std::u32string_view number_value_of(std::u32string_view key) {
  std::size_t i = 0;
  while (i < key.size() && (!text::is_cjk(key[i]) || (i == 0 && key[i] == U'第'))) ++i;
  return key.substr(0, i);
}

std::size_t facts_kept(const facts::fact_sheet& source_sheet, std::u32string_view source,
                       std::u32string_view candidate, bool by_value) {
  const std::vector<facts::fact> lost = facts::lost_facts(source_sheet, source, candidate);
  std::size_t kept = source_sheet.facts.size() - lost.size();
  if (!by_value) return kept;
  bool any_number = false;
  for (const facts::fact& f : lost) any_number = any_number || f.what == facts::fact::kind::number;
  if (!any_number) return kept;
  std::unordered_multiset<std::u32string> values = number_values(facts::read_facts(candidate).facts);
  for (const facts::fact& f : lost) {
    if (f.what != facts::fact::kind::number) continue;
    auto it = values.find(std::u32string(number_value_of(f.key)));
    if (it == values.end()) continue;
    values.erase(it);
    ++kept;
  }
  return kept;
}

bool is_rewrite_of(std::u32string_view source, std::u32string_view candidate) {
  if (text::strip(candidate).empty()) return false;
  const content_kept k = measure_content_kept(source, candidate);
  if (k.source_chars < REWRITE_JUDGED_CHARS) {
    if (k.source_chars == 0 && k.source_facts == 0) return true;
    return k.kept_chars > 0 || k.kept_values > 0;
  }
  if (k.source_facts == 0) return k.share() >= REWRITE_CONTENT_FLOOR;
  if (k.kept_facts >= 1 && k.share() >= REWRITE_FACT_CONTENT_FLOOR) return true;
  if (k.kept_values >= 1 && k.share() >= REWRITE_VALUE_CONTENT_FLOOR) return true;
  // Two or more of its numbers and most of them, whatever nouns it puts
  // after them (12条问题 as 12条毛病): no other text holds those by chance.
  if (k.kept_values >= 2 && 2 * k.kept_values >= k.source_facts && k.share() >= REWRITE_VALUES_CONTENT_FLOOR)
    return true;
  if (k.kept_values == 0 && k.source_facts >= 2 && k.foreign_values >= 2)
    return k.share() >= REWRITE_FOREIGN_FACTS_FLOOR;
  return k.share() >= REWRITE_NO_FACT_FLOOR;
}

}  // namespace scriv::checks
