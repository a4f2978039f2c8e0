#include "service/whole_article_chain.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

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

// One request's way through the chain: what it was given, and the text the
// stages hand on to one another.
struct chain_run {
  chain_run(std::u32string_view source, int level, bool skip_review,
            const std::function<review_request_target()>& read_review_target,
            const whole_article_chain_steps& steps)
      : source(source),
        level(level),
        skip_review(skip_review),
        read_review_target(read_review_target),
        steps(steps),
        guard(source, steps.undo_sink) {}

  std::u32string_view source;
  int level;
  bool skip_review;
  const std::function<review_request_target()>& read_review_target;
  const whole_article_chain_steps& steps;
  // The source read once: the net under every engine-free step.
  const facts::fact_guard guard;
  // From the first draft on: the paragraph road's progress is cleared at the end.
  std::optional<progress_told> progress;
  std::u32string candidate;
  bool by_paragraph = false;  // the first draft went paragraph by paragraph
  int regenerations = 0;      // forced regenerations started
  std::optional<forced_regeneration> regenerating;
  std::vector<std::size_t> kept;  // paragraphs that got their source back
  bool kept_whole = false;        // the article, judged as a whole, did
};

using stage_result = std::optional<rewrite_failure>;

// A step of the chain with what comes with it. The loop asks the request's
// stop before every stage that calls the engine or the review, and before
// the engine-free ones that may take seconds on a long article: nothing
// more is sent or worked on once the request has stopped.
struct stage {
  bool asks_stop = true;
  // Whether the stage runs at all for this request; null: it always does.
  bool (*applies)(const chain_run&) = nullptr;
  stage_result (*run)(chain_run&) = nullptr;
};

stage_result run_stages(std::span<const stage> stages, chain_run& run) {
  for (const stage& s : stages) {
    if (s.applies && !s.applies(run)) continue;
    if (s.asks_stop && has_stopped(run.steps.stopped)) return rewrite_failure::stopped();
    if (stage_result failed = s.run(run)) return failed;
  }
  return std::nullopt;
}

// A draft made paragraph by paragraph holds each answer in its source's
// place: the order and missing-paragraph repairs would only match a short
// answer to another paragraph and move it there, and it is no answer to one
// prompt for the gate to judge (a regeneration of every paragraph would
// double the hours it took): its paragraphs are judged one by one later.
bool drafted_whole(const chain_run& run) { return !run.by_paragraph; }

stage_result first_draft(chain_run& run) {
  run.progress.emplace();
  article::full_draft draft = run.steps.rewrite_full_article(run.source, run.level);
  run.candidate = std::move(draft.text);
  run.by_paragraph = draft.by_paragraph;
  if (drafted_whole(run)) run.candidate = run.steps.fix_paragraph_order(run.source, run.candidate);
  return std::nullopt;
}

stage_result repair_missing(chain_run& run) {
  run.candidate = run.steps.repair_missing_paragraphs(run.source, run.candidate, run.level);
  return std::nullopt;
}

// Every paragraph generated again, for as long as the gate's round lasts
// counted among the forced regenerations.
stage_result regenerate(chain_run& run) {
  const bool no_draft = text::strip(run.candidate).empty();
  ++run.regenerations;
  if (run.steps.log)
    run.steps.log(
        std::string(no_draft ? "[rewrite] 全文没有生成结果" : "[rewrite] 全文质检未通过") +
        "，逐段强制重写（第" + std::to_string(run.regenerations) + "次）");
  run.regenerating.emplace();
  run.candidate = run.steps.rewrite_all_paras_force(run.source, run.level);
  run.candidate = run.steps.fix_paragraph_order(run.source, run.candidate);
  return std::nullopt;
}

constexpr stage REGENERATION[] = {
    {.run = regenerate},
    {.run = repair_missing},
};

// Forced regeneration is expensive on a CPU engine: one gate test there.
// The candidate of the last regeneration goes on untested.
stage_result gate(chain_run& run) {
  const int tests = run.steps.is_cpu_engine() ? 1 : GATE_TESTS_WITH_GPU;
  for (int i = 0; i < tests; ++i) {
    // No draft is nothing to judge (its "numbers lost" would be every one
    // of the source's): it goes to the forced regeneration as it is.
    const bool no_draft = text::strip(run.candidate).empty();
    if (!no_draft && run.steps.full_quality_ok(run.source, run.candidate)) break;
    // No draft because no engine answers: a regeneration would only ask it
    // again for every paragraph. The writer is told what became of it.
    if (no_draft && run.steps.engine_missing)
      if (std::string why = run.steps.engine_missing(); !why.empty())
        return rewrite_failure::no_engine_text(std::move(why));
    if (stage_result failed = run_stages(REGENERATION, run)) return failed;
    run.regenerating.reset();
  }
  return std::nullopt;
}

// The engine-free light rewrite, only for a candidate that still copies its
// source.
stage_result light_rewrite(chain_run& run) {
  const whole_article_chain_steps& steps = run.steps;
  const std::u32string_view source = run.source;
  facts::text_step light = slot_row(postprocess::light_postprocess_step().name, steps.light_postprocess);
  light.when = [&steps, source](std::u32string_view c) { return steps.similarity(source, c) > article::COPY_BOUND; };
  run.candidate = facts::run_step(run.guard, std::move(run.candidate), light);
  return std::nullopt;
}

