// The real services behind the per-paragraph stream's steps.
#include "article/pieces.h"
#include "checks/measures.h"
#include "checks/retry_checks.h"
#include "checks/terms.h"
#include "fidelity/cleaning.h"
#include "fidelity/output_numerals.h"
#include "inference/sizing.h"
#include "inference/yanlan_client.h"
#include "paragraph/paragraph.h"
#include "postprocess/cleanup.h"
#include "facts/facts.h"
#include "postprocess/postprocess.h"
#include "postprocess/punctuation.h"
#include "prompting/budget.h"
#include "prompting/finishing.h"
#include "prompting/prompts.h"
#include "prompting/retry_loop.h"
#include "review/apply_review.h"
#include "review/review_call.h"
#include "service/stream_per_paragraph.h"
#include "text/matcher.h"

namespace scriv::service {

namespace {

// Binds each step of the per-paragraph stream to the module that does the work: splitting, engine
// calls, checks, clean-up and review. The constructor sets the steps that split the article and
// ask about the machine, then three setters fill in the rest. The two-argument
// `per_paragraph_stream` at the end builds one such set and hands it to every stream started
// through it. The lambdas therefore keep no state of their own: whatever belongs to one request
// (text, guard, terms, level) arrives as an argument.
constexpr double DEFAULT_TEMPERATURE = 0.5;

}  // namespace

// The three setters assign different members, so their order is free. A new step has to be
// assigned here or in one of them, or it keeps its default value.
per_paragraph_stream_steps::per_paragraph_stream_steps() {
  split_paragraphs = [](std::u32string_view content) {
    return paragraph::split_paragraphs(content);
  };
  extract_global_terms = [](const text_list& paras) { return checks::extract_global_terms(paras); };
  split_dense = [](std::u32string_view para) { return article::split_dense(para); };
  gpu_usable = [] { return inference::gpu_usable_now(); };
  // Graphics memory is asked only once a GPU engine runs.
  is_low_end = [] { return prompting::_is_low_end_for(inference::engine_mode(), &inference::kept_gpu_vram_gb); };
  set_worker_services();
  set_done_services();
  set_finishing_services();
}

void per_paragraph_stream_steps::set_worker_services() {
  // One test that holds is enough. A paragraph made only of such units needs no engine and is not
  // sent for review.
  passthrough = [](std::u32string_view text) {
    return paragraph::_is_heading(text) || paragraph::_is_summary(text) ||
           paragraph::_is_single_short_sentence(text);
  };
  // The fit is measured on the whole prompt and the output allowance, not on the bare text, so the
  // instructions around a piece count too. `strict` and `level` should be those the piece is later
  // sent with, or the prompt measured is not the prompt used.
  fit_pieces = [](std::u32string_view text, bool strict, int level) {
    return article::fit_to_context(text, [strict, level](std::u32string_view piece) {
      return article::piece_prompt{
          prompting::build_prompt(piece, strict, level),
          prompting::max_new_for(static_cast<std::int64_t>(piece.size()), level)};
    });
  };
  build_prompt = [](std::u32string_view text, bool strict, int level) {
    return prompting::build_prompt(text, strict, level);
  };
  // `n_text` counts code points, as `fit_pieces` does with `piece.size()`: three Chinese
  // characters are 3, not their 9 bytes in UTF-8.
  max_new_for = [](std::int64_t n_text, int level) {
    return prompting::max_new_for(n_text, level);
  };
  // A level without a temperature of its own gets 0.5. A level set to 0.0 keeps 0.0, since
  // `value_or` looks at whether a value is present, not at its size.
  temperature = [](int level) {
    return prompting::REWRITE_TEMP(level).value_or(DEFAULT_TEMPERATURE);
  };
  generate_stream = [](std::u32string_view prompt, int max_new,
                       const inference::stream_callback& on_chunk, double temperature) {
    return inference::generate_stream(prompt, {.max_new = max_new, .temperature = temperature},
                                      on_chunk);
  };
  // Takes no argument that names a stream, so it has to be asked after `generate_stream` returns
  // and before another stream replaces the last one.
  stream_cut_off = [] { return inference::last_stream_cut_off(); };
  // The prompt lines a model copied (the completeness rule, the number-lock
  // span) go first: the echo strippers know neither form.
  // The chat wrapper around the answer goes with them, before any check.
  strip_prompt_echo = [](std::u32string_view raw, std::u32string_view source) {
    return prompting::strip_prompt_echo(raw, source);
  };
  // Judged by the stream: the prompt echo it strips first is no judged edit.
  strip_echoed_rules = [](std::u32string_view raw, const facts::fact_guard& guard) {
    return postprocess::strip_echoed_rules(prompting::strip_prompt_echo(raw, guard.source()), guard);
  };
  // The checks take the terms by pointer. An article without terms still passes a list, an empty
  // one, not null.
  clean_english = [](std::u32string_view text, const facts::fact_guard& guard, const text_list& gt) {
    return fidelity::clean_english(text, guard, &gt);
  };
  is_bad = [](std::u32string_view clean, std::u32string_view orig, const text_list& gt,
              bool strict) { return checks::is_bad(clean, orig, &gt, strict); };
  need_retry = [](std::u32string_view clean, std::u32string_view orig, const text_list& gt) {
    return checks::_need_retry(clean, orig, &gt);
  };
  check_number_mutation = [](std::u32string_view orig, std::u32string_view clean) {
    return checks::check_number_mutation(orig, clean);
  };
  // Takes no chunk callback and no temperature: the caller sees nothing until the finished text
  // comes back.
  generate_with_retry = [](std::u32string_view prompt, int max_new, const facts::fact_guard& guard,
                           const text_list& gt, bool strict, int level) {
    return prompting::generate_with_retry(prompt, max_new, guard, &gt, strict, level);
  };
  // `judging_itself` binds a step as the judge of its own edits against the guard, unlike
  // `strip_echoed_rules`, which the stream judges. Adding or removing the wrapper changes who does
  // the judging.
  post_correct_text = text_slot::judging_itself(
      [](std::u32string_view clean, const facts::fact_guard& guard) { return prompting::post_correct_text(clean, guard); });
  finalize_segment = text_slot::judging_itself([](std::u32string_view clean, const facts::fact_guard& guard) {
    return prompting::finalize_segment(clean, guard);
  });
}

void per_paragraph_stream_steps::set_done_services() {
  is_echo_sentence = [](std::u32string_view t) { return postprocess::_is_echo_sentence(t); };
  is_echo_sentence_strong = [](std::u32string_view t) {
    return postprocess::_is_echo_sentence_strong(t);
  };
  join_subs = [](const std::vector<sub_result>& parts) { return article::join_subs(parts); };
  cn_percent_to_arabic = text_slot::judging_itself([](std::u32string_view t, const facts::fact_guard& guard) {
    return postprocess::cn_percent_to_arabic(t, guard);
  });
  // Gets no guard, so it works from the text alone and cannot compare its edits with the source.
  clean_punct_overlap = [](std::u32string_view t) { return postprocess::_clean_punct_overlap(t); };
}

void per_paragraph_stream_steps::set_finishing_services() {
  is_qwen_model = [] { return inference::_is_qwen_model(); };
  compress_overlong_segment = text_slot::judging_itself([](std::u32string_view text, const facts::fact_guard& guard) {
    return postprocess::_compress_overlong_segment(text, guard);
  });
  mix_cn_numbers = text_slot::judging_itself([](std::u32string_view t, const facts::fact_guard& guard) {
    return fidelity::mix_cn_numbers(t, guard);
  });
  strip_echo_blocks = text_slot::judging_itself([](std::u32string_view t, const facts::fact_guard& guard) {
    return postprocess::strip_echo_blocks(t, guard);
  });
  reduce_ai_post_process = text_slot::judging_itself([](std::u32string_view t, const facts::fact_guard& guard) {
    return postprocess::reduce_ai_post_process(t, guard);
  });
  // With this step set, `stream_state::reviewing()` depends on `skip_review` alone. The step takes
  // the guard first, the review function the text first.
  apply_review = [](const facts::fact_guard& guard, std::u32string_view text) {
    // No key and no endpoint: the review configuration's own.
    return review::apply_review_outcome(text, guard, {}, {}, /*allow_regen=*/true);
  };
  // Unlike `apply_review`, this takes the key and endpoint from its caller. The time limit is
  // fixed here, so a caller cannot choose another. The explicit strings are needed because a view
  // does not convert to an owning string by itself.
  review_via_claude = [](std::u32string_view orig_full, std::u32string_view deai_full,
                         std::u32string_view key, std::u32string_view url) {
    return review::review_with_reason(orig_full, deai_full, review::REVIEW_TIMEOUT_S,
                                      std::u32string(key), std::u32string(url));
  };
  clean_english_punctuation = [](std::u32string_view t) {
    return postprocess::clean_english_punctuation(t);
  };
  similarity = [](std::u32string_view a, std::u32string_view b) { return text::similarity(a, b); };
  // This and `engine_answers` ask at the moment of the call, so two calls within one stream can
  // differ.
  engine_state = [] { return inference::engine_state_text(); };
  engine_answers = [] { return inference::is_running(); };
}

event_generator per_paragraph_stream(rewrite_options options, std::function<bool()> client_gone) {
  // Built on the first call, and only once even when several requests arrive together. Streams on
  // different threads then share the same const steps, so a step that kept mutable state would
  // share it between requests. Each stream holds its own `shared_ptr` to them.
  static const auto real_steps = std::make_shared<const per_paragraph_stream_steps>();
  return per_paragraph_stream(std::move(options), real_steps, std::move(client_gone));
}

}  // namespace scriv::service
