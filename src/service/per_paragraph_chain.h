// Internal to src/service.
// Per-paragraph mode of the non-streaming route: the article's paragraphs
// (rule texts of our own prompts pasted back in removed) generated through
// the segment-mode rewrite, re-run (at most twice) when paragraphs went
// missing, the sources kept for rewrites that are none, the review step,
// echo clean-up, the copy repair of segments that still copy their source,
// and the closing post-processing.
//
// Runs on the request's thread and blocks for every engine call; keeps no
// state beyond the request (its engine answers, kept so that a re-run asks
// the engine only what it did not answer), so any number of requests may run
// it at once. It logs (one line
// each) the paragraphs whose source had to stand in for an empty rewrite.
// It never loses a paragraph: an empty rewrite, and one that is engine
// garbage (`article::is_no_rewrite`, logged), keeps its source paragraph,
// which then stands as it is (no review, no copy repair).
// When the engine gave no text for any paragraph that needed it, or no
// paragraph needed it and no engine answers (what the chain would make of
// the source alone, the engine-free rewrite of the copy repair, is no
// rewrite), it fails `no_engine_text` naming the engine's state (or, when
// the engine answered garbage, `no_rewrite_message`), which the route
// answers as a failure. A stopped request (cancelled, or its client
// gone) fails `stopped` before its next re-run, review or copy repair. A
// source with no paragraph left fails `nothing_to_rewrite`, and a blank
// finished article `empty_rewrite`: neither is a rewrite (all of them
// service/rewrite_result.h).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "article/segments.h"
#include "facts/facts.h"
#include "service/event_stream.h"
#include "service/rewrite_result.h"
#include "service/step_slot.h"
#include "service/whole_article_chain.h"

namespace scriv::service {

struct per_paragraph_result {
  std::u32string result;                         // the finished article
  std::vector<article::segment_record> segments;  // one per paragraph
  // What the reviews came to; nothing when no paragraph was sent to one.
  std::optional<review_summary> review;
};

// The steps of the chain. A default-constructed value holds the real ones;
// tests replace the steps they fake, to count and script calls.
struct per_paragraph_chain_steps {
  per_paragraph_chain_steps();

  // `guard_of` gives the chain's guard of each paragraph, which the step
  // judges it under: one reading of a paragraph serves the whole chain.
  std::function<std::vector<article::segment_record>(const std::vector<std::u32string>& paras,
                                                     bool strict, int level,
                                                     const article::paragraph_guards& guard_of)>
      rewrite_segments;
  // Reviews the segments in place with the request's key and endpoint;
  // `guard_of` gives the chain's guard of each segment's source. Not set:
  // there is no review step, as with `skip_review`.
  std::function<void(std::vector<article::segment_record>& segments,
                     const review_request_target& target,
                     const article::paragraph_guards& guard_of)>
      review_segments;
  // Gets the guard of the segment's source paragraph.
  std::function<std::u32string(std::u32string_view text, const facts::fact_guard& guard)>
      regen_echo_paragraph;
  // Gets the guard of the text's source (the article's, or a paragraph's);
  // the product's own step judges its edits under it (service/step_slot.h).
  text_slot reduce_ai_post_process;
  std::function<void(std::string_view line)> log;
  // Why the engine gave no text, for the failure's message.
  std::function<std::string()> engine_state;
  // Whether an engine answers now: asked only when no paragraph needed it
  // (not set: it does).
  std::function<bool()> engine_answers;
  // Whether the request has stopped (the engine manager's request scope);
  // not set: it never stops.
  std::function<bool()> stopped;
  // Where the chain's guards (the article's and its paragraphs') report
  // each edit they undo; not set: the undo's console line.
  facts::undo_sink undo_sink;
};

// The finished article and its segments for `source` (the request's
// content). Only sentences that repeat a rule text of our own prompts nearly
// word for word are removed from it (prompting::strip_pasted_prompt_rules);
// line breaks stay, so paragraphs separated by single line breaks stay
// paragraphs. Unless `skip_review`, `read_review_target` is asked
// once, at the review step, for the key and endpoint; what it throws ends
// the chain.
rewrite_result<per_paragraph_result> per_paragraph_chain(
    std::u32string_view source, bool strict, int level, bool skip_review,
    const std::function<review_request_target()>& read_review_target,
    const per_paragraph_chain_steps& steps = {});

}  // namespace scriv::service
