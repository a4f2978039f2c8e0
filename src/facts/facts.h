// The fact reader: what a text asserts, so that every step after the engine
// can be checked against the source. A fact is a number read by value with
// what it counts (its unit, or its measure word and the noun after it), a run
// of Latin letters and digits with the marks inside it (verbatim), or a title
// in 《》 or 〈〉 (verbatim). Forms do not matter: 百分之五 and 5%, 十八万 and
// 18万, 1,200 and 一千二百, 下午3点 and 15:00 read as the same fact; 2个儿子 and
// 2个女儿 are different facts.
//
// On top of the reader: the facts a step lost (`lost_facts`), the guard that
// keeps a step's output only when it lost none of the source's facts and no
// paragraph (`fact_guard`), and the counterpart test that deletion steps ask
// before they delete a sentence (`has_counterpart`).
//
// The reader and the free functions are pure: no state, safe to call from any
// number of threads at once. A `fact_guard` is immutable after construction
// and may be shared between threads; `keep` writes one console line when it
// undoes a step and never throws but std::bad_alloc. Text holding an invalid
// code point gets std::invalid_argument from the paragraph model.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace scriv::facts {

struct fact {
  enum class kind { number, latin, title } what = kind::number;
  // What compares: for a number its value in one canonical form with what it
  // counts ("180000", "5%", "2个儿子", "-5℃", "15:30", "1/3", "第3名"); for a
  // Latin run and a title the text itself (inner white space as one space).
  std::u32string key;
  std::u32string text;  // the text as written
  std::size_t start = 0, end = 0;  // code points
  bool operator==(const fact&) const = default;
};

struct fact_sheet {
  std::vector<fact> facts;  // in text order
  std::size_t paragraphs = 0;
  std::vector<std::u32string> headings;  // the paragraphs that read as headings, stripped
};

// The facts of `text`, its paragraph count and its headings.
fact_sheet read_facts(std::u32string_view text);

// The facts of `source` (as a multiset by key) that `before` held and
// `after` no longer holds: when the source holds a key twice, `before` once
// and `after` never, one fact is lost. In source order.
std::vector<fact> lost_facts(const fact_sheet& source, std::u32string_view before,
                             std::u32string_view after);

// True when `piece` (a sentence or a paragraph) has a close counterpart in
// `source`: one of its sentences matches some source sentence with a ratio
// of at least 0.5, or it holds a number, Latin run or title of the source.
// Steps that delete text never delete a piece that has one.
bool has_counterpart(std::u32string_view piece, std::u32string_view source);

class fact_guard {
 public:
  // Reads `source` once; the guard keeps its own copy.
  explicit fact_guard(std::u32string_view source);

  // `after` when it holds every source fact that `before` held, every source
  // heading that `before` held as a paragraph, and as many paragraphs as
  // `before` (or a count closer to the source's); otherwise `before`, and one
  // console line names `step` and what it would have lost.
  std::u32string keep(std::string_view step, std::u32string before, std::u32string after) const;

  // What `keep` would object to: the source facts lost, empty when none.
  std::vector<fact> lost(std::u32string_view before, std::u32string_view after) const;
  // True when `keep(step, before, after)` would return `after`.
  bool accepts(std::u32string_view before, std::u32string_view after) const;

  // `has_counterpart(piece, source)` on the source read once.
  bool has_counterpart(std::u32string_view piece) const;

  const std::u32string& source() const { return source_; }
  const fact_sheet& sheet() const { return sheet_; }

 private:
  std::u32string source_;
  fact_sheet sheet_;
  std::vector<std::u32string> sentences_;  // the source's sentences, stripped
  // Each source fact's kind and key, with the indexes of its facts in the sheet.
  std::unordered_map<std::u32string, std::vector<std::size_t>> keys_;
};

}  // namespace scriv::facts
