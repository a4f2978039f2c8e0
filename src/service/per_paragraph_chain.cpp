#include "service/per_paragraph_chain.h"

#include "article/whole_article.h"
#include <atomic>
#include <optional>

#include "checks/measures.h"
#include "facts/facts.h"
#include "facts/steps.h"
#include "fidelity/output_numerals.h"
#include "inference/yanlan_client.h"
#include "paragraph/paragraph.h"
#include "postprocess/postprocess.h"
#include "prompting/prompts.h"
#include "review/apply_review.h"
#include "review/review_call.h"
#include "review/review_repair.h"
#include "service/console_line.h"
#include "service/event_stream.h"
#include "service/kept_paragraphs.h"
#include "service/segment_review.h"
#include "text/chars.h"
#include "text/matcher.h"

namespace scriv::service {

namespace {

constexpr int MAX_RERUNS = 2;
constexpr std::size_t COPY_BLOCK = 25;

std::u32string join_new(const std::vector<article::segment_record>& segments) {
  std::u32string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) out += U"\n\n";
    out += segments[i].new_text;
  }
  return out;
}

bool copies_source(const article::segment_record& s) {
  return checks::_has_long_dup(s.orig, s.new_text, COPY_BLOCK) ||
         text::similarity(s.orig, s.new_text) > article::COPY_BOUND;
}

// Every segment reviewed with the request's key and endpoint (regeneration
// allowed) under one deadline; a result that came in replaces the rewrite,
// each segment records what its review came to, and every segment gets its
// numerals, whether or not its review gave a result (the stream's segments
// get them too), under the chain's guard of its source. A review job reads
// its own: it may outlive the request.
void review_segments_with_apply_review(std::vector<article::segment_record>& segs,
                                       const review_request_target& target,
                                       const article::paragraph_guards& guard_of) {
  // Nothing configured: the request's review is skipped once, not asked
  // and failed paragraph by paragraph; the small model family's rewrite is
  // still cut back as the review step would send it.
  if (!review::review_configured(text::strip(target.key), text::strip(target.url))) {
    for (std::size_t i = 0; i < segs.size(); ++i) {
      article::segment_record& s = segs[i];
      s.review_asked = true;
      s.review_skipped = true;
      const facts::fact_guard& guard = guard_of(i);
      s.new_text = fidelity::mix_cn_numbers(review::text_for_review(s.new_text, guard), guard);
    }
    return;
  }
  std::vector<std::pair<std::u32string, std::u32string>> pairs;
  for (const auto& s : segs) pairs.emplace_back(s.orig, s.new_text);
  const auto outcomes = review_segment_outcomes(
      pairs,
      [key = text::strip(target.key), url = text::strip(target.url)](const std::u32string& orig,
                                                                    const std::u32string& text) {
        return review::apply_review_outcome(text, facts::fact_guard(orig), key, url, true);
      },
      segment_review_deadline());
  for (std::size_t i = 0; i < segs.size(); ++i) {
    article::segment_record& s = segs[i];
    // A line held back from review was never asked about.
    s.review_asked = !(outcomes[i] && outcomes[i]->held);
    if (const auto& out = outcomes[i]) {
      if (!out->text.empty()) s.new_text = out->text;
      s.reviewed = out->answered;
      s.review_changed = out->answered && out->changed;
      if (!out->answered) s.review_failure = out->failure;
    } else {
      s.review_failure = std::u32string(REVIEW_LATE);
    }
    s.new_text = fidelity::mix_cn_numbers(s.new_text, guard_of(i));
  }
}


// The closing chain's slot as a row under the guard of the text's source.
facts::text_step closing_step(const per_paragraph_chain_steps& steps) {
  return slot_row(postprocess::reduce_ai_post_process_step().name, steps.reduce_ai_post_process);
}

