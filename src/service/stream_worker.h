// Internal to src/service.
// The per-paragraph stream's jobs: one unit's generation job, which streams
// its pieces into the unit's queue and ends with one final message, and one
// paragraph's review job; with the stream's text steps as rows.
//
// A job runs on a thread of the stream's pools and owns what it uses (the
// channel, the steps, the terms and texts) through shared state or copies;
// it joins the request's engine scope. Nothing here throws out of `worker`
// (every road ends the unit with one message) or `review_job` (a failed
// review gives the cleaned text).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "facts/steps.h"
#include "service/segment_review.h"
#include "service/stream_channel.h"
#include "service/stream_per_paragraph.h"

namespace scriv::service::paragraph_stream {

struct worker_input {
  std::shared_ptr<unit_channel> channel;
  std::shared_ptr<const per_paragraph_stream_steps> steps;
  std::shared_ptr<const text_list> global_terms;
  std::shared_ptr<const source_guards> guards;
  std::size_t j = 0;
  std::u32string text;
  // The unit's paragraph when the unit is the whole of it: a piece that is
  // the unit is judged under the paragraph's reading.
  std::optional<std::size_t> paragraph;
  int level = 2;
  bool strict = true;
};

// The stream's text steps as rows, each calling its slot with the guard of
// the text's source (and named as the step's own row, where it has one),
// judged by the runner unless its slot judges itself; the stream runs them
// in its orders.
struct stream_rows {
  explicit stream_rows(const per_paragraph_stream_steps& s);
  facts::text_step prompt_echo, echoed_rules, lock_spans, post_correct, finalize, percent, punct_overlap, compress,
      numerals, echo_blocks, closing, punctuation;
};

// One unit's generation job. Its only output is the messages it puts into
// its own queue.
void worker(const worker_input& in);

// The closing steps of a paragraph's later text (its review result, or its
// low-end text): Chinese numerals, echo blocks, post-processing, each under
// the guard of the paragraph's source.
std::u32string finished_text(const per_paragraph_stream_steps& s, const facts::fact_guard& guard,
                             std::u32string t);

// A paragraph's review, on a review thread: the reviewed text post-processed,
// the reviewer's empty answer as it is, or on any failure the cleaned text
// with Chinese numerals.
review::review_outcome review_job(const per_paragraph_stream_steps& s, const unit_channel& channel,
                                  const review_stall_guard& stall, const facts::fact_guard& guard,
                                  const std::u32string& t);

}  // namespace scriv::service::paragraph_stream
