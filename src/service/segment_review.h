// Internal to src/service.
// The review step of the non-streaming route's per-paragraph mode: every
// segment's rewrite is reviewed against its source in a small pool of worker
// threads, and the request's thread waits for the results under one overall
// deadline.
//
// The pool has min(2, max(1, n)) workers, which take the segments in
// paragraph order. The wait ends when every review has come in or when the
// deadline has passed, whichever is first; a segment whose review has not
// come in by then keeps its rewrite. The workers are never waited for: a
// review still queued when the wait ends is withdrawn, and one still
// running goes on in the background until its request stops (its text is
// dropped). The jobs run in the calling thread's request scope: once the
// request is cancelled, its client has gone or it has answered, no job
// makes a review or engine call any more, and the wait ends at once (within
// a tenth of a second), every segment keeping its rewrite.
//
// Thread-safe; the jobs own copies of everything they use (the reviewer is
// copied into each), so the caller may return at once. Never throws (a
// review that throws counts as no result) except std::bad_alloc and a
// failure to start a thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "review/apply_review.h"
#include "review/review_call.h"

namespace scriv::service {

// One review: (source paragraph, rewrite) -> the text to use; empty text
// means "keep the rewrite".
using segment_reviewer = std::function<std::u32string(const std::u32string& orig,
                                                      const std::u32string& text)>;

// The time the whole step may take, however long the article: one review's
// wait (180 s). A reviewer that stalls so costs the writer one wait, not one
// per round of the pool, and no review is asked of it after that (the ones
// still queued are withdrawn), as the review route does.
std::chrono::milliseconds segment_review_deadline();

// The writer's reason for a review not asked: the reviewer stalled on an
// earlier paragraph of the same rewrite.
inline constexpr std::u32string_view REVIEW_STALLED = U"审校接口没有在限定时间内回答";

// One rewrite's reviews as they are asked one by one (the streaming route's):
// each call gets one review's wait at most (`review::review_deadline` from
// its start); once a call has used that whole wait without an answer, the
// reviewer is taken for one that will not answer, and every later call of
// the rewrite asks nothing and fails at once with REVIEW_STALLED, as the
// review route does. Copies share the state; thread-safe.
class review_stall_guard {
 public:
  explicit review_stall_guard(std::chrono::milliseconds wait = segment_review_deadline());
  review::review_outcome run(const std::function<review::review_outcome()>& call) const;
  // The same for a call that reviews a whole article (the stream's last
  // review): inside the same one wait, and skipped once the reviewer stalled.
  review::review_answer run_answer(const std::function<review::review_answer()>& call) const;
  bool stalled() const;

 private:
  template <class Outcome, class Answered>
  Outcome guarded(const std::function<Outcome()>& call, Outcome stalled_value, Answered answered) const;
  std::chrono::milliseconds wait_;
  std::shared_ptr<std::atomic<bool>> stalled_;
};

// One review with what it came to: `text` the text to use (empty: keep the
// rewrite), whether a reviewer's answer stands behind it, and why not.
using segment_outcome_reviewer = std::function<review::review_outcome(const std::u32string& orig,
                                                                      const std::u32string& text)>;

// Reviews every (source, rewrite) pair and returns, per pair and in order,
// the review's outcome, or nothing when it threw or did not come in by
// `deadline` (counted from the call).
std::vector<std::optional<review::review_outcome>> review_segment_outcomes(
    const std::vector<std::pair<std::u32string, std::u32string>>& segments, segment_outcome_reviewer review,
    std::chrono::milliseconds deadline);

// Reviews every (source, rewrite) pair and returns, per pair and in order,
// the review's non-empty result, or nothing when it failed, gave empty text
// or did not come in by `deadline` (counted from the call).
std::vector<std::optional<std::u32string>> review_segments(
    const std::vector<std::pair<std::u32string, std::u32string>>& segments,
    segment_reviewer review, std::chrono::milliseconds deadline);

}  // namespace scriv::service
