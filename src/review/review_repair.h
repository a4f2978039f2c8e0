// Review repair: a reviewer's corrected paragraph can fall back to the
// wording of its source (undoing the de-AI rewrite), come back garbled (a
// comparison that lost its object, doubled characters, a stray space), or
// lose an English term of the source. These operations detect those cases
// and mend them, by regenerating the paragraph from its source at the
// full-rewrite level when the engine runs on the GPU and memory allows, or
// else by the engine-free light rewrite of the given text.
//
// The locks, the echo removal, the closing full stop and every light rewrite
// here run under the fact guard of the source paragraph (facts/facts.h): an
// edit that would lose a source fact its input held is undone, with the
// guard's one console line; nothing else here prints. No state. The tests are pure. `_regen_echo_paragraph`
// blocks for its engine calls; a regeneration that fails, an exception
// included, falls back to the light rewrite, whose own exceptions pass on
// (postprocess.h). `_post_review_echo_fix` passes on what an operation it
// calls throws. Exceptions: the pattern exceptions (text/regex.h). Safe from
// any number of threads at once (the engine manager serves concurrent
// generations).
#pragma once

#include <string>
#include <string_view>

#include "facts/facts.h"

namespace scriv::review {

// True when `text` reads as garbled: 比 and a comparative directly before an
// end mark, a "than" form directly before punctuation, 两一 or a doubled
// 一/两/二/三, one ASCII space between Chinese characters (or before Chinese
// punctuation), or a doubled Chinese character outside the allowed doubles
// (渐渐, 好好, ...). A doubled character (or 两一) that the source `orig`
// holds as well is a word of the text (谢谢, 看看, 一一), not garble. False
// for empty text.
bool _has_garble(std::u32string_view text, std::u32string_view orig = {});

// True when some Latin term of `orig` (an ASCII letter followed by letters,
// digits or dots: GPT-4o gives GPT) is not a case-sensitive substring of
// `text`. False when `orig` has none.
bool _en_missing(std::u32string_view orig, std::u32string_view text);

// A new rewrite of the source paragraph `orig` (the source of `guard`, the
// guard the caller holds) to replace `text`: generated at level 5 (strict,
// the retry loop, echo blocks removed) and taken only
// when it is not garbled, not too close to the source (ratio below 0.78),
// passes the retry test and is no mild echo; then its numbers, units and
// amounts are locked to the source and it gets its closing full stop. Low
// memory, an engine not on the GPU, an empty or refused generation and any
// failure on the way give `_light_postprocess(text, orig)` instead.
std::u32string _regen_echo_paragraph(std::u32string_view text, const facts::fact_guard& guard);

// Repairs a reviewed paragraph `fixed` against its source `orig`, the source
// of `guard` the caller holds. When both have the same number of sentences
// of 8 or more characters, each such
// reviewed sentence that is more than 0.88 similar to its source sentence
// gets the engine-free rewrite (shorter sentences stay where they are); the
// result is regenerated (with `allow_regen`; else rewritten without the
// engine) when it still copies the source (a 25-character block or a ratio
// above 0.78), and regenerated when `allow_regen` and it is garbled or lost
// a Latin term. Otherwise a paragraph more than 0.65 similar to its source
// (or sharing a 25-character block) is rewritten without the engine and,
// still above 0.78 or garbled, regenerated when allowed; a garbled one is
// regenerated when allowed. Empty `fixed` or `orig`: `fixed` unchanged.
std::u32string _post_review_echo_fix(std::u32string_view fixed, const facts::fact_guard& guard,
                                     bool allow_regen = false);

}  // namespace scriv::review