// The closing steps' text back in the segments: each segment gets its own
// paragraphs of the finished article, so `segments` and `result` say the same.
// A paragraph that stands as its source (passed through, or kept for a
// rewrite that was none) is the writer's text, character for character.
// When the finished article's paragraphs do not line up with the segments,
// each segment is finished on its own instead.
std::u32string finish_segments(std::vector<article::segment_record>& segs,
                               const std::vector<bool>& source_kept, const std::u32string& full,
                               const facts::source_guards& guards, const per_paragraph_chain_steps& steps) {
  const std::vector<std::u32string> finished = paragraph::split_paragraphs(full);
  std::vector<std::size_t> counts;
  std::size_t total = 0;
  for (const auto& s : segs) {
    counts.push_back(paragraph::split_paragraphs(s.new_text).size());
    total += counts.back();
  }
  const bool aligned = total == finished.size();
  std::atomic<bool> opener_seen{false};  // the article's one stock opener
  std::size_t at = 0;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    article::segment_record& s = segs[i];
    const std::size_t from = at;
    at += counts[i];
    if (source_kept[i] || s.outcome == article::segment_outcome::passed_through) {
      s.new_text = s.orig;
      continue;
    }
    if (aligned) {
      s.new_text = text::join(std::vector<std::u32string>(finished.begin() + from, finished.begin() + at), U"\n");
      continue;
    }
    s.new_text = facts::run_step(guards.of(i), std::move(s.new_text), closing_step(steps));
    s.new_text = postprocess::keep_one_stock_opener(s.new_text, s.orig, opener_seen);
  }
  return join_new(segs);
}

// The segments of `paras`, the whole article run again (at most twice) while
// its rewrite has lost paragraphs. Nothing when the request stopped first.
std::optional<std::vector<article::segment_record>> rewrite_with_reruns(
    const std::vector<std::u32string>& paras, bool strict, int level, const facts::source_guards& guards,
    const per_paragraph_chain_steps& steps) {
  const article::paragraph_guards guard_of = [&guards](std::size_t i) -> const facts::fact_guard& {
    return guards.of(i);
  };
  std::vector<article::segment_record> segs =
      steps.rewrite_segments(paras, strict, level, guard_of);
  if (paras.size() < 2) return segs;
  for (int run = 0; run < MAX_RERUNS; ++run) {
    if (paragraph::split_paragraphs(join_new(segs)).size() >= paras.size()) break;
    if (has_stopped(steps.stopped)) return std::nullopt;
    segs = steps.rewrite_segments(paras, strict, level, guard_of);
  }
  return segs;
}

// What the segments' rewrites came to, once those that are none got their
// source back.
struct sources_kept {
  // Per segment: its source stands for an empty rewrite or engine garbage.
  std::vector<bool> source_kept;
  bool any_needed = false;     // a segment needed the engine
  bool any_rewritten = false;  // the engine rewrote a segment
  // Rewrites that were engine garbage (far shorter than the source, none of
  // its numbers), and whether a number went with one.
  bool any_garbage = false;
  bool numbers_lost = false;
};

// Never lose a paragraph: an empty rewrite, and one that is engine garbage,
// keeps its source (logged), which is then exempt from the review and the
// copy repair (it is the source by intent).
sources_kept keep_sources_of_non_rewrites(std::vector<article::segment_record>& segs,
                                          const per_paragraph_chain_steps& steps) {
  sources_kept k;
  k.source_kept.assign(segs.size(), false);
  for (std::size_t i = 0; i < segs.size(); ++i) {
    article::segment_record& s = segs[i];
    if (s.outcome != article::segment_outcome::passed_through) k.any_needed = true;
    // An answer that leaves out sentences of its source is no finished
    // rewrite either: no lock can put back what stood in them.
    checks::coverage_gap gap;
    if (s.outcome == article::segment_outcome::rewritten && !text::strip(s.new_text).empty() &&
        (article::is_no_rewrite(s.orig, s.new_text) || !(gap = article::omitted_from(s.orig, s.new_text)).empty())) {
      const bool lost = article::holds_numbers(s.orig);
      steps.log(gap.empty() ? kept_source_line(i, lost) : omission_line(i, gap));
      if (gap.empty()) {
        k.any_garbage = true;
        k.numbers_lost = k.numbers_lost || lost;
      } else {
        // The engine did rewrite: the article is no failure for it, the
        // paragraph keeps its source.
        k.any_rewritten = true;
      }
      s.new_text = s.orig;
      s.kept = gap.empty() ? std::string(NO_REWRITE_REASON) : omission_reason(gap);
      k.source_kept[i] = true;
      continue;
    }
    if (s.outcome == article::segment_outcome::rewritten) k.any_rewritten = true;
    if (!text::strip(s.new_text).empty()) continue;
    steps.log("[rewrite] 第" + std::to_string(i + 1) + "段" +
              (s.outcome == article::segment_outcome::nothing_from_engine ? "引擎未返回内容"
                                                                          : "改写结果为空") +
              "，保留原文");
    s.kept = s.outcome == article::segment_outcome::nothing_from_engine ? "推理引擎没有返回这一段的改写，保留原文"
                                                                        : "改写结果为空，保留原文";
    s.new_text = s.orig;
    k.source_kept[i] = true;
  }
  return k;
}

