// Internal to src/fidelity.
// Helpers shared by the lock sources; not part of the folder's contract.
// Pure functions, safe on any number of threads, never throw on text.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fidelity/numbers.h"
#include "text/blocks.h"

namespace scriv::fidelity::detail {

inline constexpr std::size_t npos = std::u32string::npos;

// A lock step on one pair of texts: source first, rewrite second.
using lock_step = std::function<std::u32string(std::u32string_view, std::u32string_view)>;

// "．" (and, with `middle_dot`, "·") becomes "." where it stands between two
// decimal digits: there it is a decimal point the engine wrote in the wrong
// form. Anywhere else it belongs to the text (乔治·华盛顿) and stays.
std::u32string normalise_points(std::u32string_view s, bool middle_dot);

// For each sentence of the rewrite, the index of the source sentence it was
// made from: the one the matcher finds most similar (the same index when
// nothing is more similar), unless the rewrite sentence writes numbers that
// one other source sentence alone holds, or two rewrite sentences claim one
// source sentence while the one at a claimant's own place has none (parallel
// sentences: that claimant keeps its place). Rewrites reorder sentences, so a
// lock that pairs numbers sentence by sentence must not pair by index alone.
std::vector<std::size_t> source_sentence_of(const std::vector<std::u32string>& source_sents,
                                            const std::vector<std::u32string>& rewrite_sents);

// The sentence frame: when both texts cut into the same number of sentences,
// `step` runs on every rewrite sentence with the source sentence it was made
// from and the results are joined; otherwise it runs once on the whole texts.
std::u32string in_sentence_frame(std::u32string_view orig, std::u32string_view rewrite,
                                 const lock_step& step);

// Whether the i-th number of the rewrite may take the facts of the i-th
// number of the source (positional pairing): the clause (cut after
// ，,；;。！？!?) holding the rewrite's number must be made from the clause
// holding the source's, that is, no other source clause is more similar to
// it, and where the two clauses hold equally many numbers, the two must
// stand at the same place among them. Rewrites swap clauses inside a
// sentence (乙厂有50人，甲厂有30人。), where pairing by position alone would
// swap facts. Built per pair of texts from the start positions of both
// texts' numbers (equally many); answers are computed on demand and kept.
//
// `partner` goes one step further for a rewrite that merges or reorders
// clauses: where the i-th numbers do not agree, the rewrite's number takes
// the facts of the number at its own place in the one source clause its
// clause is made from (most similar, and clearly so), when that clause
// holds as many numbers; npos when there is no such number.
class clause_pairing {
 public:
  clause_pairing(std::u32string_view orig, std::u32string_view rewrite,
                 std::vector<std::size_t> orig_starts, std::vector<std::size_t> rewrite_starts);
  bool agrees(std::size_t i);
  std::size_t partner(std::size_t i);

  // Inside one source clause the numbers are paired by position only while
  // the rewrite keeps their order. Where a rewrite number has the value of
  // another number of its partner's clause (价格涨到了150元，原来是100元 for
  // 价格从100元涨到150元), it takes that number as its partner, unless its
  // neighbouring words and unit are more like those of its partner by
  // position (a rewrite that swapped the two facts); the numbers left over
  // pair with those left in the clause where that is clear (one each, or one
  // unit or measure word in common), and with none otherwise. `ends` and
  // `values` are per number, as the starts given at construction; a value
  // that cannot be read is NaN.
  // Partners given from outside (by what the numbers count), one per
  // rewrite number, npos for none; they replace every other answer.
  void use_partners(std::vector<std::size_t> partners) { reordered_ = std::move(partners); }

  void follow_reordering(const std::vector<std::size_t>& orig_ends,
                         const std::vector<std::size_t>& rewrite_ends,
                         const std::vector<double>& orig_values,
                         const std::vector<double>& rewrite_values);

