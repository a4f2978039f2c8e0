#include "service/segment_review.h"

#include <algorithm>

#include "inference/yanlan_client.h"
#include "platform/job_pool.h"
#include "review/review_call.h"

namespace scriv::service {
namespace {

constexpr std::size_t MAX_WORKERS = 2;
constexpr std::chrono::seconds ONE_REVIEW_WAIT{static_cast<long>(review::REVIEW_TIMEOUT_S)};
// How often the wait asks whether the request was cancelled or abandoned.
constexpr std::chrono::milliseconds STOP_TEST_PERIOD{100};

std::size_t workers_for(std::size_t segments) {
  return std::min(MAX_WORKERS, std::max<std::size_t>(1, segments));
}

}  // namespace

std::chrono::milliseconds segment_review_deadline() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(ONE_REVIEW_WAIT);
}

review_stall_guard::review_stall_guard(std::chrono::milliseconds wait)
    : wait_(wait), stalled_(std::make_shared<std::atomic<bool>>(false)) {}

bool review_stall_guard::stalled() const { return stalled_->load(); }

template <class Outcome, class Answered>
Outcome review_stall_guard::guarded(const std::function<Outcome()>& call, Outcome stalled_value,
                                    Answered answered) const {
  if (stalled_->load()) return stalled_value;
  const review::review_deadline deadline(std::chrono::steady_clock::now() + wait_);
  Outcome out = call();
  if (!answered(out) && review::review_deadline::passed()) stalled_->store(true);
  return out;
}

review::review_outcome review_stall_guard::run(const std::function<review::review_outcome()>& call) const {
  return guarded<review::review_outcome>(call, {U"", false, std::u32string(REVIEW_STALLED)},
                                         [](const review::review_outcome& o) { return o.answered; });
}

review::review_answer review_stall_guard::run_answer(const std::function<review::review_answer()>& call) const {
  review::review_answer stalled_value;
  stalled_value.failure = std::u32string(REVIEW_STALLED);
  return guarded<review::review_answer>(call, std::move(stalled_value),
                                        [](const review::review_answer& a) { return a.text.has_value(); });
}

std::vector<std::optional<review::review_outcome>> review_segment_outcomes(
    const std::vector<std::pair<std::u32string, std::u32string>>& segments, segment_outcome_reviewer review,
    std::chrono::milliseconds deadline) {
  std::vector<std::optional<review::review_outcome>> results(segments.size());
  if (segments.empty()) return results;
  const auto until = std::chrono::steady_clock::now() + deadline;

  // The pool is shut down without waiting when it goes out of scope: jobs
  // still running or queued finish in the background on copies of their own.
  platform::job_pool pool(workers_for(segments.size()));
  std::vector<platform::job_handle<review::review_outcome>> jobs;
  // The reviews are the request's engine calls too: a cancel or a client
  // that left stops their regenerations, and they share its one start wait.
  std::shared_ptr<inference::request_scope::shared_state> scope;
  if (const inference::request_scope* own = inference::request_scope::current()) scope = own->share();
  for (const auto& [orig, text] : segments)
    jobs.push_back(pool.submit([review, orig, text, scope] {
      const inference::request_scope joined(scope);
      return review(orig, text);
    }));
  // Whatever way the wait ends, a review still queued then never runs: its
  // text would be dropped, and its call is one the request no longer wants.
  struct withdraw_left {
    std::vector<platform::job_handle<review::review_outcome>>& jobs;
    ~withdraw_left() {
      for (auto& job : jobs) job.withdraw();
    }
  } withdrawn{jobs};

  for (std::size_t i = 0; i < jobs.size(); ++i) {
    bool done = false;
    while (!(done = jobs[i].wait_until(std::min(until, std::chrono::steady_clock::now() + STOP_TEST_PERIOD)))) {
      // A stopped request keeps its rewrites and answers at once.
      if (inference::request_stopped()) return results;
      if (std::chrono::steady_clock::now() >= until) break;
    }
    if (!done) continue;  // late: keeps its rewrite
    try {
      results[i] = jobs[i].get();
    } catch (...) {
      // A failed review keeps the rewrite.
    }
  }
  return results;
}

std::vector<std::optional<std::u32string>> review_segments(
    const std::vector<std::pair<std::u32string, std::u32string>>& segments, segment_reviewer review,
    std::chrono::milliseconds deadline) {
  const auto outcomes = review_segment_outcomes(
      segments,
      [review](const std::u32string& orig, const std::u32string& text) {
        review::review_outcome out;
        out.text = review(orig, text);
        out.answered = !out.text.empty();
        return out;
      },
      deadline);
  std::vector<std::optional<std::u32string>> results(segments.size());
  for (std::size_t i = 0; i < outcomes.size(); ++i)
    if (outcomes[i] && !outcomes[i]->text.empty()) results[i] = outcomes[i]->text;
  return results;
}

}  // namespace scriv::service
