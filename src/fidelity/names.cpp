#include "fidelity/names.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <unordered_set>

#include "checks/terms.h"
#include "fidelity/quantities.h"
#include "text/chars.h"
#include "text/cn_numerals.h"
#include "text/matcher.h"
#include "text/sentences.h"
#include "text/vocab.h"

namespace scriv::fidelity {

namespace {

constexpr std::size_t npos = std::u32string::npos;

// Characters no name of a paragraph holds: function words, pronouns and
// demonstratives.
const std::u32string NOT_NAME_CHARS =
    std::u32string(checks::STOP_CHARS) + U"我你他她它们咱您其此该每各某";

// The pairs of neighbouring Chinese characters a text holds, as keys.
using pair_set = std::unordered_set<std::uint64_t>;
std::uint64_t pair_key(char32_t a, char32_t b) { return (std::uint64_t{a} << 32) | b; }
bool cjk_pair(std::u32string_view s, std::size_t i) {
  return text::is_cjk(s[i]) && text::is_cjk(s[i + 1]);
}
pair_set cjk_pairs(std::u32string_view s) {
  pair_set out;
  for (std::size_t i = 0; i + 1 < s.size(); ++i)
    if (cjk_pair(s, i)) out.insert(pair_key(s[i], s[i + 1]));
  return out;
}

// True when the rewrite's character at `k` belongs to a word the source
// writes too: with a Chinese neighbour in the rewrite it makes a pair of
// characters the source holds (足 of 满足旅客, 提 of 提前购票). The rewrite
// then says what the source says there, and no term may overwrite it.
bool in_source_word(const pair_set& source_pairs, std::u32string_view s, std::size_t k) {
  if (!text::is_cjk(s[k])) return false;
  auto pair_in_source = [&](std::size_t a) {
    return cjk_pair(s, a) && source_pairs.count(pair_key(s[a], s[a + 1])) > 0;
  };
  return (k > 0 && pair_in_source(k - 1)) || (k + 1 < s.size() && pair_in_source(k));
}

// The character beside a stretch, or 0 for the end of the text or a
// character that ends a word (punctuation, digits, letters).
char32_t neighbour(std::u32string_view s, std::size_t at, bool before, std::size_t len) {
  if (before) return at > 0 && text::is_cjk(s[at - 1]) ? s[at - 1] : 0;
  return at + len < s.size() && text::is_cjk(s[at + len]) ? s[at + len] : 0;
}

// True when `cand`, at `at` in the rewrite `s` and at most as long as
// `term`, is `term` with one character garbled in place: all but one of the
// term's positions hold its own character; the differing character is a
// Chinese character that is no function word (两江的官 is a phrase about 两江,
// not a miswritten 两江总督) and belongs to no word of the source; and where
// it is the term's first or last character, the text beyond it is the
// source's or ends there (去年多出 is another word for 去年增加, no garbled
// 比去年增 of 比去年增长).
// True when s[k] is a measure word that counts the number before it (38名
// of 38名学生, 12栋 of 12栋住宅楼): it belongs to the number, never to a
// garbled name. Whatever Chinese character follows digits directly is the
// number's unit or measure word.
bool measure_word_of_number(std::u32string_view s, std::size_t k) {
  if (k == 0) return false;
  if (text::is_decimal_digit(s[k - 1]) && text::is_cjk(s[k])) return true;
  if (QUANT_CHARS.find(s[k]) == npos && s[k] != U'名') return false;
  const char32_t before = s[k - 1];
  return text::is_decimal_digit(before) || text::CN_NUMERAL_CHARS.find(before) != npos;
}

bool near_variant(std::u32string_view orig, const pair_set& source_pairs, std::u32string_view s,
                  std::size_t at, std::u32string_view cand, std::u32string_view term) {
  if (cand == term) return false;
  std::size_t same = 0, diff = npos;
  for (std::size_t i = 0; i < cand.size(); ++i) {
    if (cand[i] == term[i]) {
      ++same;
    } else if (!text::is_cjk(cand[i]) ||
               checks::STOP_CHARS.find(cand[i]) != std::u32string_view::npos ||
               in_source_word(source_pairs, s, at + i) || measure_word_of_number(s, at + i)) {
      return false;
    } else {
      diff = i;
    }
  }
  if (same + 1 < term.size()) return false;
  if (diff == npos || cand.size() < term.size() || (diff != 0 && diff + 1 != term.size()))
    return true;
  const bool before = diff == 0;
  const char32_t here = neighbour(s, at, before, cand.size());
  if (here == 0) return true;
  for (std::size_t p = orig.find(term); p != npos; p = orig.find(term, p + 1))
    if (neighbour(orig, p, before, term.size()) == here) return true;
  return false;
}

// Writes `t` over s[at, at + len) unless that breaks an occurrence of a term
// the text already holds (哈哈哈大 is no garbled 哈哈大 where it holds 哈哈哈).
bool write_term(std::u32string& s, std::size_t at, std::size_t len, const std::u32string& t,
                const std::vector<std::u32string>& terms) {
  // Only occurrences that overlap the edit can change: compare the stretch
  // around it.
  std::size_t margin = 0;
  for (const auto& u : terms) margin = std::max(margin, u.size());
  std::size_t from = at > margin ? at - margin : 0;
  std::size_t to = std::min(s.size(), at + len + margin);
  std::u32string before = s.substr(from, to - from);
  std::u32string after = before;
  after.replace(at - from, len, t);
  for (const auto& u : terms)
    if (text::count(after, u) < text::count(before, u)) return false;
  s.replace(at, len, t);
  return true;
}

std::u32string prefix_pass(std::u32string_view orig, const pair_set& source_pairs, std::u32string s,
                           const std::u32string& t, const std::vector<std::u32string>& terms) {
  // A term an earlier one has already written back is no longer lost.
  if (t.size() < 3 || text::contains(s, t)) return s;
  const std::u32string_view prefix = std::u32string_view(t).substr(0, 2);
  for (std::size_t p = s.find(prefix); p != npos;) {
    std::u32string_view cand = std::u32string_view(s).substr(p, t.size());
    std::size_t next = p + 1;
    if (cand == t) {
      next = p + t.size();
    } else if (near_variant(orig, source_pairs, s, p, cand, t) &&
               write_term(s, p, cand.size(), t, terms)) {
      // Resume after what was written: a term whose first two characters
      // recur inside it (哈哈哈) would otherwise rewrite itself without end.
      next = p + t.size();
    }
    p = next < s.size() ? s.find(prefix, next) : npos;
  }
  return s;
}

std::u32string near_match_pass(std::u32string_view orig, const pair_set& source_pairs,
                               std::u32string s, const std::u32string& t,
                               const std::vector<std::u32string>& terms) {
  if (t.size() < 3 || text::contains(s, t)) return s;
  const std::u32string_view suffix = std::u32string_view(t).substr(t.size() - 2);
  for (std::size_t p = s.find(suffix); p != npos; p = s.find(suffix, p + 1)) {
    std::size_t start = p >= t.size() - 2 ? p - (t.size() - 2) : 0;
    std::u32string_view cand = std::u32string_view(s).substr(start, t.size());
    if (near_variant(orig, source_pairs, s, start, cand, t) &&
        write_term(s, start, cand.size(), t, terms))
      break;
  }
  return s;
}

// True when the rewrite holds most of the source stretch around `t` (at
// `at` in `source`) elsewhere: it moved that passage (a sentence put in
// another place) rather than dropping the term, and writing the term here
// would repeat it.
bool moved_elsewhere(const pair_set& rewrite_pairs, std::u32string_view source, std::size_t at,
                     std::u32string_view t) {
  std::size_t pieces = 0, held = 0;
  for (std::size_t i = 0; i + 1 < source.size(); ++i) {
    if ((i >= at && i + 2 <= at + t.size()) || !cjk_pair(source, i)) continue;
    ++pieces;
    if (rewrite_pairs.count(pair_key(source[i], source[i + 1]))) ++held;
  }
  return pieces >= 2 && 2 * held >= pieces;
}

// The clause marks, and the enumeration comma and colon that end a name's
// phrase as well.
constexpr std::u32string_view NAME_PHRASE_MARKS = text::NAME_PHRASE_CUT;

// True when the rewrite names `t` another way: a shortening of it (北大 for
// 北京大学), two or more of its characters in order starting with its first,
// standing together in the rewrite.
bool named_another_way(std::u32string_view s, std::u32string_view t) {
  if (t.size() < 3) return false;
  for (std::size_t p = s.find(t[0]); p != npos; p = s.find(t[0], p + 1)) {
    std::size_t k = 1, q = p + 1;
    while (q < s.size()) {
      std::size_t at = t.find(s[q], k);
      if (at == npos) break;
      k = at + 1;
      ++q;
    }
    if (q - p >= 2) return true;
  }
  return false;
}

// The stretch of the rewrite's [j1, j2) that the term at `p` in the source
// may take: it stands between the characters the term stands between in the
// source (the start or end of the text counting as such), holds no clause
// mark (a term never joins two clauses), and is empty (the term was lost
// there), a garbled form of the term (one character changed), or a word
// sharing no character with it (这位官员 where the source names 巡抚). No
// value when there is no such stretch.
std::optional<std::pair<std::size_t, std::size_t>> place_for_term(std::u32string_view orig,
                                                                 std::size_t p,
                                                                 std::u32string_view t,
                                                                 std::u32string_view s,
                                                                 std::size_t j1, std::size_t j2) {
  const bool at_start = p == 0, at_end = p + t.size() >= orig.size();
  const char32_t before = at_start ? 0 : orig[p - 1];
  const char32_t after = at_end ? 0 : orig[p + t.size()];
  for (std::size_t a = j1; a <= j2; ++a) {
    if (at_start ? a != 0 : (a == 0 || s[a - 1] != before)) continue;
    for (std::size_t b = a; b <= j2 && b - a <= 2 * t.size(); ++b) {
      if (b > a && NAME_PHRASE_MARKS.find(s[b - 1]) != std::u32string_view::npos) break;
      if (at_end ? b != s.size() : (b >= s.size() || s[b] != after)) continue;
      std::u32string_view stretch = s.substr(a, b - a);
      std::size_t same = 0, shared = 0;
      for (std::size_t i = 0; i < stretch.size(); ++i) {
        if (i < t.size() && stretch[i] == t[i]) ++same;
        if (t.find(stretch[i]) != npos) ++shared;
      }
      bool garbled = stretch.size() == t.size() && same + 1 == t.size();
      if (stretch.empty() || garbled || shared == 0) return std::make_pair(a, b);
      break;
    }
  }
  return std::nullopt;
}

std::u32string alignment_pass(std::u32string_view orig, const pair_set& source_pairs,
                              std::u32string_view s, const std::vector<std::u32string>& terms) {
  std::u32string out;
  out.reserve(s.size());
  text::sequence_matcher m(orig, s);
  std::vector<text::opcode> ops = m.get_opcodes();
  // Built only when some stretch holds a term.
  pair_set rewrite_pairs;
  bool have_pairs = false;
  std::size_t copied = 0;  // what of the rewrite is in `out` already
  for (const auto& op : ops) {
    if (op.tag == text::op_tag::equal || op.tag == text::op_tag::insert) continue;
    std::u32string_view source = orig.substr(op.i1, op.i2 - op.i1);
    for (const auto& t : terms) {
      std::size_t at = source.find(t);
      if (at == npos || named_another_way(s, t)) continue;
      if (!have_pairs) {
        rewrite_pairs = cjk_pairs(s);
        have_pairs = true;
      }
      if (moved_elsewhere(rewrite_pairs, source, at, t)) continue;
      // The stretch may reach into the equal text around the operation.
      std::size_t lo = op.j1 > 0 ? op.j1 - 1 : 0;
      std::size_t hi = std::min(s.size(), op.j2 + 1);
      auto place = place_for_term(orig, op.i1 + at, t, s, std::max(lo, copied), hi);
      if (!place) continue;
      // What the rewrite says in the source's own words stays.
      bool keeps_source = false;
      for (std::size_t k = place->first; k < place->second; ++k)
        if (in_source_word(source_pairs, s, k)) keeps_source = true;
      if (keeps_source) continue;
      out += s.substr(copied, place->first - copied);
      out += t;
      copied = place->second;
      break;
    }
  }
  out += s.substr(copied);
  return out;
}

}  // namespace

std::u32string restore_names(std::u32string_view orig, std::u32string_view rewrite,
                             const std::vector<std::u32string>* global_terms) {
  std::u32string s(rewrite);
  if (s.empty()) return s;
  std::vector<std::u32string> terms = checks::extract_key_terms(orig, rewrite);
  if (global_terms) {
    for (const auto& g : *global_terms)
      if (!g.empty() && text::contains(orig, g) && !text::contains(rewrite, g) &&
          std::find(terms.begin(), terms.end(), g) == terms.end())
        terms.push_back(g);
  }
  // A recurring window of pronouns or demonstratives (我们, 这家公司) is no
  // name, whatever it stands for.
  std::erase_if(terms, [](const std::u32string& t) {
    return t.find_first_of(NOT_NAME_CHARS) != std::u32string::npos;
  });
  if (terms.empty()) return s;
  // A fixed order: longer terms first, so a stretch that holds 两江总督 gets
  // the whole name rather than 总督.
  std::sort(terms.begin(), terms.end(), [](const std::u32string& a, const std::u32string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  const pair_set source_pairs = cjk_pairs(orig);
  for (const auto& t : terms) s = prefix_pass(orig, source_pairs, std::move(s), t, terms);
  for (const auto& t : terms) s = near_match_pass(orig, source_pairs, std::move(s), t, terms);
  return alignment_pass(orig, source_pairs, s, terms);
}

}  // namespace scriv::fidelity
