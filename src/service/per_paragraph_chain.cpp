#include "service/per_paragraph_chain.h"

#include "article/whole_article.h"
#include "fidelity/output_numerals.h"
#include "inference/yanlan_client.h"
#include "paragraph/paragraph.h"
#include "postprocess/postprocess.h"
#include "prompting/prompts.h"
#include "checks/measures.h"
#include "review/apply_review.h"
#include "review/review_repair.h"
#include "service/console_line.h"
#include "service/segment_review.h"
#include "text/chars.h"
#include "text/matcher.h"

namespace scriv::service {

namespace {

constexpr int MAX_RERUNS = 2;
constexpr std::size_t COPY_BLOCK = 25;
constexpr double COPY_RATIO = 0.65;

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
         text::similarity(s.orig, s.new_text) > COPY_RATIO;
}

// Every segment reviewed with the request's key and endpoint (regeneration
// allowed) under one deadline; a result that came in replaces the rewrite,
// and every segment gets its numerals, reviewed or not.
void review_segments_with_apply_review(std::vector<article::segment_record>& segs,
                                       const review_request_target& target) {
  std::vector<std::pair<std::u32string, std::u32string>> pairs;
  for (const auto& s : segs) pairs.emplace_back(s.orig, s.new_text);
  const auto reviewed = review_segments(
      pairs,
      [key = text::strip(target.key), url = text::strip(target.url)](const std::u32string& orig,
                                                                    const std::u32string& text) {
        return review::apply_review(orig, text, key, url, true);
      },
      segment_review_deadline(pairs.size()));
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (reviewed[i]) segs[i].new_text = *reviewed[i];
    segs[i].new_text = fidelity::mix_cn_numbers(segs[i].new_text);
  }
}

}  // namespace

per_paragraph_chain_steps::per_paragraph_chain_steps() {
  rewrite_segments = [](const std::vector<std::u32string>& paras, bool strict, int level) {
    return article::rewrite_segments(paras, strict, level);
  };
  review_segments = &review_segments_with_apply_review;
  regen_echo_paragraph = [](std::u32string_view orig, std::u32string_view text) {
    return review::_regen_echo_paragraph(orig, text);
  };
  reduce_ai_post_process = [](std::u32string_view text, std::u32string_view source) {
    return postprocess::reduce_ai_post_process(text, source);
  };
  log = [](std::string_view line) { print_line(line); };
  engine_state = [] { return inference::engine_state_text(); };
  engine_answers = [] { return inference::is_running(); };
  stopped = [] { return inference::request_stopped(); };
}

per_paragraph_result per_paragraph_chain(std::u32string_view source, bool strict, int level,
                                         bool skip_review,
                                         const std::function<review_request_target()>& read_review_target,
                                         const per_paragraph_chain_steps& steps) {
  // The writer's text is the source: only rule texts of our own prompts
  // that an earlier output left in it go, never a sentence shaped like a rule.
  const std::vector<std::u32string> paras =
      paragraph::split_paragraphs(prompting::strip_pasted_prompt_rules(source));
  if (paras.empty()) throw nothing_to_rewrite();
  // Every answer stands for the rest of the request: a re-run asks the
  // engine only what it did not answer before.
  inference::answer_memo answers;
  std::vector<article::segment_record> segs = steps.rewrite_segments(paras, strict, level);
  std::u32string full = join_new(segs);
  // Paragraphs that went missing: run the whole article again, at most twice.
  if (paras.size() > 1) {
    for (int run = 0; run < MAX_RERUNS; ++run) {
      if (paragraph::split_paragraphs(full).size() >= paras.size()) break;
      stop_if_stopped(steps.stopped);
      segs = steps.rewrite_segments(paras, strict, level);
      full = join_new(segs);
    }
  }

  // Never lose a paragraph: an empty rewrite keeps its source, which is
  // then exempt from the copy repair (it is the source by intent).
  std::vector<bool> kept_source(segs.size(), false);
  bool any_needed = false, any_rewritten = false;
  // Rewrites that are engine garbage (far shorter than the source, none of
  // its numbers), and whether a number went with one.
  bool any_garbage = false, numbers_lost = false;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    article::segment_record& s = segs[i];
    if (s.outcome != article::segment_outcome::passed_through) any_needed = true;
    if (s.outcome == article::segment_outcome::rewritten && !text::strip(s.new_text).empty() &&
        article::is_no_rewrite(s.orig, s.new_text)) {
      const bool lost = article::holds_numbers(s.orig);
      steps.log(kept_source_line(i, lost));
      any_garbage = true;
      numbers_lost = numbers_lost || lost;
      s.new_text = s.orig;
      kept_source[i] = true;
      continue;
    }
    if (s.outcome == article::segment_outcome::rewritten) any_rewritten = true;
    if (!text::strip(s.new_text).empty()) continue;
    steps.log("[rewrite] 第" + std::to_string(i + 1) + "段" +
              (s.outcome == article::segment_outcome::nothing_from_engine ? "引擎未返回内容"
                                                                           : "改写结果为空") +
              "，保留原文");
    s.new_text = s.orig;
    kept_source[i] = true;
  }
  stop_if_stopped(steps.stopped);
  // Without engine text the copy repair would turn a paragraph that needed
  // no engine into the engine-free rewrite and call that a success.
  if (!any_rewritten && !segs.empty() &&
      (any_needed || (steps.engine_answers && !steps.engine_answers()))) {
    steps.log("[rewrite] 引擎未返回任何改写内容");
    throw no_engine_text(any_garbage ? no_rewrite_message(numbers_lost) : steps.engine_state());
  }
  full = join_new(segs);

  // A paragraph that kept its source, or that the segment step passed
  // through on purpose (heading, summary, single short sentence), is no
  // rewrite to review: the reviewer would "correct" the source, the review's
  // repairs would put a filler opener in front of it, and error learning
  // would store that as a slip of the model.
  if (!full.empty() && !skip_review && steps.review_segments) {
    const review_request_target target = read_review_target();
    std::vector<article::segment_record> rewritten;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      if (kept_source[i] || segs[i].outcome == article::segment_outcome::passed_through) continue;
      rewritten.push_back(segs[i]);
      at.push_back(i);
    }
    if (!rewritten.empty()) steps.review_segments(rewritten, target);
    for (std::size_t j = 0; j < at.size(); ++j) segs[at[j]].new_text = std::move(rewritten[j].new_text);
    full = join_new(segs);
  }

  // The source of the whole article: its paragraphs as they were sent.
  const std::u32string source_article = text::join(paras, U"\n\n");
  full = postprocess::strip_echo_blocks(full, source_article);

  // Segments that still copy their source are rewritten again; headings,
  // summary lines and the single short sentences the segment step passed
  // through on purpose are meant to stay as they are (no filler opener).
  stop_if_stopped(steps.stopped);
  bool changed = false;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    article::segment_record& s = segs[i];
    if (kept_source[i] || s.outcome == article::segment_outcome::passed_through ||
        paragraph::_is_heading(s.orig) || paragraph::_is_summary(s.orig))
      continue;
    // A long article's measures take a while: a client that left stops them.
    stop_if_stopped(steps.stopped);
    if (!copies_source(s)) continue;
    s.new_text = steps.regen_echo_paragraph(s.orig, s.new_text);
    changed = true;
  }
  if (changed) full = join_new(segs);
  full = steps.reduce_ai_post_process(full, source_article);
  if (text::strip(full).empty()) throw empty_rewrite();
  return {std::move(full), std::move(segs)};
}

}  // namespace scriv::service
