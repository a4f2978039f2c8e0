// The review call: sends a source text and its rewrite to a chat-completions
// endpoint whose system prompt makes the reviewer correct only hard errors,
// and returns the corrected text.
//
// Key, endpoint, model and fall-back endpoints come from the caller, then from
// `claude_config.json`, then from the built-in defaults. The stored key is
// only ever sent to the stored endpoint and its fall-back endpoints: a caller
// URL that is not one of them is reviewed only with the caller's own key.
//
// Thread-safe: the call shares nothing but the configuration file and the
// rules cache, and may run on many threads at once. It blocks the calling
// thread for its network requests (up to three attempts per endpoint, each
// with `timeout_s` for connecting and for every wait for data). It never
// throws; failures are logged on standard output (keys masked, endpoint
// user-info and query dropped) and returned as nothing.
//
// A review belongs to the request it serves: once the calling thread's
// request has stopped (inference::request_stopped: cancelled, its client
// gone, or it has answered and no longer wants the review) or the thread's
// review deadline (`review_deadline`) has passed, a call makes no request,
// and an attempt that is running is broken off within moments.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace scriv::review {

// How long a review waits, for connecting and for every wait for data, unless
// its caller says otherwise; per-paragraph mode also gives every two
// paragraphs this long for their reviews.
inline constexpr double REVIEW_TIMEOUT_S = 180;

// The latest moment the review calls of the calling thread may run, while
// an object of this type lives there: no attempt starts after it, and one
// running is broken off at it. Scopes nest; the innermost counts. Lives on
// one thread; not copyable.
class review_deadline {
 public:
  explicit review_deadline(std::chrono::steady_clock::time_point until);
  ~review_deadline();
  review_deadline(const review_deadline&) = delete;
  review_deadline& operator=(const review_deadline&) = delete;

  // True once the calling thread's innermost deadline has passed (false
  // without one).
  static bool passed();

 private:
  std::chrono::steady_clock::time_point until_;
  review_deadline* outer_;
};

// Returns the reviewer's corrected text (stripped, thinking lines removed),
// possibly empty, or nothing when no review took place (no key, every
// endpoint failed, the answer was dropped by the answer filters, or it is no
// rewrite of `deai` at all). Callers
// keep their rewrite on nothing and on the empty text.
std::optional<std::u32string> review_via_claude(
    std::u32string_view orig, std::u32string_view deai, double timeout_s = REVIEW_TIMEOUT_S,
    std::optional<std::u32string> claude_key = std::nullopt,
    std::optional<std::u32string> claude_url = std::nullopt);

// A review call's outcome with its reason: `text` as review_via_claude
// returns it, and when it is nothing, `failure` says why for the writer (no
// key, the endpoint's error, an answer that was no article); `failure` is
// empty when an answer came. The reason never holds the key, and an
// endpoint in it is shown without user-info or query.
// The writer's reason when no review address is configured.
inline constexpr std::u32string_view NO_REVIEW_ADDRESS = U"没有配置审校地址";
// The writer's reason when the reviewer answered with something that is no
// rewrite of the text it reviewed (`checks::is_rewrite_of`): the rewrite stays.
inline constexpr std::u32string_view NOT_A_REVIEW = U"审校答复与所审文本无关";

// `unconfigured`: no review key or no review address is configured, so the
// review was skipped without a request (not a failure of a review that ran).
struct review_answer {
  std::optional<std::u32string> text;
  std::u32string failure;
  bool unconfigured = false;
};
review_answer review_with_reason(std::u32string_view orig, std::u32string_view deai,
                                 double timeout_s = REVIEW_TIMEOUT_S,
                                 std::optional<std::u32string> claude_key = std::nullopt,
                                 std::optional<std::u32string> claude_url = std::nullopt);

// True when a review with the caller's key and endpoint (empty: the
// configuration's) has a key and an address to go to. When not, prints the
// line a review call prints when it skips for that reason, and a request's
// review is skipped without a call.
bool review_configured(std::u32string_view claude_key = {}, std::u32string_view claude_url = {});

// Removes reviewer thinking and report lines from an answer, folds runs of
// blank lines to one blank line and strips the result. Empty text stays
// empty. `article` is what was sent for review: a line with a close
// counterpart in it (facts::has_counterpart) is the article's and stays,
// whatever review words it holds. Pure; only the pattern exceptions
// (text/regex.h) can escape (`review_via_claude` turns them into no review).
std::u32string _strip_review_thinking_leak(std::u32string_view text,
                                          std::u32string_view article = {});

// Builds every pattern and table of the review (prompt, answer cleaning, repairs) once, by running its steps over
// a short sample article (text/warm_up_sample.h); the service calls it during
// start-up so that no request pays for it. Idempotent and thread-safe; no
// engine, network or file. Throws what building a table throws (a pattern
// that does not compile: std::invalid_argument), so start-up can end with
// that reason.
void warm_up();

}  // namespace scriv::review
