// What a review may touch, shared by every road that reviews (the review
// route, the per-paragraph reviews, the whole-article and the closing
// reviews): the lines a review leaves alone, an answer that gives the text
// back unchanged, and a whole text's answer put back paragraph by paragraph.
//
// A heading, a summary line and a line the rewrite passed through as its
// source wrote it (a single short sentence never sent to the engine) are
// the writer's own: a reviewer asked about them has nothing to correct, and
// an answer about something else would pass the relatedness test on so
// little text. Such a line is never sent, never replaced and never marked
// reviewed.
//
// Pure functions; safe on any thread. Exceptions: the pattern exceptions of
// the paragraph model (text/regex.h) and std::bad_alloc.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scriv::review {

// True when the line `text`, whose source line is `source` (empty when
// not known), is held back from every review: either of them a heading or
// a summary line, or `text` its source as written where the source passes
// the rewrite unchanged (a single short sentence).
bool held_from_review(std::u32string_view source, std::u32string_view text);

// True when `answer` is `sent` apart from white space: a reviewer that
// corrected nothing. Such an answer changes nothing, not even the text's
// white space.
bool same_but_white_space(std::u32string_view sent, std::u32string_view answer);

// The part of a whole text that goes to one review call.
struct review_selection {
  std::vector<std::u32string> paragraphs;  // the text's paragraphs
  std::vector<bool> held;                  // per paragraph: left out of the review
  std::u32string source;                   // sent as the source
  std::u32string text;                     // sent for review: the paragraphs not held, "\n\n" between
  std::vector<std::size_t> sent;           // the indices of those paragraphs
};

// Selects the paragraphs of `text` to review against `source`. When both
// have as many paragraphs, each pairs with its source paragraph (and the
// source sent is the pairs' sources); otherwise a paragraph is held when it
// is a heading or summary line or stands as a source line that passes the
// rewrite unchanged, and the source is sent without such lines. `held`
// (when given, one entry per paragraph of `text`) holds back more
// paragraphs (those that kept their source). When nothing is held back,
// both texts are sent as they came.
review_selection select_for_review(std::u32string_view source, std::u32string_view text,
                                   const std::vector<bool>& held = {});

// What one answer to a selection comes to, per paragraph of the text.
struct merged_review {
  // The text's paragraphs with the answer's in place; nothing when the
  // answer cannot be placed (its paragraphs do not pair with those sent
  // while some were held back), and `failure` says why.
  std::optional<std::vector<std::u32string>> paragraphs;
  std::vector<bool> answered;   // the paragraph stands on the answer (corrected or confirmed)
  std::vector<bool> corrected;  // the answer changed it
  std::size_t failed = 0;       // paragraphs sent whose answer was no rewrite of them
  std::u32string failure;       // why, when `failed` or nothing placed
};

// Places `answer` (a reviewer's answer to `selection.text`) paragraph by
// paragraph: an answer paragraph that is its paragraph apart from white
// space confirms it (the paragraph stays as it is), one that is no rewrite
// of it (checks::is_rewrite_of) leaves it as it is and counts as failed,
// any other replaces it. An answer with another paragraph count replaces
// the whole text only when nothing was held back.
merged_review merge_review(const review_selection& selection, std::u32string_view answer);

// A whole text reviewed in one call against its source (the whole-article
// review of the rewrite routes): the selection sent with the caller's key
// and endpoint (empty: the configuration's), the answer merged back.
// `text` is the reviewed text, its paragraphs "\n\n" apart, only when the
// review corrected a paragraph; nothing otherwise, so the caller's text
// stands as it is. Blocks for the review call (review/review_call.h).
struct text_review {
  std::optional<std::u32string> text;
  bool asked = false;      // some paragraph went to the review call
  bool answered = false;   // a reviewer's answer stands behind some paragraph
  std::size_t failed = 0;  // paragraphs sent that got no usable answer
  std::u32string failure;  // why no answer stands behind some paragraph
  bool unconfigured = false;  // skipped without a call: no key or address
};
text_review review_text(std::u32string_view source, std::u32string_view text, double timeout_s,
                        std::u32string_view claude_key = {}, std::u32string_view claude_url = {},
                        const std::vector<bool>& held = {});

}  // namespace scriv::review
