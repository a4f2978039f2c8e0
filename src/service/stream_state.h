// Internal to src/service.
// The per-paragraph stream's own state on the request's thread: the units
// and their paragraphs, the jobs in flight, what each paragraph's client
// holds, the reviews and their summary, and the end flush and closing
// review; and `stream_teardown`, which cancels and withdraws the stream's
// work whenever the producer ends.
//
// Touched by the request's thread only, apart from what the jobs share
// through `channel` and `guards`. A method that builds an event returns it
// for the producer to send; none waits longer than its bound.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "facts/facts.h"
#include "platform/job_pool.h"
#include "review/apply_review.h"
#include "review/review_call.h"
#include "review/review_scope.h"
#include "service/event_stream.h"
#include "service/rewrite_options.h"
#include "service/segment_review.h"
#include "service/stream_channel.h"
#include "service/stream_per_paragraph.h"
#include "text/json.h"

namespace scriv::service::paragraph_stream {

using stream_clock = std::chrono::steady_clock;

struct rewrite_unit {
  std::size_t para = 0;
  std::u32string text;
  std::u32string separator;
};

class stream_state {
 public:
  stream_state(rewrite_options options, std::shared_ptr<const per_paragraph_stream_steps> steps,
               std::function<bool()> client_gone);

  const rewrite_options opt;
  const std::shared_ptr<const per_paragraph_stream_steps> s;
  const std::function<bool()> client_gone;

  text_list paras;
  std::size_t total = 0;
  std::shared_ptr<const text_list> global_terms;
  std::vector<rewrite_unit> units;
  std::size_t window = 1;
  std::shared_ptr<unit_channel> channel;
  std::map<std::size_t, std::u32string> stream_buf;
  std::set<std::size_t> stream_started;
  std::unique_ptr<platform::job_pool> pool;
  std::vector<std::pair<std::size_t, platform::job_handle<void>>> futures;  // submission order
  std::unique_ptr<platform::job_pool> review_pool;
  // A reviewer that stalled once is asked nothing more in this stream.
  review_stall_guard review_stall;
  std::vector<std::pair<std::size_t, platform::job_handle<review::review_outcome>>> review_futures;
  // Paragraphs whose text stands on a reviewer's answer.
  std::set<std::size_t> reviewed;
  // What the reviews came to, for the page's word at the end.
  review_summary review_sum;
  std::map<std::size_t, std::u32string> low_deai;
  bool is_low = false;
  std::map<std::size_t, std::vector<std::pair<std::size_t, sub_result>>> seg_parts;
  std::map<std::size_t, std::vector<std::size_t>> para_units;
  std::set<std::size_t> done_sent;
  std::size_t next_done = 0;
  std::map<std::size_t, std::u32string> done_parts;
  // The done text each paragraph's client holds: what a failed review keeps.
  std::map<std::size_t, std::u32string> sent_text;
  // The last text each paragraph's client got (done or update event): what
  // the closing review keeps where it corrects nothing.
  std::map<std::size_t, std::u32string> client_text;
  std::set<std::size_t> pending;
  std::size_t completed = 0;
  // Each paragraph's source read once, when a step first needs its guard;
  // shared with the jobs.
  std::shared_ptr<const source_guards> guards;
  // The article's one stock opener, and the paragraph whose text carries it.
  std::atomic<bool> opener_seen{false};
  std::optional<std::size_t> opener_at;
  // Units that needed the engine, and those of them it gave no text.
  std::set<std::size_t> needed_engine, without_engine_text;
  // Why a paragraph of units the engine gave no rewrite kept its source.
  std::map<std::size_t, std::string> kept_reason;
  // Units whose text was engine garbage, and whether one of them lost numbers.
  std::set<std::size_t> garbage_units;
  std::set<std::size_t> omitted_units;  // of those, the answers that left out sentences
  std::set<std::size_t> kept_told;      // paragraphs whose kept event went out during the work
  bool garbage_numbers_lost = false;
  // The producer saw its client go away: it sends nothing more.
  bool client_seen_gone = false;

  // Set-up and the jobs.
  void set_up();
  void start_first_window();
  void submit(std::size_t j);
  void withdraw_generation();
  void withdraw_reviews();
  // The cancel seen on the request's thread: the flag that stops every job,
  // and no job that has not started runs.
  void cancel_work();

  bool check_cancel() const { return channel->check_cancel(); }

  // Whether paragraphs get a review of their own (never on a low-end machine).
  bool reviewing() const { return !opt.skip_review && s->apply_review != nullptr; }

  // Sentence streaming of one piece: the events to send.
  std::vector<std::string> stream_piece(std::size_t pi, const std::u32string& c);

  // A final "done" or "err" message of unit j.
  void unit_finished(std::size_t j, const unit_message& msg);
  // A unit withdrawn after a cancel: it ends without text.
  void unit_withdrawn(std::size_t j);

  // The paragraph test after a final message of paragraph `pi`: its cleaned
  // text when complete (possibly empty), and the done event when one is due.
  struct completion {
    std::u32string text;
    std::optional<std::string> event;
  };
  std::optional<completion> paragraph_test(std::size_t pi);

