// Internal to src/service.
// The whole-article chain that both rewrite routes run in whole-article
// mode: one generation of the article, order and missing-paragraph repair, a
// quality gate with bounded forced regeneration (three tests with a usable
// GPU, one without; the last regeneration goes on untested), the engine-free
// light rewrite when the text is still too close to the source, the optional
// review, verbatim-copy repair, number write-back and post-processing.
//
// Runs on the calling request's thread and blocks for every engine and
// review call it makes, one at a time; it keeps no state and takes no lock,
// so any number of requests may run it at once. It prints nothing itself.
// Generation failures flow on as empty text inside the steps; a failure that
// escapes a step (such as a review key that is not text, found when the
// review step reads it) is thrown to the caller, which turns it into its
// route's error answer. After the verbatim repair, a paragraph that is no
// rewrite of its source (engine garbage: far shorter and none of its numbers
// kept) gets its source paragraph back, one log line each; when that leaves
// no judged paragraph rewritten, the chain answers `no_engine_text`
// (service/rewrite_result.h). The engine-free steps after the engine (the
// light rewrite, the number write-back, the post-processing) run under one
// fact guard of the source article, made once per request: a step whose
// edit would lose a source fact, a paragraph or a heading is undone, with
// the guard's one console line. A request that stopped (cancelled or
// abandoned) is asked before every step that calls the engine or the review,
// and answers `stopped`: nothing more is sent once the request has stopped.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "article/whole_article.h"
#include "facts/facts.h"
#include "service/rewrite_result.h"
#include "service/step_slot.h"

namespace scriv::service {

// Where the review step sends its request: the request's `claude_key` and
// `claude_url`, empty when not given (the review call then uses its
// configuration).
struct review_request_target {
  std::u32string key;
  std::u32string url;
};

// The steps of the chain. A default-constructed value holds the real ones;
// tests replace the steps they fake, to count and script calls.
struct whole_article_chain_steps {
  whole_article_chain_steps();

  // The first draft; one made paragraph by paragraph (the article did not
  // fit the engine's context) is judged paragraph by paragraph, not by the
  // gate.
  std::function<article::full_draft(std::u32string_view source, int level)> rewrite_full_article;
  std::function<std::u32string(std::u32string_view source, std::u32string_view candidate)>
      fix_paragraph_order;
  std::function<std::u32string(std::u32string_view source, std::u32string_view candidate,
                               int level)>
      repair_missing_paragraphs;
  std::function<bool()> is_cpu_engine;
  std::function<bool(std::u32string_view source, std::u32string_view candidate)> full_quality_ok;
  // Told of each paragraph that got its source back (none: the article
  // judged as a whole) and why, for the reply.
  std::function<void(std::optional<std::size_t> index, const std::string& reason)> kept;
  std::function<std::u32string(std::u32string_view source, int level)> rewrite_all_paras_force;
  std::function<double(std::u32string_view source, std::u32string_view candidate)> similarity;
  // The engine-free steps get the chain's guard of the source: its source
  // is what they rewrite, and what they return is judged under it (by the
  // product's own steps themselves, see service/step_slot.h).
  text_slot light_postprocess;
  // `held`: per paragraph of `candidate`, it kept its source and is no
  // rewrite to review.
  std::function<std::optional<std::u32string>(std::u32string_view source, std::u32string_view candidate,
                                              const review_request_target& target,
                                              const std::vector<bool>& held)>
      review;
  std::function<std::u32string(std::u32string_view source, std::u32string_view candidate,
                               int level)>
      fix_verbatim_paragraphs;
  // Paragraphs that are no rewrite of their source get it back; not set:
  // no such step.
  std::function<article::source_keeping(std::u32string_view source, std::u32string_view candidate)>
      keep_sources;
  // After the write-back and the post-processing: paragraphs whose finished
  // text changed a fact of their source get it back; not set: no such step.
  std::function<article::source_keeping(std::u32string_view source, std::u32string_view candidate)>
      keep_changed;
  text_slot protect_nums;
  text_slot reduce_ai_post_process;
  // Why no engine answers ("" when one does), asked when the first draft is
  // empty; not set: one does.
  std::function<std::string()> engine_missing;
  // Whether the request has stopped (the engine manager's request scope);
  // not set: it never stops.
  std::function<bool()> stopped;
  // One diagnostic line; not set: none.
  std::function<void(std::string_view line)> log;
  // Where the chain's guard of the source reports each edit it undoes; not
  // set: the undo's console line.
  facts::undo_sink undo_sink;
};

// How many requests are in a forced regeneration of every paragraph right
// now (the whole-article gate refused their first answer): the page says so
// while it waits, since that multiplies the rewrite's time.
int forced_regenerations_running();

// The paragraphs done of a whole-article rewrite that goes paragraph by
// paragraph right now (an article over the engine's context, or a forced
// regeneration), and of how many; total 0: none does.
struct paragraphs_done {
  std::size_t done = 0;
  std::size_t total = 0;
};
paragraphs_done whole_article_progress();

// The finished article for `source` (the route's source text) at `level`.
// Unless `skip_review`, `read_review_target` is asked once, at the review
// step, for the key and endpoint; what it throws ends the chain.
rewrite_result<std::u32string> whole_article_chain(
    std::u32string_view source, int level, bool skip_review,
    const std::function<review_request_target()>& read_review_target,
    const whole_article_chain_steps& steps = {});

}  // namespace scriv::service
