#include "service/whole_article_chain.h"

#include <atomic>

#include "article/whole_article.h"
#include "facts/steps.h"
#include "fidelity/protect_nums.h"
#include "inference/yanlan_client.h"
#include "paragraph/paragraph.h"
#include "postprocess/postprocess.h"
#include "review/review_call.h"
#include "review/review_scope.h"
#include "service/console_line.h"
#include "service/whole_article_route.h"
#include "text/chars.h"
#include "text/matcher.h"

namespace scriv::service {

namespace {

constexpr int GATE_TESTS_WITH_GPU = 3;

std::atomic<int> forced_regenerations{0};

// Counts one forced regeneration for as long as it runs.
struct forced_regeneration {
  forced_regeneration() { ++forced_regenerations; }
  ~forced_regeneration() { --forced_regenerations; }
  forced_regeneration(const forced_regeneration&) = delete;
  forced_regeneration& operator=(const forced_regeneration&) = delete;
};

}  // namespace

int forced_regenerations_running() { return forced_regenerations.load(); }

whole_article_chain_steps::whole_article_chain_steps() {
  rewrite_full_article = [](std::u32string_view source, int level) {
    return article::rewrite_full_article(source, level);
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
    return article::_rewrite_all_paras_force(source, level);
  };
  similarity = [](std::u32string_view source, std::u32string_view candidate) {
    return text::copy_similarity(source, candidate);
  };
  light_postprocess = [](std::u32string_view candidate, const facts::fact_guard& guard) {
    return postprocess::_light_postprocess(candidate, guard);
  };
  review = [](std::u32string_view source, std::u32string_view candidate,
              const review_request_target& target) {
    return review::review_text(source, candidate, review::REVIEW_TIMEOUT_S, target.key, target.url).text;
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
  const facts::fact_guard guard(source);
  // Before every step that may call the engine or the review.
  if (has_stopped(steps.stopped)) return rewrite_failure::stopped();
  std::u32string candidate = steps.rewrite_full_article(source, level);
  candidate = steps.fix_paragraph_order(source, candidate);
  if (has_stopped(steps.stopped)) return rewrite_failure::stopped();
  candidate = steps.repair_missing_paragraphs(source, candidate, level);

  // Forced regeneration is expensive on a CPU engine: one gate test there.
  // The candidate of the last regeneration goes on untested.
  const int gate_tests = steps.is_cpu_engine() ? 1 : GATE_TESTS_WITH_GPU;
  for (int i = 0; i < gate_tests; ++i) {
    // No draft is nothing to judge (its "numbers lost" would be every one
    // of the source's): it goes to the forced regeneration as it is.
    const bool no_draft = text::strip(candidate).empty();
    if (!no_draft && steps.full_quality_ok(source, candidate)) break;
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

  if (!skip_review) {
    if (has_stopped(steps.stopped)) return rewrite_failure::stopped();
    const review_request_target target = read_review_target ? read_review_target() : review_request_target{};
    std::optional<std::u32string> answer = steps.review(source, candidate, target);
    if (answer && !answer->empty()) candidate = std::move(*answer);
  }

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
  if (steps.keep_sources) {
    article::source_keeping k = steps.keep_sources(source, candidate);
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
  if (has_stopped(steps.stopped)) return rewrite_failure::stopped();
  const facts::text_step closing[] = {
      {fidelity::protect_nums_step().name,
       [&steps](std::u32string_view c, const facts::fact_guard& g) { return steps.protect_nums(c, g); }},
      {postprocess::reduce_ai_post_process_step().name,
       [&steps](std::u32string_view c, const facts::fact_guard& g) { return steps.reduce_ai_post_process(c, g); }},
  };
  candidate = facts::run_steps(guard, candidate, closing);
  // What the engine changed is judged on the finished text, once the
  // write-back has put back what it can: a paragraph that still says
  // something else than its source keeps the source, and the article is
  // no failure for it.
  if (steps.keep_changed) {
    article::source_keeping k = steps.keep_changed(source, candidate);
    tell(k);
    if (!k.kept.empty()) candidate = std::move(k.text);
  }
  return candidate;
}

}  // namespace scriv::service
