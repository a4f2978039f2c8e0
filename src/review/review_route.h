// The page's review of a finished rewrite: route POST "/api/review".
//
// The body names the source article `content` and its de-AI text `deai`
// (both required), and optionally `claude_key` and `claude_url`. When both
// texts have the same number of paragraphs, each pair is reviewed on its own,
// one after another; otherwise the whole texts go in one review. Headings,
// summary lines and lines kept as their source wrote them are never sent
// (review/review_scope.h). A paragraph whose answer is its text apart from
// white space stays as it came; a corrected one is repaired against the
// source, normalised (punctuation, Chinese numerals, sentence openers) and
// rewritten once more when it still copies its source, each step under the
// source's fact guard. Nothing is learnt from this review (no lessons
// recorded).
//
// The stored review key goes only to the stored endpoints: a `claude_url` of
// the caller's that is not one of them is reviewed only with the caller's own
// `claude_key` (the review call decides this, not the route).
//
// Runs on the request's thread and blocks for every review call in turn (each
// up to three attempts per endpoint, all within one review's wait of 180 s;
// after a call that ran out of it, the rest keep their text without a call)
// and for any regeneration on the engine. A client that goes away stops the
// review calls and regenerations at once.
// Thread-safe; never throws. Prints one "[review] 收到 claude_key: ..." line
// with the key masked to its first six characters. Replies, status 200:
// {"success": true, "result": ..., "reviewed_paragraphs": [the result's
// paragraphs a reviewer's answer stands behind], "changed": whether the
// result differs from `deai` at all, "failed": paragraphs sent that got no
// usable answer[, "review_error": why]} (with nothing corrected, "result"
// is `deai` as it came), {"success": false, "error": "缺少内容"}
// for missing texts, {"success": false, "error": why} when no review reached
// a reviewer (no key, the endpoint's error: the text stays the caller's), or
// {"success": false, "error": ...} for a field that is not text or a failure
// during the work.
#pragma once

#include "text/http_message.h"

namespace scriv::review {

text::route_reply api_review(const text::route_request& request);

}  // namespace scriv::review