// The failure of an article without engine text: without it the copy repair
// would turn a paragraph that needed no engine into the engine-free rewrite
// and call that a success.
std::optional<rewrite_failure> without_engine_text(const sources_kept& k,
                                                   const std::vector<article::segment_record>& segs,
                                                   const per_paragraph_chain_steps& steps) {
  if (k.any_rewritten || segs.empty()) return std::nullopt;
  if (!k.any_needed && !(steps.engine_answers && !steps.engine_answers())) return std::nullopt;
  steps.log("[rewrite] 引擎未返回任何改写内容");
  return rewrite_failure::no_engine_text(k.any_garbage ? no_rewrite_message(k.numbers_lost)
                                                       : steps.engine_state());
}

// Reviews the rewrites with the request's key and endpoint. A paragraph that
// kept its source, or that the segment step passed through on purpose
// (heading, summary, single short sentence), is no rewrite to review: the
// reviewer would "correct" the source, the review's repairs would put a
// filler opener in front of it, and error learning would store that as a
// slip of the model.
void review_rewrites(std::vector<article::segment_record>& segs,
                     const std::vector<bool>& source_kept, const review_request_target& target,
                     const facts::source_guards& guards, const per_paragraph_chain_steps& steps) {
  std::vector<article::segment_record> rewritten;
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (source_kept[i] || segs[i].outcome == article::segment_outcome::passed_through) continue;
    rewritten.push_back(segs[i]);
    at.push_back(i);
  }
  const article::paragraph_guards guard_of =
      [&guards, &at](std::size_t j) -> const facts::fact_guard& { return guards.of(at[j]); };
  if (!rewritten.empty()) steps.review_segments(rewritten, target, guard_of);
  for (std::size_t j = 0; j < at.size(); ++j) segs[at[j]] = std::move(rewritten[j]);
}

// What the reviews of the segments came to, for the writer's word at the
// end; nothing when none was asked.
std::optional<review_summary> summary_of_reviews(const std::vector<article::segment_record>& segs) {
  review_summary sum;
  for (const auto& s : segs) {
    if (!s.review_asked) continue;
    ++sum.asked;
    if (s.review_skipped) {
      sum.skipped = true;
      continue;
    }
    sum.count(s.reviewed, s.review_changed, s.review_failure);
  }
  if (sum.asked == 0) return std::nullopt;
  return sum;
}

// Segments that still copy their source are rewritten again; headings,
// summary lines and the single short sentences the segment step passed
// through on purpose are meant to stay as they are (no filler opener).
// Whether a segment changed; nothing when the request stopped.
std::optional<bool> repair_copies(std::vector<article::segment_record>& segs,
                                  const std::vector<bool>& source_kept, const facts::source_guards& guards,
                                  const per_paragraph_chain_steps& steps) {
  bool changed = false;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    article::segment_record& s = segs[i];
    if (source_kept[i] || s.outcome == article::segment_outcome::passed_through ||
        paragraph::_is_heading(s.orig) || paragraph::_is_summary(s.orig))
      continue;
    // A long article's measures take a while: a client that left stops them.
    if (has_stopped(steps.stopped)) return std::nullopt;
    if (!copies_source(s)) continue;
    s.new_text = steps.regen_echo_paragraph(s.new_text, guards.of(i));
    s.reviewed = false;  // the engine's text now, not the reviewer's
    changed = true;
  }
  return changed;
}

}  // namespace

