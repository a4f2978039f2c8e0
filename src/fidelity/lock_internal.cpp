#include "fidelity/lock_internal.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>
#include <unordered_map>

#include "fidelity/numbers.h"
#include "platform/work_stop.h"
#include "text/chars.h"
#include "text/matcher.h"
#include "text/utf8.h"
#include "text/vocab.h"

namespace scriv::fidelity::detail {

namespace {

using text::CLAUSE_MARKS;
// Source clauses compared on each side of a rewrite clause's own place.
constexpr std::size_t PAIRING_WINDOW = 12;

bool is_point_or_digit(char32_t c) { return c == U'.' || text::is_decimal_digit(c); }

// Sentence index holding `pos` and the offset inside it.
std::pair<std::size_t, std::size_t> sentence_of(const std::vector<std::u32string>& sents,
                                                std::size_t pos) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < sents.size(); ++i) {
    if (pos < start + sents[i].size()) return {i, pos - start};
    start += sents[i].size();
  }
  return {sents.size() - 1, sents.back().size()};
}

std::size_t sentence_start(const std::vector<std::u32string>& sents, std::size_t index) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) start += sents[i].size();
  return start;
}

// Maps an offset of `a` to `b` through the matcher's alignment.
std::size_t map_offset(std::u32string_view a, std::u32string_view b, std::size_t off) {
  if (a == b) return off;
  text::sequence_matcher m(a, b);
  for (const auto& op : m.get_opcodes()) {
    if (off < op.i1 || off >= op.i2) continue;
    if (op.tag == text::op_tag::equal) return op.j1 + (off - op.i1);
    return op.j1 + (off - op.i1) * (op.j2 - op.j1) / (op.i2 - op.i1);
  }
  return b.size();
}

}  // namespace

std::u32string normalise_points(std::u32string_view s, bool middle_dot) {
  std::u32string out(s);
  for (std::size_t i = 1; i + 1 < out.size(); ++i) {
    char32_t c = out[i];
    if ((c == U'．' || (middle_dot && c == U'·')) && text::is_decimal_digit(out[i - 1]) &&
        text::is_decimal_digit(out[i + 1]))
      out[i] = U'.';
  }
  return out;
}

