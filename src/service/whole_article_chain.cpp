#include "service/whole_article_chain.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "article/whole_article.h"
#include "facts/steps.h"
#include "fidelity/protect_nums.h"
#include "inference/yanlan_client.h"
#include "paragraph/paragraph.h"
#include "postprocess/postprocess.h"
#include "review/review_call.h"
#include "review/review_scope.h"
#include "service/console_line.h"
#include "service/kept_paragraphs.h"
#include "service/segment_review.h"
#include "text/chars.h"
#include "text/matcher.h"

namespace scriv::service {

namespace {

constexpr int GATE_TESTS_WITH_GPU = 3;

std::atomic<int> forced_regenerations{0};
// The paragraph road's count, packed so a reader never sees one rewrite's
// done beside another's total.
std::atomic<std::uint64_t> paragraph_count{0};

void tell_progress(std::size_t done, std::size_t total) {
  paragraph_count.store((std::uint64_t(std::min<std::size_t>(done, 0xffffffffu)) << 32) |
                        std::min<std::size_t>(total, 0xffffffffu));
}

// Clears the count when the chain ends, however it ends.
struct progress_told {
  progress_told() = default;
  ~progress_told() { paragraph_count.store(0); }
  progress_told(const progress_told&) = delete;
  progress_told& operator=(const progress_told&) = delete;
};

// The paragraphs of `text` that kept their source get it back byte for
// byte: the steps after the keeping work on the whole text and may touch
// them, but a kept paragraph is the writer's own.
std::u32string restore_kept(std::u32string_view source, std::u32string text, const std::vector<std::size_t>& kept) {
  if (kept.empty()) return text;
  const std::vector<std::u32string> sources = paragraph::split_paragraphs(source);
  std::vector<std::u32string> out = paragraph::split_paragraphs(text);
  if (out.size() != sources.size()) return text;
  bool changed = false;
  for (std::size_t i : kept)
    if (i < out.size() && out[i] != sources[i]) {
      out[i] = sources[i];
      changed = true;
    }
  return changed ? text::join(out, U"\n\n") : text;
}

// Counts one forced regeneration for as long as it runs.
struct forced_regeneration {
  forced_regeneration() { ++forced_regenerations; }
  ~forced_regeneration() { --forced_regenerations; }
  forced_regeneration(const forced_regeneration&) = delete;
  forced_regeneration& operator=(const forced_regeneration&) = delete;
};

}  // namespace

int forced_regenerations_running() { return forced_regenerations.load(); }

paragraphs_done whole_article_progress() {
  const std::uint64_t v = paragraph_count.load();
  return {std::size_t(v >> 32), std::size_t(v & 0xffffffffu)};
}

whole_article_chain_steps::whole_article_chain_steps() {
  rewrite_full_article = [](std::u32string_view source, int level) {
    return article::draft_full_article(source, level, false, tell_progress);
  };
  fix_paragraph_order = [](std::u32string_view source, std::u32string_view candidate) {
    return article::_fix_paragraph_order(source, candidate);
  };
  repair_missing_paragraphs = [](std::u32string_view source, std::u32string_view candidate,
                                 int level) {
    return article::_repair_missing_paragraphs(source, candidate, level);
  };
  is_cpu_engine = [] { return inference::_is_cpu_engine(); };
  full_quality_ok = [](std::u32string_view source, std::u32string_view candidate) {
    // Every rejection says which test and its figures: a regeneration of
    // every paragraph costs the writer several engine calls.
    const article::quality_verdict v = article::full_quality_verdict(source, candidate);
    if (!v.ok()) print_line(v.line());
    return v.ok();
  };
  rewrite_all_paras_force = [](std::u32string_view source, int level) {
    return article::_rewrite_all_paras_force(source, level, tell_progress);
  };
  similarity = [](std::u32string_view source, std::u32string_view candidate) {
    return text::copy_similarity(source, candidate);
  };
  light_postprocess = [](std::u32string_view candidate, const facts::fact_guard& guard) {
    return postprocess::_light_postprocess(candidate, guard);
  };
  review = [](std::u32string_view source, std::u32string_view candidate,
              const review_request_target& target, const std::vector<bool>& held) {
    // One review wait for the article, whatever its attempts would take.
    const review::review_deadline deadline(std::chrono::steady_clock::now() + segment_review_deadline());
    return review::review_text(source, candidate, review::REVIEW_TIMEOUT_S, target.key, target.url, held).text;
  };
  fix_verbatim_paragraphs = [](std::u32string_view source, std::u32string_view candidate,
                               int level) {
    return article::_fix_verbatim_paragraphs(source, candidate, level);
  };
  keep_sources = [](std::u32string_view source, std::u32string_view candidate) {
    return article::keep_source_of_non_rewrites(source, candidate);
  };
  keep_changed = [](std::u32string_view source, std::u32string_view candidate) {
    return article::keep_source_of_non_rewrites(source, candidate, true);
  };
  protect_nums = [](std::u32string_view candidate, const facts::fact_guard& guard) {
    return fidelity::_protect_nums(candidate, guard.source(), guard);
  };
  reduce_ai_post_process = [](std::u32string_view candidate, const facts::fact_guard& guard) {
    return postprocess::reduce_ai_post_process(candidate, guard);
  };
  engine_missing = [] { return inference::is_running() ? std::string() : inference::engine_state_text(); };
  stopped = [] { return inference::request_stopped(); };
  log = [](std::string_view line) { print_line(line); };
}

rewrite_result<std::u32string> whole_article_chain(
    std::u32string_view source, int level, bool skip_review,
    const std::function<review_request_target()>& read_review_target,
    const whole_article_chain_steps& steps) {
  // The repairs compare the same blocks again and again within one chain.
  article::block_ratio_memo memo;
  // A forced regeneration repeated by the gate asks the same prompts again.
  inference::answer_memo answers;
  // The source read once: the net under every engine-free step below.
  const facts::fact_guard guard(source, steps.undo_sink);
  // Before every step that may call the engine or the review.
  if (has_stopped(steps.stopped)) return rewrite_failure::stopped();
  const progress_told progress;
  article::full_draft draft = steps.rewrite_full_article(source, level);
  std::u32string candidate = std::move(draft.text);
  // A draft made paragraph by paragraph holds each answer in its source's
  // place: the order and missing-paragraph repairs would only match a short
  // answer to another paragraph and move it there.
  if (!draft.by_paragraph) {
    candidate = steps.fix_paragraph_order(source, candidate);
    if (has_stopped(steps.stopped)) return rewrite_failure::stopped();
    candidate = steps.repair_missing_paragraphs(source, candidate, level);
  }

  // Forced regeneration is expensive on a CPU engine: one gate test there.
  // The candidate of the last regeneration goes on untested. A draft made
  // paragraph by paragraph is no answer to one prompt: its paragraphs are
  // judged one by one below, and a regeneration of every paragraph would
  // double the hours it took.
  const int gate_tests = draft.by_paragraph ? 0 : steps.is_cpu_engine() ? 1 : GATE_TESTS_WITH_GPU;
  for (int i = 0; i < gate_tests; ++i) {
    // No draft is nothing to judge (its "numbers lost" would be every one
    // of the source's): it goes to the forced regeneration as it is.
    const bool no_draft = text::strip(candidate).empty();
    if (!no_draft && steps.full_quality_ok(source, candidate)) break;
    // No draft because no engine answers: a regeneration would only ask it
    // again for every paragraph. The writer is told what became of it.
    if (no_draft && steps.engine_missing)
      if (std::string why = steps.engine_missing(); !why.empty()) return rewrite_failure::no_engine_text(std::move(why));
    if (has_stopped(steps.stopped)) return rewrite_failure::stopped();
    if (steps.log)
      steps.log(std::string(no_draft ? "[rewrite] 全文没有生成结果" : "[rewrite] 全文质检未通过") + "，逐段强制重写（第" +
                std::to_string(i + 1) + "次）");
    const forced_regeneration running;
    candidate = steps.rewrite_all_paras_force(source, level);
    candidate = steps.fix_paragraph_order(source, candidate);
    if (has_stopped(steps.stopped)) return rewrite_failure::stopped();
    candidate = steps.repair_missing_paragraphs(source, candidate, level);
  }

  // The engine-free steps below may take seconds on a long article: none
  // starts once the request has stopped.
  if (has_stopped(steps.stopped)) return rewrite_failure::stopped();
  // The engine-free light rewrite, only for a candidate that still copies
  // its source.
  const facts::text_step light{postprocess::light_postprocess_step().name,
                               [&steps](std::u32string_view c, const facts::fact_guard& g) {
                                 return steps.light_postprocess(c, g);
                               },
                               false,
                               [&](std::u32string_view c) { return steps.similarity(source, c) > article::COPY_BOUND; }};
  candidate = facts::run_step(guard, std::move(candidate), light);

  if (has_stopped(steps.stopped)) return rewrite_failure::stopped();
  candidate = steps.fix_verbatim_paragraphs(source, candidate, level);
  if (has_stopped(steps.stopped)) return rewrite_failure::stopped();
  // Before the write-back, which would put numbers into engine garbage.
  // Each paragraph that got its source back, logged and told with why.
  auto tell = [&steps, source](const article::source_keeping& k) {
    if (!steps.log) return;
    const std::vector<std::u32string> sources = paragraph::split_paragraphs(source);
    for (std::size_t n = 0; n < k.kept.size(); ++n) {
      const std::size_t i = k.kept[n];
      const std::optional<std::size_t> which = k.as_whole ? std::nullopt : std::optional<std::size_t>(i);
      const bool lost = article::holds_numbers(k.as_whole ? source : std::u32string_view(sources[i]));
      const bool omitted = n < k.gaps.size() && !k.gaps[n].empty();
      steps.log(omitted ? omission_line(which, k.gaps[n]) : kept_source_line(which, lost));
      if (steps.kept) steps.kept(which, omitted ? omission_reason(k.gaps[n]) : std::string(NO_REWRITE_REASON));
    }
  };
  std::vector<std::size_t> kept;
  bool kept_whole = false;
  if (steps.keep_sources) {
    article::source_keeping k = steps.keep_sources(source, candidate);
    kept = k.kept;
    kept_whole = k.as_whole && !k.kept.empty();
    tell(k);
    // Only answers that were no rewrite at all make the article a failure: a
    // paragraph whose answer left out sentences keeps its source, and the
    // engine did rewrite.
    std::size_t no_rewrites = 0;
    for (std::size_t n = 0; n < k.kept.size(); ++n) no_rewrites += n >= k.gaps.size() || k.gaps[n].empty();
    if (k.judged > 0 && no_rewrites == k.judged)
      return rewrite_failure::no_engine_text(no_rewrite_message(k.numbers_lost));
    candidate = std::move(k.text);
  }
  // The review reads the text the writer gets: the kept paragraphs are
  // back in place, and none of them is sent (they are no rewrite).
  if (!skip_review && !kept_whole) {
    if (has_stopped(steps.stopped)) return rewrite_failure::stopped();
    const review_request_target target = read_review_target ? read_review_target() : review_request_target{};
    std::vector<bool> held(paragraph::split_paragraphs(candidate).size(), false);
    for (std::size_t i : kept)
      if (i < held.size()) held[i] = true;
    std::optional<std::u32string> answer = steps.review(source, candidate, target, held);
    if (answer && !answer->empty()) candidate = std::move(*answer);
  }
  if (has_stopped(steps.stopped)) return rewrite_failure::stopped();
  const facts::text_step closing[] = {
      {fidelity::protect_nums_step().name,
       [&steps](std::u32string_view c, const facts::fact_guard& g) { return steps.protect_nums(c, g); }},
      {postprocess::reduce_ai_post_process_step().name,
       [&steps](std::u32string_view c, const facts::fact_guard& g) { return steps.reduce_ai_post_process(c, g); }},
  };
  std::u32string finished = facts::run_steps(guard, candidate, closing);
  if (kept_whole) return text::strip(source);
  finished = restore_kept(source, std::move(finished), kept);
  // What the engine changed is judged on the finished text, once the
  // write-back has put back what it can: a paragraph that still says
  // something else than its source keeps the source, and the article is
  // no failure for it.
  if (steps.keep_changed) {
    article::source_keeping k = steps.keep_changed(source, finished);
    tell(k);
    if (!k.kept.empty()) finished = std::move(k.text);
  }
  return finished;
}

}  // namespace scriv::service