  // The finishing step of a complete paragraph with a non-empty cleaned text.
  void finish(std::size_t pi, const std::u32string& cleaned);

  // Collects every review that has finished, whatever its paragraph.
  void harvest();

  // Update events for the finished texts of paragraphs below the release
  // position; the others wait for the end flush.
  std::vector<std::string> release_updates();

  // The end-of-stream waits. Generation jobs have all reported by now unless
  // one failed outside its own guard; outstanding reviews share one deadline
  // (the producer waits for each in `waited` slices, then `took_review`).
  void wait_for_generation();
  void took_review(std::size_t pi, platform::job_handle<review::review_outcome>& h,
                   stream_clock::time_point review_deadline);

  // One slice of a wait at the end of the stream, a keep-alive interval at
  // most, so the producer can send a keep-alive between slices: true once
  // the job is done or the deadline has passed.
  template <class R>
  bool waited(const platform::job_handle<R>& h, stream_clock::time_point deadline) const {
    return h.wait_until(std::min(deadline, stream_clock::now() + s->keep_alive_every)) ||
           stream_clock::now() >= deadline;
  }

  // Between two slices: the client that went away ends the stream's work.
  bool client_went() const { return channel->check_cancel() && channel->client_left(); }

  // A closing event with the marks of every paragraph: a page that redraws
  // from it keeps "kept" and "passed through" as they were told.
  std::string closing_event(text::json payload);

  // Every unit of the paragraph that needed the engine got no text from it.
  bool kept_source(std::size_t pi) const;

  // No unit of the paragraph needed the engine: a heading, a summary or a
  // single short sentence passed through on purpose. It is no rewrite, so
  // it is never sent for review: the review's repairs would put a filler
  // opener in front of the writer's own sentence.
  bool passed_through(std::size_t pi) const;

  // No paragraph got engine text: there is no rewrite, only sources (and the
  // passed-through paragraphs, which need no engine but an engine that
  // answers).
  bool no_rewrite() const;
  // The one error event of a stream without engine text, naming why.
  std::string no_rewrite_event() const;

  // The end flush of a paragraph, in two halves around the wait for its
  // review (which the producer waits for in slices): `flush_begin` gives
  // the paragraph's text at once, or submits its review as `flush_review`
  // and gives nothing; `flush_end` then takes that review's answer.
  std::optional<std::u32string> flush_begin(std::size_t pi);
  std::u32string flush_end(std::size_t pi, const stream_clock::time_point& review_deadline);
  // The done event of a flushed paragraph, and the text its client now holds.
  std::string flushed_event(std::size_t pi, std::u32string text);
  // The kept event of the end flush, once: most were told as they were decided.
  std::optional<std::string> kept_flush_event(std::size_t pi);

  std::optional<platform::job_handle<review::review_outcome>> flush_review;
  std::u32string flush_pending;

  // The closing review's final event, or nothing when the review gave no
  // answer (`review_sum` then says why). Headings, lines passed through and
  // paragraphs that kept their source are not sent; a paragraph the
  // reviewer left as it was keeps the text its client holds.
  //
  // In two halves around the reviewer's call, which runs in the review pool
  // (joined to the stream's scope: a cancel or a client that leaves breaks
  // it off) while the producer waits for it in slices: `closing_begin`
  // submits it as `closing_call` (none when there is nothing to review or it
  // failed at once), `closing_end` builds the event from its answer.
  void closing_begin();
  std::optional<std::string> closing_end();

  std::optional<platform::job_handle<review::review_answer>> closing_call;
  review::review_selection closing_sel;
  std::u32string closing_orig;

 private:
  std::u32string rebuild_joined(std::size_t pi);
  // The article's stock opener stands once: on the first paragraph sent
  // with it; every other paragraph goes out without it, unless its source
  // opens so itself.
  std::u32string one_opener(std::size_t pi, std::u32string text);
  // Takes a finished review's result. A review that gave nothing or failed
  // leaves the paragraph's done text standing.
  void take_review(std::size_t pi, const platform::job_handle<review::review_outcome>& h);
  void review_failed(const std::u32string& why);
  void count_review(const review::review_outcome& r);
  // Whether some paragraph was rewritten by the engine: the stream then
  // cannot end as one without engine text.
  bool some_engine_text() const;
  // The closing review's answer, in its two cases: paragraphs that do not
  // pair with the article's (the answer stands whole), and paragraphs merged
  // one by one with what each client holds.
  std::string closing_whole_answer(const std::u32string& fixed);
  std::string closing_merged(const review::merged_review& merged);
};

// Runs whenever the producer ends after its set-up: normally, cancelled,
// failed, or abandoned by the client.
class stream_teardown {
 public:
  explicit stream_teardown(stream_state& st) : st_(st) {}
  stream_teardown(const stream_teardown&) = delete;
  stream_teardown& operator=(const stream_teardown&) = delete;
  ~stream_teardown();
  void ended() { ended_ = true; }
  void failed() { failed_ = true; }

 private:
  stream_state& st_;
  bool ended_ = false;
  bool failed_ = false;
};

}  // namespace scriv::service::paragraph_stream