namespace {

// The closest source sentence of each rewrite sentence, remembered per
// thread for the source last asked about: every lock of a chain asks again
// for the same source, and each lock changes few of the rewrite's sentences.
struct closest_memo {
  std::vector<std::u32string> source;
  std::vector<std::u32string> source_sorted;  // each sentence's characters, sorted
  // Each source sentence's text -> its first place: a sentence the rewrite
  // keeps word for word, moved or not, is found without a comparison.
  std::unordered_map<std::u32string, std::size_t> first_place;
  // (rewrite sentence, its place) -> (closest source sentence, likeness).
  std::unordered_map<std::u32string, std::pair<std::size_t, double>> found;
};

constexpr std::size_t MEMO_LIMIT = 4096;
// A paragraph of more sentences than this compares each rewrite sentence
// with the source sentences within PAIRING_REACH of its own place only (and
// finds one kept word for word anywhere): rewrites move sentences a little,
// and beyond that every sentence against every other grows with the square
// of the paragraph.
constexpr std::size_t PAIRING_REACH = 128;
// At most this many full comparisons per rewrite sentence: sentences made of
// the same few characters are not told apart by the cheap bound, and past
// the cap the closest found so far (the one at its own place at least) stands.
constexpr std::size_t MAX_COMPARISONS = 48;

closest_memo& memo_for(const std::vector<std::u32string>& source_sents) {
  thread_local closest_memo memo;
  if (memo.source != source_sents) {
    memo.source = source_sents;
    memo.source_sorted.clear();
    memo.first_place.clear();
    for (std::size_t j = 0; j < source_sents.size(); ++j) {
      memo.first_place.emplace(source_sents[j], j);
      std::u32string t = source_sents[j];
      std::sort(t.begin(), t.end());
      memo.source_sorted.push_back(std::move(t));
    }
    memo.found.clear();
  }
  if (memo.found.size() > MEMO_LIMIT) memo.found.clear();
  return memo;
}

// Each rewrite sentence's most similar source sentence and the likeness
// (`ratios`), the one at its own place on a tie.
std::vector<std::size_t> closest_sentences(const std::vector<std::u32string>& source_sents,
                                           const std::vector<std::u32string>& rewrite_sents,
                                           std::vector<double>& ratios) {
  // The matcher's ratio is bounded by the share of characters two texts
  // have in common; a source sentence whose bound cannot beat the best so
  // far is not matched at all, which keeps long paragraphs near linear.
  closest_memo& memo = memo_for(source_sents);
  const std::vector<std::u32string>& source_sorted = memo.source_sorted;
  auto bound = [](const std::u32string& a, const std::u32string& b) {
    if (a.empty() && b.empty()) return 1.0;
    std::size_t i = 0, j = 0, common = 0;
    while (i < a.size() && j < b.size()) {
      if (a[i] == b[j]) {
        ++common, ++i, ++j;
      } else if (a[i] < b[j]) {
        ++i;
      } else {
        ++j;
      }
    }
    return 2.0 * static_cast<double>(common) / static_cast<double>(a.size() + b.size());
  };
  std::vector<std::size_t> out(rewrite_sents.size());
  ratios.assign(rewrite_sents.size(), 1.0);
  for (std::size_t i = 0; i < rewrite_sents.size(); ++i) {
    if (i % 256 == 255) platform::stop_if_unwanted();
    std::size_t best = std::min(i, source_sents.size() - 1);
    if (source_sents[best] == rewrite_sents[i]) {
      out[i] = best;
      continue;
    }
    if (auto same = memo.first_place.find(rewrite_sents[i]); same != memo.first_place.end()) {
      out[i] = same->second;
      continue;
    }
    // The answer depends on the sentence's place: on a tie the source
    // sentence at that place wins.
    std::u32string key = rewrite_sents[i];
    key += U'\x1f';
    key += text::from_utf8(std::to_string(i));
    if (auto hit = memo.found.find(key); hit != memo.found.end()) {
      out[i] = hit->second.first;
      ratios[i] = hit->second.second;
      continue;
    }
    std::u32string rewrite_sorted = rewrite_sents[i];
    std::sort(rewrite_sorted.begin(), rewrite_sorted.end());
    double best_ratio = text::similarity(source_sents[best], rewrite_sents[i]);
    const std::size_t n = source_sents.size();
    const bool near_only = n > 2 * PAIRING_REACH + 1;
    const std::size_t from = near_only && best > PAIRING_REACH ? best - PAIRING_REACH : 0;
    const std::size_t to = near_only ? std::min(n, best + PAIRING_REACH + 1) : n;
    std::size_t compared = 1;
    for (std::size_t j = from; j < to && best_ratio < 1.0 && compared < MAX_COMPARISONS; ++j) {
      if (j == best || bound(source_sorted[j], rewrite_sorted) <= best_ratio) continue;
      ++compared;
      double r = text::similarity(source_sents[j], rewrite_sents[i]);
      if (r > best_ratio) {
        best_ratio = r;
        best = j;
      }
    }
    out[i] = best;
    ratios[i] = best_ratio;
    memo.found.emplace(std::move(key), std::make_pair(best, best_ratio));
  }
  return out;
}

// A rewrite sentence that writes numbers of the source was made from the
// one source sentence that holds them all: parallel sentences with their
// wording swapped (上半年公司赚了200万元。下半年公司的利润达到了350万元。
// written 上半年公司的利润达到了200万元。下半年公司赚了350万元。) look most like
// each other's source, but each keeps the value its own number gives. Read
// only where the likeness moved a sentence off its place; the numbers are
// the digit tokens, cheap enough for every lock's frame.
void follow_number_holders(const std::vector<std::u32string>& source_sents,
                           const std::vector<std::u32string>& rewrite_sents,
                           std::vector<std::size_t>& out) {
  bool moved = false;
  for (std::size_t i = 0; i < out.size() && !moved; ++i) moved = out[i] != i;
  if (!moved) return;
  auto number_keys = [](std::u32string_view s) { return text::number_tokens(s); };
  // Each number, with the source sentences that write it (each once).
  std::unordered_map<std::u32string, std::vector<std::size_t>> writers;
  for (std::size_t j = 0; j < source_sents.size(); ++j)
    for (auto& k : number_keys(source_sents[j])) {
      auto& w = writers[std::move(k)];
      if (w.empty() || w.back() != j) w.push_back(j);
    }
  for (std::size_t i = 0; i < rewrite_sents.size(); ++i) {
    std::vector<std::u32string> keys = number_keys(rewrite_sents[i]);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    if (keys.empty()) continue;
    // The sentences writing the first number, kept while they write the rest.
    auto first = writers.find(keys[0]);
    if (first == writers.end()) continue;
    std::vector<std::size_t> holders = first->second;
    for (std::size_t n = 1; n < keys.size() && !holders.empty(); ++n) {
      auto w = writers.find(keys[n]);
      if (w == writers.end()) {
        holders.clear();
        break;
      }
      std::vector<std::size_t> both;
      std::set_intersection(holders.begin(), holders.end(), w->second.begin(),
                            w->second.end(), std::back_inserter(both));
      holders = std::move(both);
    }
    if (holders.size() == 1) out[i] = holders[0];
  }
}

// Parallel sentences (上半年公司…。下半年公司…。) look alike: where two
// rewrite sentences come out closest to one source sentence and the
// source sentence at the other's own place is left without any, that one
// was made from the sentence at its place.
void keep_parallel_places(const std::vector<std::u32string>& source_sents,
                          const std::vector<std::u32string>& rewrite_sents,
                          const std::vector<double>& ratios, std::vector<std::size_t>& out) {
  if (source_sents.size() != rewrite_sents.size()) return;
  std::vector<std::size_t> claims(source_sents.size(), 0);
  for (std::size_t j : out) ++claims[j];
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::size_t j = out[i];
    if (claims[j] < 2 || claims[i] != 0) continue;
    bool closest = true;  // i is the claimant that keeps j
    for (std::size_t k = 0; k < out.size() && closest; ++k)
      if (k != i && out[k] == j && (ratios[k] > ratios[i] || (ratios[k] == ratios[i] && k == j)))
        closest = false;
    if (closest) continue;
    --claims[j];
    ++claims[i];
    out[i] = i;
  }
}

}  // namespace

