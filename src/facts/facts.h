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
// and may be shared between threads; `keep` reports each edit it undoes to
// the guard's sink (by default one console line) and never throws but
// std::bad_alloc and what the sink throws. Text holding an invalid code
// point gets std::invalid_argument from the paragraph model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
  // A number whose key ends with the first character of the noun after its
  // measure word (2个儿子: "2个儿").
  bool noun = false;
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

// A stretch of a text in code points, [start, end).
struct span {
  std::size_t start = 0, end = 0;
  bool operator==(const span&) const = default;
};

struct source_index;  // what the guard knows of its source beyond the facts

// One edit the guard put back: the step that made it, the first of what the
// hunk would have lost, and the hunk's two sides.
struct undo {
  std::string step;
  fact lost;
  std::u32string before;  // what stands again
  std::u32string after;   // what the step had written there
  bool operator==(const undo&) const = default;
};
// Where a guard reports its undos. A guard shared between threads calls it
// from each of them.
using undo_sink = std::function<void(const undo&)>;

// The console line of an undo: "[guard] STEP 已撤销: 会丢失「…」".
std::string undo_line(const undo& u);
// The sink of a guard given none: the undo's console line.
void write_undo_line(const undo& u);

class fact_guard {
 public:
  // Reads `source` once; the guard keeps its own copy. Each undo goes to
  // `sink` (none: its console line).
  explicit fact_guard(std::u32string_view source, undo_sink sink = {});

  // The protected spans of `text`, sorted and disjoint: what the source
  // writes verbatim and no step may rewrite. Maximal runs of `text` the source
  // writes as they stand that hold anything but Han characters and common
  // Chinese punctuation (Latin letters, digits, ASCII and mathematical marks,
  // brackets of every kind, sub- and superscripts, Greek letters, Roman and
  // circled numerals, emoji), matched whole word by whole word (a 3 of the
  // text is no 3 inside the source's 300); a quotation whose marks the source
  // has around the same text (all of it) or a close one (its two marks); a
  // list marker at a line start and a heading line, when the source has them.
  // A bare whole number (12, 1100) is a value, no written form: it is no span
  // of its own, and a step that writes it another way (十二) is judged by its
  // value. Digits with a mark, beside Latin text or with a leading zero
  // (3.5, 10:30, H1N1, 007) are written forms and stay spans.
  std::vector<span> protected_spans(std::u32string_view text) const;

  // True when the source holds the code point `c`: a step never deletes a
  // character the source holds.
  bool source_holds(char32_t c) const;

  // The net under every step, edit by edit. `before` and `after` are aligned
  // by sentences; each changed stretch (hunk) stands only when it loses no
  // source fact its `before` side held (per aligned sentence when both sides
  // hold as many sentences, so values swapped between parallel sentences are
  // a loss), no protected span of `before`, no paragraph and no heading. A
  // hunk that fails is put back as `before` wrote it and reported to the
  // sink, with what it would have lost. Only the sentences of the changed
  // hunks are read.
  // `before` is read, never kept: `text = guard.keep("step", text, step(text))`
  // copies nothing when the step changed nothing.
  std::u32string keep(std::string_view step, std::u32string_view before, std::u32string after) const;

  // What `keep` would object to, as the facts, spans, headings or paragraphs
  // (kind latin for a span, title for a heading or paragraph) the undone hunks
  // would lose; empty when `keep` returns `after` whole. A hunk whose fact
  // stands only in a hunk that is put back is put back too: a fact moved to
  // another sentence is never lost by keeping one half of the move.
  std::vector<fact> lost(std::u32string_view before, std::u32string_view after) const;
  // True when `keep(step, before, after)` would return `after`.
  bool accepts(std::u32string_view before, std::u32string_view after) const;

  // `has_counterpart(piece, source)` on the source read once.
  bool has_counterpart(std::u32string_view piece) const;
  // The sentence half of it: one of `piece`'s sentences matches some source
  // sentence with a ratio of at least 0.5.
  bool matches_a_sentence(std::u32string_view piece) const;

  const std::u32string& source() const { return source_; }
  const fact_sheet& sheet() const { return sheet_; }

 private:
  // A changed stretch: before[b0, b1) became after[a0, a1).
  struct hunk {
    std::size_t b0 = 0, b1 = 0, a0 = 0, a1 = 0;
  };
  struct judged {
    hunk where;
    std::vector<fact> lost;  // empty when the hunk stands
  };
  // Every hunk of the edit with what it would lose, in text order.
  std::vector<judged> judge(std::u32string_view before, std::u32string_view after) const;
  struct judging;  // one edit's hunks judged, with what they read of the whole texts
  // One hunk put back, with the first thing it would have lost.
  struct undone {
    fact what;
    std::u32string put_back, removed;  // the before side put back, the after side it replaced
  };
  // Puts back into `text` (the edit's after) every hunk that loses
  // something, judging again what is left until nothing more is lost; the
  // hunks put back, in the order they were. Where that would write a
  // sentence twice or drop one that both sides hold, the whole edit is put
  // back instead.
  std::vector<undone> settle(std::u32string_view before, std::u32string& text) const;
  // The rounds of `settle`, hunk by hunk.
  std::vector<undone> settle_hunks(std::u32string_view before, std::u32string& text) const;

  std::u32string source_;
  undo_sink sink_;
  fact_sheet sheet_;
  std::vector<std::u32string> sentences_;  // the source's sentences, stripped
  // Each source fact's kind and key, with the indexes of its facts in the sheet.
  std::unordered_map<std::u32string, std::vector<std::size_t>> keys_;
  std::shared_ptr<const source_index> index_;
  // A source number's key without its noun, to the key with it: 120张床位
  // and 床位120张 say one thing.
  std::unordered_map<std::u32string, std::u32string> bare_keys_;
  // The source key a fact of another text stands for, empty for none.
  std::u32string source_key(const fact& f) const;
};

// The guards of a list of sources (an article's paragraphs), each read once,
// by whichever thread first asks for it, and shared by every step after:
// one reading per source however many steps and re-runs judge under it. A
// source no step asks for is never read.
class source_guards {
 public:
  source_guards(std::vector<std::u32string> sources, undo_sink sink = {});
  source_guards(const source_guards&) = delete;
  source_guards& operator=(const source_guards&) = delete;

  const fact_guard& of(std::size_t i) const;
  std::size_t size() const { return sources_.size(); }

 private:
  const std::vector<std::u32string> sources_;
  const undo_sink sink_;
  mutable std::vector<std::once_flag> read_;
  mutable std::vector<std::optional<fact_guard>> guards_;
};

// How many guards this process has read from a source so far (a copy of a
// guard is no new reading). For tests and benchmarks that count how often a
// path reads its sources; safe from any thread.
std::uint64_t guard_readings();
// How many edits guards of this process have judged so far (a `keep` of a
// changed text under a source): for tests and benchmarks that count how often
// a path judges one edit; safe from any thread.
std::uint64_t guard_judgements();

// The closing mark that belongs to an opening quotation mark (“ ‘ 「 『 "
// ＂); '\0' for a character that opens no quotation.
char32_t closing_quote(char32_t open);

// Runs `edit` on each part of `text` outside `spans` (sorted and disjoint, as
// `protected_spans` gives them; each non-empty part between two spans on its
// own) and puts the spans back exactly as they stand between the edited parts.
// For steps that replace, normalise or delete: they never touch what the
// source writes verbatim.
std::u32string outside_protected(std::u32string_view text, const std::vector<span>& spans,
                                 const std::function<std::u32string(std::u32string_view)>& edit);

}  // namespace scriv::facts
