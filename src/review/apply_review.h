// Applying a review to one rewritten paragraph of per-paragraph mode: the
// review step of both rewrite routes.
//
// `apply_review` sends the source paragraph and its rewrite to the review
// endpoint, puts the source's numbers and units back into the answer, mends
// an answer that fell back to the source wording or came back garbled (by
// regenerating on the engine when `allow_regen` and the machine allow, else
// without the engine), cleans its sentence openers and punctuation, and keeps
// the rewrite instead when the review brought the paragraph much closer to
// its source. Each of these local repairs runs under the fact guard of the
// source paragraph (facts/facts.h): one that would lose a source fact the
// reviewed text held, a paragraph or a heading is undone, with the guard's one
// console line. The hard errors the reviewer corrected are then learnt as
// lessons (see yanlan_brain_local.h), compared between the text that went to
// the review and the reviewer's own answer.
//
// An empty `claude_key` / `claude_url` means those of the review
// configuration; the stored key goes only to the stored endpoints. The
// arguments are borrowed for the call only (the function keeps nothing);
// the caller owns the returned text.
//
// Blocking: the call holds its thread for the review request (up to three
// attempts per endpoint, 180 s per wait), for a regeneration on the engine
// when the repair asks for one, and for the error store's lock. The lesson
// upload, when one is due, runs on a thread of its own and is not waited for.
//
// Thread-safe: it keeps no state and may run on any number of threads at
// once (it shares the review configuration, the rules cache, the error store
// and the engine, which guard themselves). It never throws: a failure after
// the review answered gives back `text` as passed in, as though no review
// had taken place. Prints only the review call's own "[review]" lines (keys
// masked), the overlong compression's line and the guard's lines.
#pragma once

#include <string>
#include <string_view>

#include "facts/facts.h"

namespace scriv::review {

// Returns the paragraph text to use in place of `text`, the rewrite of the
// source paragraph of `guard` (the guard the caller holds): `text` itself for a
// line held back from review (review/review_scope.h: a heading, a summary,
// a line passed through as written), the text that went to the review when
// there was no usable answer or the answer is that text apart from white
// space, otherwise the reviewed text.
std::u32string apply_review(std::u32string_view text, const facts::fact_guard& guard,
                            std::u32string_view claude_key = {},
                            std::u32string_view claude_url = {}, bool allow_regen = false);

// `apply_review`, and whether a reviewer's answer stands behind the text
// (false for a heading or summary, no usable answer, or a failure after the
// answer), so a caller can say which paragraphs were reviewed.
// When no answer stands behind the text, `failure` says why for the writer
// (empty for a heading or summary, which is never sent); `changed` tells an
// answer that corrected something from one that gave the text back as sent.
// `changed` is true only when `text` differs from the text passed in, character
// for character; `unconfigured`: no review key or address is configured, so
// none was asked; `held`: the line is held back from review and was not sent.
struct review_outcome {
  std::u32string text;
  bool answered = false;
  std::u32string failure{};
  bool changed = false;
  bool unconfigured = false;
  bool held = false;
};
review_outcome apply_review_outcome(std::u32string_view text, const facts::fact_guard& guard,
                                    std::u32string_view claude_key = {},
                                    std::u32string_view claude_url = {}, bool allow_regen = false);

// The text `apply_review` sends for review: on the small model family the
// rewrite cut back to about its source's length (the overlong compression,
// under the guard of `orig` the caller holds); a line held back from review,
// and any rewrite on another model, as it is. What a rewrite gets from the
// review step when no review is asked.
std::u32string text_for_review(std::u32string_view text, const facts::fact_guard& guard);

}  // namespace scriv::review
