// Review repair: a reviewer's corrected paragraph can fall back to the
// wording of its source (undoing the de-AI rewrite), come back garbled (a
// comparison that lost its object, doubled characters, a stray space), or
// lose an English term of the source. These operations detect those cases
// and mend them, by regenerating the paragraph from its source at the
// full-rewrite level when the engine runs on the GPU and memory allows, or
// else by the engine-free light rewrite of the given text.
//
// No state; nothing here prints. The tests are pure. `_regen_echo_paragraph`
// blocks for its engine calls and never throws; `_post_review_echo_fix`
// passes on what an operation it calls throws. Safe from any number of
// threads at once (the engine manager serves concurrent generations).
#pragma once

#include <string>
#include <string_view>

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

}  // namespace scriv::review