per_paragraph_chain_steps::per_paragraph_chain_steps() {
  rewrite_segments = [](const std::vector<std::u32string>& paras, bool strict, int level,
                        const article::paragraph_guards& guard_of) {
    return article::rewrite_segments(paras, strict, level, guard_of);
  };
  review_segments = &review_segments_with_apply_review;
  regen_echo_paragraph = [](std::u32string_view text, const facts::fact_guard& guard) {
    return review::_regen_echo_paragraph(text, guard);
  };
  reduce_ai_post_process = text_slot::judging_itself([](std::u32string_view text, const facts::fact_guard& guard) {
    return postprocess::reduce_ai_post_process(text, guard);
  });
  log = [](std::string_view line) { print_line(line); };
  engine_state = [] { return inference::engine_state_text(); };
  engine_answers = [] { return inference::is_running(); };
  stopped = [] { return inference::request_stopped(); };
}

rewrite_result<per_paragraph_result> per_paragraph_chain(
    std::u32string_view source, bool strict, int level, bool skip_review,
    const std::function<review_request_target()>& read_review_target,
    const per_paragraph_chain_steps& steps) {
  // The writer's text is the source: only rule texts of our own prompts
  // that an earlier output left in it go, never a sentence shaped like a rule.
  const std::vector<std::u32string> paras =
      paragraph::split_paragraphs(prompting::strip_pasted_prompt_rules(source));
  if (paras.empty()) return rewrite_failure::nothing_to_rewrite();
  // Every answer stands for the rest of the request: a re-run asks the
  // engine only what it did not answer before.
  inference::answer_memo answers;
  // Each source paragraph read once, when a step first needs its guard (the
  // segment step for every paragraph it sends to the engine, the later steps
  // for few), and that reading serves every step and every re-run.
  const facts::source_guards guards(paras, steps.undo_sink);
  std::optional<std::vector<article::segment_record>> rewritten =
      rewrite_with_reruns(paras, strict, level, guards, steps);
  if (!rewritten) return rewrite_failure::stopped();
  std::vector<article::segment_record>& segs = *rewritten;
  const sources_kept kept = keep_sources_of_non_rewrites(segs, steps);
  if (has_stopped(steps.stopped)) return rewrite_failure::stopped();
  if (std::optional<rewrite_failure> none = without_engine_text(kept, segs, steps)) return *none;
  std::u32string full = join_new(segs);

  if (!full.empty() && !skip_review && steps.review_segments) {
    review_rewrites(segs, kept.source_kept, read_review_target(), guards, steps);
    full = join_new(segs);
  }
  // What the reviews came to, before the copy repair may put the engine's
  // text in place of a reviewed one.
  std::optional<review_summary> review = summary_of_reviews(segs);

  // The source of the whole article: its paragraphs as they were sent,
  // read once for the guard of the article's closing steps (an article of
  // one paragraph is that paragraph, read already).
  std::optional<facts::fact_guard> article_read;
  const facts::fact_guard& guard =
      paras.size() == 1 ? guards.of(0)
                        : article_read.emplace(text::join(paras, U"\n\n"), steps.undo_sink);
  full = postprocess::strip_echo_blocks(full, guard);

  if (has_stopped(steps.stopped)) return rewrite_failure::stopped();
  const std::optional<bool> repaired = repair_copies(segs, kept.source_kept, guards, steps);
  if (!repaired) return rewrite_failure::stopped();
  if (*repaired) full = join_new(segs);
  if (has_stopped(steps.stopped)) return rewrite_failure::stopped();
  full = facts::run_step(guard, std::move(full), closing_step(steps));
  if (has_stopped(steps.stopped)) return rewrite_failure::stopped();
  full = finish_segments(segs, kept.source_kept, full, guards, steps);
  if (has_stopped(steps.stopped)) return rewrite_failure::stopped();
  if (text::strip(full).empty()) return rewrite_failure::empty_rewrite();
  return per_paragraph_result{std::move(full), std::move(segs), std::move(review)};
}

}  // namespace scriv::service
