// The segment-mode rewrite of the non-streaming route in per-paragraph mode:
// the article's global terms once, every paragraph cut into pieces of about
// 260 characters, the pieces generated in serial batches of `BATCH_SIZE`
// (each batch with the largest token budget of its pieces), and every
// paragraph finished in a fixed chain under the fact guard of its source:
// join its pieces, repair invented questions, correct known wrong word forms,
// give it a closing full stop and drop echoed prompt rules. Each piece sent
// to the engine is read once into its guard, which all its attempts share,
// and a paragraph sent whole has its closing steps judged under it too. A
// paragraph none of whose pieces went to the engine is its source, character
// for character.
//
// Runs on the caller's thread and blocks for every engine call, one after
// another; keeps no state and prints nothing, so any number of requests may
// run it at once. Engine failures, a failed engine start among them, do not
// throw: they show in the records' outcome (the caller decides what stands in
// for a paragraph the engine gave nothing for). Exceptions: the pattern
// exceptions (text/regex.h).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "facts/facts.h"

namespace scriv::article {

// Pieces per batch.
inline constexpr int BATCH_SIZE = 4;

enum class segment_outcome {
  rewritten,        // the engine gave text for at least one piece
  passed_through,   // headings, summary lines, single short sentences: no engine call
  nothing_from_engine,  // the paragraph needed the engine and got no text: `new_text` is empty
};

// One record per paragraph: {orig, new} as the route answers it, and how
// `new_text` came about.
struct segment_record {
  std::u32string orig;
  std::u32string new_text;
  segment_outcome outcome = segment_outcome::rewritten;
  // What a review of `new_text` came to, when one was asked (the route's
  // review step fills it): a reviewer's answer stands behind the text, and
  // whether it corrected anything, or why none does.
  bool review_asked = false;
  bool reviewed = false;
  bool review_changed = false;
  std::u32string review_failure{};
  // No review key or address is configured: skipped without a call.
  bool review_skipped = false;
  // Why the chain gave it its source back, for the reply; empty when not.
  std::string kept{};
};

// The guard of paragraph `i` of the list, read by the caller (once, when
// first asked): the segment step judges the paragraph, and a paragraph sent
// whole its piece, under it, so the caller's own steps share that reading.
using paragraph_guards = std::function<const facts::fact_guard&(std::size_t i)>;

// One record per paragraph of `paras`, in order. A piece the engine gave
// nothing for is taken from the source when other pieces of its paragraph
// were rewritten, so no text is lost inside a paragraph. `new_text` is also
// empty when echo removal left nothing of the rewrite. An empty list makes
// no engine request.
// `guard_of` (none: the step reads its own) gives each paragraph's guard.
std::vector<segment_record> rewrite_segments(const std::vector<std::u32string>& paras,
                                             bool strict = true, double level = 2,
                                             const paragraph_guards& guard_of = {});

}  // namespace scriv::article