std::vector<std::size_t> source_sentence_of(const std::vector<std::u32string>& source_sents,
                                            const std::vector<std::u32string>& rewrite_sents) {
  std::vector<double> ratios;
  std::vector<std::size_t> out = closest_sentences(source_sents, rewrite_sents, ratios);
  follow_number_holders(source_sents, rewrite_sents, out);
  keep_parallel_places(source_sents, rewrite_sents, ratios, out);
  return out;
}

std::u32string in_sentence_frame(std::u32string_view orig, std::u32string_view rewrite,
                                 const lock_step& step) {
  std::vector<std::u32string> so = _split_sents(orig);
  std::vector<std::u32string> sn = _split_sents(rewrite);
  if (so.size() != sn.size()) return step(orig, rewrite);
  std::vector<std::size_t> pairs = source_sentence_of(so, sn);
  std::u32string out;
  out.reserve(rewrite.size());
  for (std::size_t i = 0; i < sn.size(); ++i) out += step(so[pairs[i]], sn[i]);
  return out;
}

clause_pairing::clause_pairing(std::u32string_view orig, std::u32string_view rewrite,
                               std::vector<std::size_t> orig_starts,
                               std::vector<std::size_t> rewrite_starts)
    : orig_(orig),
      rewrite_(rewrite),
      oc_(cut(orig)),
      nc_(cut(rewrite)),
      op_(place(oc_, orig_starts)),
      np_(place(nc_, rewrite_starts)),
      o_count_(oc_.size(), 0),
      n_count_(nc_.size(), 0),
      best_(nc_.size(), -1.0),
      best_from_(nc_.size(), npos),
      orig_starts_(std::move(orig_starts)),
      rewrite_starts_(std::move(rewrite_starts)) {
  for (const auto& p : op_) ++o_count_[p.clause];
  for (const auto& p : np_) ++n_count_[p.clause];
}