stage_result fix_verbatim(chain_run& run) {
  run.candidate = run.steps.fix_verbatim_paragraphs(run.source, run.candidate, run.level);
  return std::nullopt;
}

// Each paragraph that got its source back, logged and told with why.
void tell_kept(const chain_run& run, const article::source_keeping& k) {
  const whole_article_chain_steps& steps = run.steps;
  if (!steps.log) return;
  const std::vector<std::u32string> sources = paragraph::split_paragraphs(run.source);
  for (std::size_t n = 0; n < k.kept.size(); ++n) {
    const std::size_t i = k.kept[n];
    const std::optional<std::size_t> which =
        k.as_whole ? std::nullopt : std::optional<std::size_t>(i);
    const bool lost =
        article::holds_numbers(k.as_whole ? run.source : std::u32string_view(sources[i]));
    const bool omitted = n < k.gaps.size() && !k.gaps[n].empty();
    steps.log(omitted ? omission_line(which, k.gaps[n]) : kept_source_line(which, lost));
    if (steps.kept)
      steps.kept(which, omitted ? omission_reason(k.gaps[n]) : std::string(NO_REWRITE_REASON));
  }
}

// Before the write-back, which would put numbers into engine garbage.
stage_result keep_sources(chain_run& run) {
  if (!run.steps.keep_sources) return std::nullopt;
  article::source_keeping k = run.steps.keep_sources(run.source, run.candidate);
  run.kept = k.kept;
  run.kept_whole = k.as_whole && !k.kept.empty();
  tell_kept(run, k);
  // Only answers that were no rewrite at all make the article a failure: a
  // paragraph whose answer left out sentences keeps its source, and the
  // engine did rewrite.
  std::size_t no_rewrites = 0;
  for (std::size_t n = 0; n < k.kept.size(); ++n)
    no_rewrites += n >= k.gaps.size() || k.gaps[n].empty();
  if (k.judged > 0 && no_rewrites == k.judged)
    return rewrite_failure::no_engine_text(no_rewrite_message(k.numbers_lost));
  run.candidate = std::move(k.text);
  return std::nullopt;
}

// The review reads the text the writer gets: the kept paragraphs are back
// in place, and none of them is sent (they are no rewrite).
bool reviewed(const chain_run& run) { return !run.skip_review && !run.kept_whole; }

stage_result review(chain_run& run) {
  const review_request_target target =
      run.read_review_target ? run.read_review_target() : review_request_target{};
  std::vector<bool> held(paragraph::split_paragraphs(run.candidate).size(), false);
  for (std::size_t i : run.kept)
    if (i < held.size()) held[i] = true;
  std::optional<std::u32string> answer = run.steps.review(run.source, run.candidate, target, held);
  if (answer && !answer->empty()) run.candidate = std::move(*answer);
  return std::nullopt;
}

stage_result closing_steps(chain_run& run) {
  const whole_article_chain_steps& steps = run.steps;
  const facts::text_step closing[] = {
      slot_row(fidelity::protect_nums_step().name, steps.protect_nums),
      slot_row(postprocess::reduce_ai_post_process_step().name, steps.reduce_ai_post_process),
  };
  run.candidate = facts::run_steps(run.guard, run.candidate, closing);
  return std::nullopt;
}

// The kept paragraphs as the writer wrote them. What the engine changed is
// judged on the finished text, once the write-back has put back what it
// can: a paragraph that still says something else than its source keeps the
// source, and the article is no failure for it.
stage_result finish(chain_run& run) {
  if (run.kept_whole) {
    run.candidate = text::strip(run.source);
    return std::nullopt;
  }
  run.candidate = restore_kept(run.source, std::move(run.candidate), run.kept);
  if (run.steps.keep_changed) {
    article::source_keeping k = run.steps.keep_changed(run.source, run.candidate);
    tell_kept(run, k);
    if (!k.kept.empty()) run.candidate = std::move(k.text);
  }
  return std::nullopt;
}

constexpr stage STAGES[] = {
    {.run = first_draft},
    {.applies = drafted_whole, .run = repair_missing},
    {.asks_stop = false, .applies = drafted_whole, .run = gate},
    {.run = light_rewrite},
    {.run = fix_verbatim},
    {.run = keep_sources},
    {.applies = reviewed, .run = review},
    {.run = closing_steps},
    {.asks_stop = false, .run = finish},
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
  light_postprocess = text_slot::judging_itself([](std::u32string_view candidate, const facts::fact_guard& guard) {
    return postprocess::_light_postprocess(candidate, guard);
  });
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
  protect_nums = text_slot::judging_itself([](std::u32string_view candidate, const facts::fact_guard& guard) {
    return fidelity::_protect_nums(candidate, guard);
  });
  reduce_ai_post_process = text_slot::judging_itself([](std::u32string_view candidate, const facts::fact_guard& guard) {
    return postprocess::reduce_ai_post_process(candidate, guard);
  });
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
  chain_run run(source, level, skip_review, read_review_target, steps);
  if (stage_result failed = run_stages(STAGES, run)) return *std::move(failed);
  return std::move(run.candidate);
}

}  // namespace scriv::service
