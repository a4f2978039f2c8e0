// Internal to src/facts.
// What the guard knows of its source beyond its facts: the words of its
// verbatim runs (for the protected spans), its quotations, list markers and
// heading lines, and the set of its characters. Built once per guard, read
// only afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "facts/facts.h"

namespace scriv::facts {

// The facts of `text` alone, without its paragraphs and headings: what the
// guard reads on the sentences an edit touched.
std::vector<fact> read_facts_only(std::u32string_view text);

// A character of the plain text around the protected runs: Han characters
// and the common Chinese punctuation. Everything else but white space is
// what a protected run holds.
bool plain_char(char32_t c);

// Where the words of a verbatim run stand: runs are cut into words (letters
// and digits with the marks inside them), single brackets and quotation
// marks, and white-space runs; a protected span is a sequence of whole words.
struct word {
  std::size_t start = 0, end = 0;
  bool space = false;
};
// The words of `text[range]` that belong to runs, one vector per run.
std::vector<std::vector<word>> run_words(std::u32string_view text, span range);

// A quotation mark of either end (“”‘’「」『』").
bool quote_mark(char32_t c);

// A character that joins the word it stands in (what a run holds but white
// space and brackets).
bool word_char(char32_t c);
// The first occurrence of `needle` in `hay` from `from` that cuts no word
// (a 3 inside 350 is none), npos when none; and how many there are.
std::size_t find_word(std::u32string_view hay, std::u32string_view needle, std::size_t from);
std::size_t word_occurrences(std::u32string_view hay, std::u32string_view needle);

// The automaton's transitions: (state << 32 | word id) -> state, in one
// open-addressed table. A source of a million words has millions of them; a
// node-based map would spend more on its nodes and their cache misses than
// the whole guard spends on anything else.
class transition_table {
 public:
  int get(std::uint64_t key) const;  // -1 when there is none
  void put(std::uint64_t key, int state);
  std::size_t size() const { return used_; }

 private:
  static constexpr std::uint64_t EMPTY = ~std::uint64_t{0};  // no state reaches 2^32 - 1
  std::size_t slot_of(std::uint64_t key) const;
  void grow();
  std::vector<std::uint64_t> keys_;
  std::vector<int> states_;
  std::size_t used_ = 0;
  int shift_ = 64;  // 64 - log2 of the table's size: the hash's top bits pick the slot
};

struct source_index {
  explicit source_index(std::u32string_view source);
  // The word ids point into `text`: never copied.
  source_index(const source_index&) = delete;
  source_index& operator=(const source_index&) = delete;

  // Every sequence of whole words of the source's runs, as a suffix automaton
  // over word ids: `step` walks one word on from a state (-1 when no
  // sequence goes on with that word).
  int step(int state, int word_id) const;
  int word_id(std::u32string_view w) const;  // -1 for a word the source lacks
  struct state {
    int len = 0, link = -1;
  };
  std::vector<state> states;
  transition_table next;  // (state << 32 | word id) -> state
  std::u32string text;  // the source, which the word ids' keys point into
  std::unordered_map<std::u32string_view, int> ids;

  // Quotations: open mark, inner text, close mark; whole ones as written.
  struct quotation {
    char32_t open, close;
    std::u32string inner;
  };
  std::vector<quotation> quotations;
  std::unordered_set<std::u32string> whole_quotations;
  std::unordered_set<std::u32string> markers;   // list markers at line starts, with their space
  std::unordered_set<std::u32string> headings;  // heading lines, stripped
  std::unordered_set<char32_t> chars;

 private:
  std::vector<std::vector<int>> out_;  // each state's word ids, for cloning (while it is built)
  void extend(int id, int& last);
};

// The protected spans of `text` that meet `range`, sorted and disjoint;
// quotations are looked for in `context` (a wider stretch around `range`), so
// that a quotation whose closing mark stands after the sentence's end counts.
std::vector<span> spans_in(const source_index& index, std::u32string_view text, span range,
                           span context);

// The list marker at a line start `pos` of `text` ("- ", "1. ", "（2）", "一、",
// "①", "# "), with the white space after it; empty when none.
std::size_t marker_end(std::u32string_view text, std::size_t pos);

// What the fact reader reads numbers with (values.cpp).
namespace value_text {

using std::u32string;

struct unit_hit {
  std::size_t end = 0;
  u32string key;
};

// The unit at `pos`, longest written form first.
std::optional<unit_hit> unit_at(std::u32string_view s, std::size_t pos);
// Exact decimal text of a value: integer digits, fraction digits, times ten
// to the `shift`. "0012", "50", 2 gives "1250".
std::u32string canon(std::u32string ip, std::u32string fp, int shift);
std::u32string int_text(long long v);
// The power of ten of a Chinese place character (十 1 ... 亿 8), 0 for none.
int magnitude(char32_t c);
// The value of a Chinese digit character (〇, 零 and 两 included).
int cn_digit_value(char32_t c);
// A run of Chinese digit characters read digit by digit (二〇二四 is 2024).
std::u32string positional(std::u32string_view run);

}  // namespace value_text

}  // namespace scriv::facts
