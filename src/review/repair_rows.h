// Internal to src/review.
// The repairs of a paragraph a reviewer corrected, as rows run under the
// guard of its source paragraph: one table for both review paths, a rewrite
// route's review of one paragraph (apply_review.cpp) and the page's review
// of an article (review_route.cpp). The repairs both paths make are the same
// rows; each path runs them in its own order.
//
// A step may put a line break inside the paragraph, which would split it in
// two when the article is put together; each path makes it one paragraph
// again as it always has: a rewrite route's review runs the stripped lines
// together after the doubled openers, the page's review joins the
// paragraphs `split_paragraphs` finds, after the echo repair as well.
//
// Rows without state, shared by every thread. The echo repair and the
// closing rewrite may regenerate the paragraph on the engine (they block
// for it; see review_repair.h).
#pragma once

#include <span>

#include "facts/facts.h"
#include "facts/steps.h"

namespace scriv::review {

// A rewrite route's repairs of a reviewer's answer, in order: the echo
// repair (`_post_review_echo_fix`, regenerating only with `allow_regen`),
// doubled openers, the paragraph's structure, extra openers and overlapping
// marks.
std::span<const facts::text_step> answer_repair_steps(bool allow_regen);

// The page's echo repair of a corrected paragraph (it may regenerate it).
const facts::text_step& post_review_echo_fix_step();

// The page's steps for every corrected paragraph: punctuation (heading and
// list marks as the source writes them), numerals and doubled openers.
std::span<const facts::text_step> corrected_paragraph_steps();

// Then, for a corrected paragraph that pairs with its source paragraph (the
// guard's source): the paragraph's structure, extra openers, overlapping
// marks, and one more rewrite when it still copies that paragraph (a block
// of 25 characters, or a ratio above 0.8).
std::span<const facts::text_step> paired_paragraph_steps();

}  // namespace scriv::review