std::vector<clause_pairing::clause> clause_pairing::cut(std::u32string_view s) {
  return text::cut_spans(s, CLAUSE_MARKS, {0, s.size()}, text::group_comma::inside_number);
}

std::vector<clause_pairing::placed> clause_pairing::place(const std::vector<clause>& cs,
                                                          const std::vector<std::size_t>& starts) {
  std::vector<placed> out;
  std::size_t k = 0, ordinal = 0;
  for (std::size_t pos : starts) {
    std::size_t c = k;
    while (c + 1 < cs.size() && pos >= cs[c].end) ++c;
    ordinal = c == k && !out.empty() ? ordinal + 1 : 0;
    k = c;
    out.push_back({c, ordinal});
  }
  return out;
}

double clause_pairing::ratio(std::size_t source_clause, std::size_t rewrite_clause) const {
  // Clauses are compared without their closing marks: a shared comma would
  // make unrelated clauses look alike.
  auto body = [](std::u32string_view s, const clause& c) {
    std::size_t end = c.end;
    if (end > c.start && CLAUSE_MARKS.find(s[end - 1]) != std::u32string_view::npos) --end;
    return s.substr(c.start, end - c.start);
  };
  return text::similarity(body(orig_, oc_[source_clause]), body(rewrite_, nc_[rewrite_clause]));
}

double clause_pairing::best_ratio(std::size_t rewrite_clause) {
  double& best = best_[rewrite_clause];
  if (best < 0) {
    best = 0.0;
    std::size_t& from = best_from_[rewrite_clause];
    // A clause is made from a source clause near its own place: only the
    // source clauses within a window around the place it holds in the
    // paragraph are compared, so a paragraph of thousands of like clauses (a
    // table pasted as one line) costs a bounded number of comparisons per
    // clause, not one per source clause. Natural paragraphs fit the window
    // whole.
    const std::size_t centre =
        nc_.size() < 2 ? 0 : rewrite_clause * (oc_.size() - 1) / (nc_.size() - 1);
    const std::size_t first = centre > PAIRING_WINDOW ? centre - PAIRING_WINDOW : 0;
    const std::size_t last = std::min(oc_.size(), centre + PAIRING_WINDOW + 1);
    for (std::size_t c = first; c < last; ++c) {
      double r = ratio(c, rewrite_clause);
      if (r > best || c == first) {
        best = r;
        from = c;
      } else if (r == best) {
        from = npos;  // a tie: no one clause it is made from
      }
    }
  }
  return best;
}

bool clause_pairing::agrees(std::size_t i) {
  if (oc_.size() < 2 || i >= op_.size() || i >= np_.size()) return true;
  const placed o = op_[i], n = np_[i];
  if (o_count_[o.clause] == n_count_[n.clause] && o.ordinal != n.ordinal) return false;
  return ratio(o.clause, n.clause) >= best_ratio(n.clause);
}

std::size_t clause_pairing::partner(std::size_t i) {
  if (i < reordered_.size()) return reordered_[i];
  return positional_partner(i);
}

std::size_t clause_pairing::positional_partner(std::size_t i) {
  if (agrees(i)) return i;
  if (i >= np_.size()) return npos;
  const placed n = np_[i];
  // The clause must be made from one source clause, and clearly: half alike
  // at least, and no other source clause as close.
  if (best_ratio(n.clause) < 0.5) return npos;
  const std::size_t from = best_from_[n.clause];
  if (from == npos || o_count_[from] != n_count_[n.clause]) return npos;
  for (std::size_t k = 0; k < op_.size(); ++k)
    if (op_[k].clause == from && op_[k].ordinal == n.ordinal) return k;
  return npos;
}