 private:
  using clause = text::piece_span;
  struct placed {
    std::size_t clause, ordinal;
  };
  static std::vector<clause> cut(std::u32string_view s);
  static std::vector<placed> place(const std::vector<clause>& cs,
                                   const std::vector<std::size_t>& starts);
  double ratio(std::size_t source_clause, std::size_t rewrite_clause) const;
  double best_ratio(std::size_t rewrite_clause);
  std::u32string_view orig_, rewrite_;
  std::vector<clause> oc_, nc_;
  std::vector<placed> op_, np_;
  std::vector<std::size_t> o_count_, n_count_;  // numbers per clause
  std::vector<double> best_;  // per rewrite clause: best ratio to a source clause, -1 unknown
  std::vector<std::size_t>
      best_from_;  // per rewrite clause: the one closest source clause, or npos
  std::vector<std::size_t> orig_starts_, rewrite_starts_;
  std::vector<std::size_t> reordered_;  // per rewrite number: its partner, once reordering is read
  std::size_t positional_partner(std::size_t i);
};

// The start positions of a list of matches (number matches or regex matches).
template <typename Match>
std::vector<std::size_t> starts_of(const std::vector<Match>& matches) {
  std::vector<std::size_t> out;
  out.reserve(matches.size());
  for (const auto& m : matches) {
    if constexpr (requires { m.start(); })
      out.push_back(m.start());
    else
      out.push_back(m.start);
  }
  return out;
}

// The position of the rewrite that corresponds to position `pos` of the
// source: the source sentence holding `pos` is paired with the rewrite
// sentence made from it, and the matcher's alignment of that pair maps the
// offset (proportionally inside a changed stretch).
std::size_t aligned_position(std::u32string_view orig, std::u32string_view rewrite,
                             std::size_t pos);

// Of the occurrences of `needle` in `text`, the one nearest to `near` (the
// later one on a tie); npos when there is none.
std::size_t nearest_occurrence(std::u32string_view text, std::u32string_view needle,
                               std::size_t near);

// True when text[start, end) is a whole number: no decimal digit or decimal
// point directly before it or after it.
bool whole_number_at(std::u32string_view text, std::size_t start, std::size_t end);

// The last occurrence of `needle` at which `ok(position)` holds; npos when
// there is none.
std::size_t rfind_if(std::u32string_view text, std::u32string_view needle,
                     const std::function<bool(std::size_t)>& ok);

// The whole numbers of `text` as [start, end) spans: the maximal runs of
// decimal digits and points, in text order.
std::vector<std::pair<std::size_t, std::size_t>> whole_number_spans(std::u32string_view text);

// The partner of every rewrite number (given by start positions) by what
// it counts: a number whose fact (value, unit or measure word and noun) the
// source holds pairs with a source number of that fact, its partner in
// `base` first; a changed number pairs with the one source number left
// that counts the same thing (same unit and noun), or, where the source
// has none left that does, with its partner in `base` when that one is
// left too; npos otherwise. `base` holds the partners found by place.
std::vector<std::size_t> partners_by_fact(std::u32string_view orig, std::u32string_view rewrite,
                                          const std::vector<std::size_t>& orig_starts,
                                          const std::vector<std::size_t>& rewrite_starts,
                                          const std::vector<std::size_t>& base);

// `partners_by_fact` over a pairing's own partners, written back into it;
// nothing is read when every pair writes its number as the source does.
void pair_by_fact(clause_pairing& pairing, std::u32string_view orig, std::u32string_view rewrite,
                  const std::vector<std::size_t>& orig_starts,
                  const std::vector<std::size_t>& rewrite_starts, bool all_alike);

// The numbers of a source and a rewrite (as `_num_matches` reads them) with
// their clause pairing: what every lock that writes a source number's facts
// at its rewrite partner starts from. No value when the source holds no
// number or the counts differ; such a lock then leaves the text as it stands.
struct paired_numbers {
  std::vector<num_match> orig, rewrite;
  clause_pairing pairing;
};

// What a rewrite number that belongs to a clock time has to do with its
// partner's: where both belong to the same time written in two forms (14:15
// for 下午2点15分, 20:00 for 晚上8点) their digits differ but the time is the
// same, and a lock that wrote the source's digits would turn a 24-hour time
// into a 12-hour one. Where the rewrite writes another time as HH:MM (14:50
// for 下午2点15分), the source's time goes back in that form (14:15): the
// last number of the rewrite's time carries the replacement of the whole
// time, the others nothing to do.
struct clock_fix {
  bool clock = false;  // the rewrite number belongs to a clock time its partner's time decides
  bool replace = false;  // write `text` over [start, end) of the rewrite
  std::size_t start = 0, end = 0;
  std::u32string text;
};
std::vector<clock_fix> clock_fixes(std::u32string_view orig, std::u32string_view rewrite,
                                   const std::vector<num_match>& om,
                                   const std::vector<num_match>& nm, clause_pairing& pairing);
// `clause_pairing::follow_reordering` with the ends and values of two
// lists of number matches.
void follow_reordering(clause_pairing& pairing, const std::vector<num_match>& orig,
                       const std::vector<num_match>& rewrite);
std::optional<paired_numbers> pair_numbers(std::u32string_view orig, std::u32string_view rewrite);

// The frame of a lock that writes source partners' facts at rewrite
// numbers: `fix(out, numbers, i)` runs for each rewrite number from the
// last to the first, so that an edit of `out` (the rewrite) at the i-th
// number leaves the positions of the earlier ones as they are. The rewrite
// as it stands when `pair_numbers` gives no value.
using number_fix = std::function<void(std::u32string& out, paired_numbers& numbers, std::size_t i)>;
std::u32string fix_from_the_last(std::u32string_view orig, std::u32string_view rewrite,
                                 const number_fix& fix);

// `in_sentence_frame` on both texts with their decimal points normalised
// (`normalise_points` with the middle dot).
std::u32string in_point_frame(std::u32string_view orig, std::u32string_view rewrite,
                              const lock_step& step);

// The maximal runs of characters for which `in_run` holds, as [start, end)
// spans in text order.
std::vector<std::pair<std::size_t, std::size_t>> runs_where(std::u32string_view text,
                                                            bool (*in_run)(char32_t));

}  // namespace scriv::fidelity::detail
