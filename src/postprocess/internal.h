// Internal to src/postprocess.
// Helpers shared by the post-processing sources; not part of the folder's
// contract.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "facts/facts.h"
#include "facts/steps.h"
#include "postprocess/postprocess.h"
#include "text/cn_numerals.h"
#include "text/regex.h"
#include "text/vocab.h"

namespace scriv::postprocess::detail {

// Compile-time guard for the fixed tables: a std::array given fewer rows
// than its size would hold empty entries, and an empty phrase matches
// everywhere.
template <typename Array>
constexpr bool all_filled(const Array& rows) {
  for (const auto& row : rows) {
    if constexpr (requires { row.phrase; }) {
      if (row.phrase.empty()) return false;
    } else {
      if (row.empty()) return false;
    }
  }
  return true;
}

// Applies an ordered phrase table row by row, each row replacing every
// occurrence of its phrase (left to right, without overlap) in the text the
// earlier rows left. A row whose replacement extends its phrase (the phrase
// is a subsequence of the replacement) is skipped at a place where the part
// it would add already stands next to the phrase, so a row never re-applies
// to its own result ("旗舰机型" stays, "很重要的意义" stays).
//
// With `as_words` a phrase is replaced only where it stands as a word of its
// own: outside 《》 titles and quotations, as whole words by the word
// dictionary (负责 in 负责人, 管理 in 管理局 and 开始 in 一开始 stay), not a
// noun inside a compound name (权力 in 权力机关), and only by a replacement
// that is itself a word or made of words (这块 never becomes 这片).


// True when s holds at least one of `chars`: a cheap test that lets a step
// skip a whole-text pass that could not match anyway.
bool holds_any(std::u32string_view s, std::u32string_view chars);

// Markdown list markers: a line that opens with one of them and a space.
inline constexpr std::u32string_view LIST_MARKERS = text::MARKDOWN_BULLETS;

// True when s[i] is a list marker that opens its line (after indentation)
// and is followed by a space or tab.
bool is_list_marker_at(std::u32string_view s, std::size_t i);

// True when the source has list items marked at line starts ("- 身份证"):
// the writer's list, whose markers the typesetting steps keep.
bool source_has_list_markers(std::u32string_view source);

// True when the source has heading lines marked with 1 to 6 "#" and a space:
// the writer's markdown headings, whose marks stay on the rewrite's heading
// lines.
bool source_has_heading_marks(std::u32string_view source);

// True when `line` opens with 1 to 6 "#" and what follows reads as a heading.
bool is_marked_heading_line(std::u32string_view line);

// Heading marks matched by `heading_marks` (a pattern of "#" runs at line
// starts) go; with `keep_headings` (the source marks its headings with "#")
// those of a heading line stay: a "# " heading stays a heading of its own.
std::u32string drop_heading_marks(std::u32string_view s, const text::regex& heading_marks,
                                  bool keep_headings);

// The numeral characters of the Chinese percent forms ("六十%").
constexpr std::u32string_view CN_NUMERALS = text::CN_NUMERAL_CHARS;

// A step of the text alone as a row's edit: it needs nothing of the guard.
template <typename Step>
auto of_text(Step step) {
  return [step = std::move(step)](std::u32string_view t, const facts::fact_guard&) {
    return std::u32string(step(t));
  };
}

// Whether a sentence of a step's output is the writer's: it has a close
// counterpart in the source (facts::has_counterpart), read once by the
// chain's guard. A guard of no source: nothing is the writer's.
class writers_sentences {
 public:
  explicit writers_sentences(const facts::fact_guard& guard) : guard_(guard) {}
  bool holds(std::u32string_view sentence) {
    const facts::fact_guard* g = guard();
    return g != nullptr && g->has_counterpart(sentence);
  }
  // Whether an echoed prompt rule is the writer's sentence after all: it
  // matches a source sentence, or it holds a source fact that `whole` (the
  // text it stands in, the same at every call) writes nowhere else. An echo
  // whose numbers the text keeps elsewhere (⟦数字锁定⟧本段包含这些数字：12%。
  // before the sentence that says 12%) is the engine's and goes.
  bool keeps_echo(std::u32string_view sentence, std::u32string_view whole) {
    const facts::fact_guard* g = guard();
    if (g == nullptr) return false;
    if (g->matches_a_sentence(sentence)) return true;
    const std::vector<facts::fact> held = facts::lost_facts(g->sheet(), sentence, U"");
    if (held.empty()) return false;
    if (!whole_keys_) {
      whole_keys_.emplace();
      for (const facts::fact& f : facts::read_facts(whole).facts) ++(*whole_keys_)[f.key];
    }
    std::unordered_map<std::u32string, std::size_t> mine;
    for (const facts::fact& f : facts::read_facts(sentence).facts) ++mine[f.key];
    for (const facts::fact& f : held) {
      const auto it = whole_keys_->find(f.key);
      if (it == whole_keys_->end() || it->second <= mine[f.key]) return true;
    }
    return false;
  }

 private:
  const facts::fact_guard* guard() const { return guard_.source().empty() ? nullptr : &guard_; }
  const facts::fact_guard& guard_;
  std::optional<std::unordered_map<std::u32string, std::size_t>> whole_keys_;
};

// Applies an ordered phrase table row by row (see above), unguarded.
std::u32string apply_phrase_rows(std::u32string_view text, std::span<const phrase_row> rows,
                                 bool as_words = false);
// The same table as one step of a chain (outside the protected spans, one
// judgement, its undo naming the rows that acted). The row keeps what acted
// for its undo: one row serves one run of its chain at a time.
facts::text_step phrase_table_step(std::string_view table, std::span<const phrase_row> rows,
                                   bool as_words = false);

// A quotation of the source: its marks and its words.
struct quotation {
  char32_t open, close;
  std::u32string_view words;
};

// What the punctuation normalisation reads of the source, read once for a
// chain (the guarded chain runs the normalisation on every part between the
// protected spans). Borrows `source` for its lifetime.
struct punctuation_evidence {
  explicit punctuation_evidence(std::u32string_view source);
  // clean_english_punctuation(text, source).
  std::u32string normalise(std::u32string_view text) const;

  std::u32string_view source;
  bool keep_headings = false, keep_lists = false;
  // The forms the source writes its values in: clock times with an ASCII
  // colon (9:00), ratios or scores with one (1:3), clock-time ranges with an
  // ASCII tilde (9:00~11:00). A rewrite's value of that kind keeps the form;
  // a value of another kind takes the Chinese one (a source's 9:00 leaves
  // 比分3：2 as the Chinese text writes it).
  bool clock_colons = false, ratio_colons = false, clock_tildes = false;
  std::vector<quotation> quotes;
};

// The punctuation normalisation as a row, with what it reads of the source
// read once for the chain (it runs on every part between the protected
// spans).
facts::text_step punctuation_step(std::shared_ptr<const punctuation_evidence> evidence);

}  // namespace scriv::postprocess::detail