namespace {

// How alike the places of two numbers are: 2 for the same unit or measure
// word after them, 1 for each Chinese character of the two before the
// rewrite's number that stands among the two before the source's.
bool same_unit(std::u32string_view orig, std::size_t o_end, std::u32string_view rewrite,
               std::size_t n_end) {
  auto after = [](std::u32string_view s, std::size_t end) -> char32_t {
    return end < s.size() && (text::is_cjk(s[end]) || s[end] == U'%') ? s[end] : 0;
  };
  char32_t a = after(orig, o_end);
  return a != 0 && a == after(rewrite, n_end);
}

int place_likeness(std::u32string_view orig, std::size_t o_start, std::size_t o_end,
                   std::u32string_view rewrite, std::size_t n_start, std::size_t n_end) {
  int score = same_unit(orig, o_end, rewrite, n_end) ? 2 : 0;
  std::u32string_view before_o = orig.substr(o_start >= 2 ? o_start - 2 : 0,
                                             o_start >= 2 ? 2 : o_start);
  for (std::size_t k = n_start >= 2 ? n_start - 2 : 0; k < n_start; ++k)
    if (text::is_cjk(rewrite[k]) && before_o.find(rewrite[k]) != std::u32string_view::npos)
      ++score;
  return score;
}

bool same_value(double a, double b) {
  return !std::isnan(a) && !std::isnan(b) && std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(a));
}

}  // namespace

namespace {

// What the reordering steps read of one pair of texts: per number its
// start, end and value (NaN when unreadable), rewrite numbers by `i`,
// source numbers by `k`.
struct number_places {
  std::u32string_view orig, rewrite;
  const std::vector<std::size_t>& orig_starts;
  const std::vector<std::size_t>& rewrite_starts;
  const std::vector<std::size_t>& orig_ends;
  const std::vector<std::size_t>& rewrite_ends;
  const std::vector<double>& orig_values;
  const std::vector<double>& rewrite_values;

  bool unit_of(std::size_t i, std::size_t k) const {
    return same_unit(orig, orig_ends[k], rewrite, rewrite_ends[i]);
  }
  int likeness(std::size_t i, std::size_t k) const {
    return place_likeness(orig, orig_starts[k], orig_ends[k], rewrite, rewrite_starts[i],
                          rewrite_ends[i]);
  }
};

// One source clause with two numbers or more: its numbers, and the rewrite
// numbers whose partner by position lies in it.
struct clause_group {
  std::vector<std::size_t> rewrite, source;
};

// Per rewrite number of the group, the first number of the clause with its
// value not yet taken (npos for none), in order; no value when every such
// number is its partner by position already (nothing crossed).
std::optional<std::vector<std::size_t>> partners_by_value(const number_places& p,
                                                          const clause_group& g,
                                                          const std::vector<std::size_t>& base) {
  std::vector<std::size_t> by_value(base.size(), npos);
  std::vector<bool> taken(base.size(), false);
  bool crossed = false;
  for (std::size_t i : g.rewrite) {
    for (std::size_t k : g.source) {
      if (taken[k] || !same_value(p.rewrite_values[i], p.orig_values[k])) continue;
      by_value[i] = k;
      taken[k] = true;
      crossed = crossed || k != base[i];
      break;
    }
  }
  if (!crossed) return std::nullopt;
  return by_value;
}

// No value to go by (both numbers respelt or changed): two numbers whose
// units or measure words each stand at the other's partner were swapped
// (5家医院和3所学校 for 3所学校和5家医院).
void swap_by_units(const number_places& p, const clause_group& g,
                   const std::vector<std::size_t>& base, std::vector<std::size_t>& out) {
  for (std::size_t i : g.rewrite) {
    std::size_t only = npos;
    int hits = 0;
    for (std::size_t k : g.source)
      if (p.unit_of(i, k)) only = k, ++hits;
    if (hits != 1 || only == base[i] || out[i] != base[i]) continue;
    for (std::size_t j : g.rewrite)
      if (j != i && base[j] == only && out[j] == base[j] && !p.unit_of(j, only) &&
          p.unit_of(j, base[i])) {
        out[j] = base[i];
        out[i] = only;
        break;
      }
  }
}

// The numbers left over pair where that is clear: one each, or else only a
// unit or measure word that one number of the rewrite shares with exactly
// one left in the source pairs them; the others get none.
void pair_left_over(const number_places& p, std::vector<std::size_t> left_n,
                    const std::vector<std::size_t>& left_o, std::vector<bool>& used,
                    std::vector<std::size_t>& out) {
  std::sort(left_n.begin(), left_n.end());
  for (std::size_t i : left_n) out[i] = npos;
  if (left_n.size() == 1 && left_o.size() == 1) {
    out[left_n[0]] = left_o[0];
    return;
  }
  for (std::size_t i : left_n) {
    std::size_t only = npos;
    int hits = 0;
    for (std::size_t k : left_o)
      if (!used[k] && p.unit_of(i, k)) {
        only = k;
        ++hits;
      }
    if (hits == 1) {
      out[i] = only;
      used[only] = true;
    }
  }
}

// A rewrite number takes the clause's number of its value as its partner,
// unless its place is more like that of its partner by position (it swapped
// the two facts); then the numbers left over pair where that is clear.
void follow_values(const number_places& p, const clause_group& g,
                   const std::vector<std::size_t>& base, const std::vector<std::size_t>& by_value,
                   std::vector<std::size_t>& out) {
  std::vector<bool> used(base.size(), false);
  std::vector<std::size_t> left_n, kept;
  for (std::size_t i : g.rewrite) {
    std::size_t k = by_value[i];
    if (k == npos) {
      left_n.push_back(i);
    } else if (k != base[i] && p.likeness(i, k) < p.likeness(i, base[i])) {
      kept.push_back(i);  // its place says it swapped facts: its partner by position
    } else {
      out[i] = k;
      used[k] = true;
    }
  }
  for (std::size_t i : kept) {
    if (used[base[i]]) {
      left_n.push_back(i);
    } else {
      out[i] = base[i];
      used[base[i]] = true;
    }
  }
  std::vector<std::size_t> left_o;
  for (std::size_t k : g.source)
    if (!used[k]) left_o.push_back(k);
  pair_left_over(p, std::move(left_n), left_o, used, out);
}

}  // namespace

