// Internal to src/service.
// The event stream of "/api/rewrite/stream": server-sent events that each
// carry one JSON object ("data: " + JSON + "\n\n"), closed by the end marker
// "data: [DONE]\n\n", and the producer type that yields them.
//
// A producer is a coroutine returning `event_generator` that `co_yield`s
// formatted events (the payload builders below, passed through
// `format_event`, or `END_MARKER`). The HTTP layer pulls them one by one on
// the request's own thread: nothing of the producer runs before the first
// pull; the first event is produced before the reply is committed, so a
// failure before it becomes the server's own 500 reply; every later event is
// written and flushed as soon as it is yielded. When the client goes away the
// HTTP layer stops pulling and destroys the generator while it is suspended
// at a `co_yield`: the producer's locals are destroyed then, so clean-up that
// must always run belongs in a local object's destructor (it can tell a
// normal end from an abandoned stream by a flag set just before the last
// `co_yield END_MARKER`). A failure thrown by the producer after its first
// event ends the reply without the end marker.
//
// The payload builders and `format_event` are pure and thread-safe; one
// generator is used by one thread at a time.
#pragma once

#include <chrono>
#include <coroutine>
#include <functional>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/job_pool.h"
#include "text/json.h"

namespace scriv::service {

inline constexpr std::string_view END_MARKER = "data: [DONE]\n\n";
// A comment line, which every event-stream reader skips: sent when the
// stream has had nothing to say for a while, so that no idle time-out on
// the way takes a long generation for a dead connection.
inline constexpr std::string_view KEEP_ALIVE = ": keep-alive\n\n";
// The longest a stream goes without sending anything.
inline constexpr std::chrono::milliseconds KEEP_ALIVE_EVERY{10000};

// Payloads, keys in wire order; texts are code-point text, written as UTF-8.
text::json stream_payload(int index, int total, std::u32string_view text);
// `reviewed`: the text stands on a reviewer's answer; the payload then ends
// with "reviewed": true (and has no such key otherwise).
text::json done_payload(int index, int total, std::u32string_view orig,
                        std::u32string_view new_text, bool reviewed = false);
// The done event of a paragraph that kept its source (the engine gave it
// no rewrite): `new` is empty, as the page reads a kept paragraph, and the
// payload ends with "kept": why.
text::json kept_payload(int index, int total, std::u32string_view orig, std::string_view reason);
text::json update_payload(int index, int total, std::u32string_view new_text, bool reviewed = false);
// What the reviews of one rewrite came to, for the page to say at its end:
// how many paragraphs (or articles) went to the review, how many a
// reviewer's answer stands behind, how many of those it corrected, how many
// got no answer, and the writer's reason for the last that got none.
// Why a paragraph's review stands behind none of its text when it had not
// ended by the time the route's wait was over.
inline constexpr std::u32string_view REVIEW_LATE = U"审校没有在限定时间内完成";

struct review_summary {
  int asked = 0;
  int reviewed = 0;
  int changed = 0;
  int failed = 0;
  std::u32string error;
  // No review key or address is configured: the request's review was
  // skipped without a call, which is no failure.
  bool skipped = false;
  // Counts one review that came to an answer (`changed`: it corrected
  // something) or, without an answer, failed for `why` (empty: it gave
  // nothing); the last failure's reason is the one the writer reads.
  void count(bool answered, bool corrected, const std::u32string& why);
};
// {"asked", "reviewed", "changed", "failed"[, "error"][, "skipped": true]}.
text::json review_summary_json(const review_summary& summary);
// With `review`: "review" holds its summary, and "reviewed_paragraphs" the
// indices of the result's paragraphs that a reviewer's answer stands behind.
text::json final_payload(std::u32string_view result, const std::optional<review_summary>& review = {},
                         const std::vector<int>& reviewed_paragraphs = {});
// {"review": summary}: the per-paragraph stream's word on its reviews, sent
// last before the end marker when the request was to be reviewed.
text::json review_payload(const review_summary& summary);
// {"start": true, "total": paragraphs}: the per-paragraph stream's first
// event, sent at once, before any paragraph has been generated.
text::json start_payload(int total);
// {"error": text}: the stream produced no rewrite; the page shows `text`.
text::json error_payload(std::string_view text);

// "data: " + the payload on one line (insertion order, ", " and ": ", UTF-8
// raw, controls escaped) + "\n\n".
std::string format_event(const text::json& payload);

class event_generator {
 public:
  struct promise_type {
    std::string current;
    std::exception_ptr failure;

    event_generator get_return_object() {
      return event_generator(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    std::suspend_always yield_value(std::string event) {
      current = std::move(event);
      return {};
    }
    std::suspend_always yield_value(std::string_view event) {
      current.assign(event);
      return {};
    }
    void return_void() {}
    void unhandled_exception() { failure = std::current_exception(); }
  };

  event_generator() = default;
  event_generator(event_generator&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  event_generator& operator=(event_generator&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  event_generator(const event_generator&) = delete;
  event_generator& operator=(const event_generator&) = delete;
  ~event_generator() { reset(); }

  // Runs the producer up to its next event and returns it; no value once the
  // producer has ended. A failure of the producer is rethrown here (once;
  // the generator counts as ended afterwards).
  std::optional<std::string> next() {
    if (!handle_ || handle_.done()) return std::nullopt;
    handle_.resume();
    if (handle_.promise().failure) {
      std::exception_ptr failure = std::exchange(handle_.promise().failure, nullptr);
      std::rethrow_exception(failure);
    }
    if (handle_.done()) return std::nullopt;
    return std::move(handle_.promise().current);
  }

 private:
  explicit event_generator(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  void reset() {
    if (handle_) handle_.destroy();
    handle_ = {};
  }
  std::coroutine_handle<promise_type> handle_;
};

// The keep-alive comments of a stream whose producer waits for `job`: one
// every `every` until the job is done. None once `client_gone` (may be
// empty) says the client has left; the job, which asks the same, then ends
// its work, and the generator ends with it.
event_generator keep_alive_until_done(platform::job_handle<void> job, std::chrono::milliseconds every,
                                      std::function<bool()> client_gone);

}  // namespace scriv::service
