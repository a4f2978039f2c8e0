// The Ratcliff/Obershelp sequence matcher over code-point text: an exact port
// of the classic matcher (Python's difflib.SequenceMatcher with no junk
// function), so ratios agree with difflib's to the last bit (the vectors of
// tests/text/data/matcher_vectors.jsonl pin them):
//   - the second text is indexed by character;
//   - popular-character rule ("autojunk"): when the second text has 200 or
//     more characters, a character occurring in it more than len/100 + 1 times
//     (integer division) anchors no match; it can be switched off;
//   - longest-match tie-breaking (earliest in the first text, then in the
//     second), matching blocks with adjacent blocks merged, opcodes, and the
//     ratio 2*M/T, 1.0 for two empty texts.
// Thresholds all over the system depend on the third decimal of `ratio`, so
// this is not an approximation. A matcher is immutable after construction;
// it owns copies of both texts and computes its matching blocks once, so
// concurrent const use is safe. Nothing here prints, blocks or throws
// (except std::bad_alloc).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace scriv::text {

struct matching_block {
  std::size_t a = 0;     // start in the first text
  std::size_t b = 0;     // start in the second text
  std::size_t size = 0;  // length of the equal run
  bool operator==(const matching_block&) const = default;
};

enum class op_tag { equal, replace, del, insert };

struct opcode {
  op_tag tag = op_tag::equal;
  std::size_t i1 = 0, i2 = 0;  // span in the first text
  std::size_t j1 = 0, j2 = 0;  // span in the second text
  bool operator==(const opcode&) const = default;
};

// "equal", "replace", "delete", "insert".
const char* op_tag_name(op_tag tag);

class sequence_matcher {
 public:
  sequence_matcher(std::u32string_view a, std::u32string_view b, bool autojunk = true);

  // Longest equal run inside a[alo:ahi] and b[blo:bhi], with difflib's
  // tie-breaking and its extension over equal neighbours; bounds beyond the
  // texts are clamped to them, an empty range gives {alo, blo, 0}.
  matching_block find_longest_match(std::size_t alo, std::size_t ahi, std::size_t blo,
                                    std::size_t bhi) const;
  // Equal runs in order, ending with the sentinel {len(a), len(b), 0}.
  std::vector<matching_block> get_matching_blocks() const;
  std::vector<opcode> get_opcodes() const;
  // 2.0 * M / T (M the characters in the matching blocks, T both lengths
  // together), 1.0 when both texts are empty.
  double ratio() const;

  // A moved-from matcher may only be destroyed or assigned to.
  ~sequence_matcher();
  sequence_matcher(sequence_matcher&&) noexcept;
  sequence_matcher& operator=(sequence_matcher&&) noexcept;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// The system's similarity ratio of two texts (popular-character rule on).
// Order matters: the rule applies to the second text. Thread-safe; each
// thread keeps one work area sized by the largest pair it compared (let go
// again after pairs of more than 200,000 characters together).
double similarity(std::u32string_view a, std::u32string_view b);

// `similarity` at a cost linear in the texts' length, for the copy tests of
// whole articles, which may be megabytes long (the matcher's cost grows with
// the square of the length and more). A pair of at most
// `WHOLE_PAIR_LIMIT` code points together is compared whole, with
// `similarity`'s ratio; a longer one is cut into windows of
// `COPY_WINDOW` code points of `a` and the stretches of `b` at the same
// relative places, and the ratio is 2M/T over the matches of all windows: a
// copy still reads as one, a rewrite as a rewrite.
inline constexpr std::size_t WHOLE_PAIR_LIMIT = 20000;
inline constexpr std::size_t COPY_WINDOW = 2000;
double copy_similarity(std::u32string_view a, std::u32string_view b);

}  // namespace scriv::text