void clause_pairing::follow_reordering(const std::vector<std::size_t>& orig_ends,
                                       const std::vector<std::size_t>& rewrite_ends,
                                       const std::vector<double>& orig_values,
                                       const std::vector<double>& rewrite_values) {
  const std::size_t n = np_.size();
  if (n != op_.size() || n < 2 || orig_ends.size() != n || rewrite_ends.size() != n ||
      orig_values.size() != n || rewrite_values.size() != n)
    return;
  bool shared_clause = false;
  for (std::size_t c : o_count_) shared_clause = shared_clause || c >= 2;
  if (!shared_clause) return;
  const number_places places{orig_,     rewrite_,     orig_starts_, rewrite_starts_,
                             orig_ends, rewrite_ends, orig_values,  rewrite_values};
  std::vector<std::size_t> base(n);
  for (std::size_t i = 0; i < n; ++i) base[i] = positional_partner(i);
  std::vector<std::size_t> out = base;
  for (std::size_t c = 0; c < oc_.size(); ++c) {
    if (o_count_[c] < 2) continue;
    clause_group group;
    for (std::size_t i = 0; i < n; ++i)
      if (base[i] != npos && op_[base[i]].clause == c) group.rewrite.push_back(i);
    for (std::size_t k = 0; k < n; ++k)
      if (op_[k].clause == c) group.source.push_back(k);
    if (group.rewrite.size() != group.source.size()) continue;
    if (auto by_value = partners_by_value(places, group, base))
      follow_values(places, group, base, *by_value, out);
    else
      swap_by_units(places, group, base, out);
  }
  reordered_ = std::move(out);
}

std::size_t aligned_position(std::u32string_view orig, std::u32string_view rewrite,
                             std::size_t pos) {
  std::vector<std::u32string> so = _split_sents(orig);
  std::vector<std::u32string> sn = _split_sents(rewrite);
  auto [k, off] = sentence_of(so, pos);
  // The rewrite sentence made from source sentence k: the most similar one,
  // the same index when nothing is more similar.
  std::size_t best = std::min(k, sn.size() - 1);
  double best_ratio = text::similarity(so[k], sn[best]);
  for (std::size_t m = 0; m < sn.size(); ++m) {
    if (m == best) continue;
    double r = text::similarity(so[k], sn[m]);
    if (r > best_ratio) {
      best_ratio = r;
      best = m;
    }
  }
  return sentence_start(sn, best) + map_offset(so[k], sn[best], off);
}

std::size_t nearest_occurrence(std::u32string_view text, std::u32string_view needle,
                               std::size_t near) {
  if (needle.empty()) return npos;
  std::size_t best = npos, best_dist = npos;
  for (std::size_t p = text.find(needle); p != npos; p = text.find(needle, p + 1)) {
    std::size_t dist = p > near ? p - near : near - p;
    if (best == npos || dist <= best_dist) {
      best = p;
      best_dist = dist;
    }
  }
  return best;
}

bool whole_number_at(std::u32string_view text, std::size_t start, std::size_t end) {
  if (start > 0 && is_point_or_digit(text[start - 1])) return false;
  if (end < text.size() && is_point_or_digit(text[end])) return false;
  return true;
}

std::vector<std::pair<std::size_t, std::size_t>> runs_where(std::u32string_view text,
                                                            bool (*in_run)(char32_t)) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t i = 0; i < text.size();) {
    if (!in_run(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && in_run(text[j])) ++j;
    out.emplace_back(i, j);
    i = j;
  }
  return out;
}

std::vector<std::pair<std::size_t, std::size_t>> whole_number_spans(std::u32string_view text) {
  return runs_where(text, is_point_or_digit);
}

std::size_t rfind_if(std::u32string_view text, std::u32string_view needle,
                     const std::function<bool(std::size_t)>& ok) {
  if (needle.empty() || needle.size() > text.size()) return npos;
  for (std::size_t p = text.rfind(needle);; p = text.rfind(needle, p - 1)) {
    if (p == npos) return npos;
    if (ok(p)) return p;
    if (p == 0) return npos;
  }
}

void follow_reordering(clause_pairing& pairing, const std::vector<num_match>& orig,
                       const std::vector<num_match>& rewrite) {
  auto ends_and_values = [](const std::vector<num_match>& ms) {
    std::pair<std::vector<std::size_t>, std::vector<double>> out;
    for (const auto& m : ms) {
      out.first.push_back(m.end);
      auto v = _seg_value(m.text);
      out.second.push_back(v ? *v : std::nan(""));
    }
    return out;
  };
  // A rewrite that keeps every number at its place (the common case) has
  // nothing to follow.
  if (orig.size() != rewrite.size() || orig.size() < 2) return;
  bool in_place = true;
  for (std::size_t i = 0; i < orig.size() && in_place; ++i)
    in_place = orig[i].text == rewrite[i].text;
  if (in_place) return;
  auto [oe, ov] = ends_and_values(orig);
  auto [ne, nv] = ends_and_values(rewrite);
  in_place = true;
  for (std::size_t i = 0; i < ov.size() && in_place; ++i) in_place = same_value(ov[i], nv[i]);
  if (in_place) return;
  pairing.follow_reordering(oe, ne, ov, nv);
}

std::optional<paired_numbers> pair_numbers(std::u32string_view orig, std::u32string_view rewrite) {
  std::vector<num_match> om = _num_matches(orig), nm = _num_matches(rewrite);
  if (om.empty() || om.size() != nm.size()) return std::nullopt;
  clause_pairing pairing(orig, rewrite, starts_of(om), starts_of(nm));
  follow_reordering(pairing, om, nm);
  bool alike = true;
  for (std::size_t i = 0; i < nm.size() && alike; ++i)
    alike = pairing.partner(i) == i && om[i].text == nm[i].text;
  pair_by_fact(pairing, orig, rewrite, starts_of(om), starts_of(nm), alike);
  return paired_numbers{std::move(om), std::move(nm), std::move(pairing)};
}

std::u32string fix_from_the_last(std::u32string_view orig, std::u32string_view rewrite,
                                 const number_fix& fix) {
  std::u32string out(rewrite);
  auto paired = pair_numbers(orig, rewrite);
  if (!paired) return out;
  for (std::size_t i = paired->rewrite.size(); i-- > 0;) fix(out, *paired, i);
  return out;
}

std::u32string in_point_frame(std::u32string_view orig, std::u32string_view rewrite,
                              const lock_step& step) {
  return in_sentence_frame(normalise_points(orig, true), normalise_points(rewrite, true), step);
}

}  // namespace scriv::fidelity::detail
