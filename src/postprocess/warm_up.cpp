/*
 * Runs the text clean-up functions once on sample text and discards the results, so that work done
 * on first use, such as reading the word dictionary, is over before a request needs it.
 */
#include "postprocess/cleanup.h"
#include "postprocess/postprocess.h"
#include "postprocess/punctuation.h"
#include "text/warm_up_sample.h"
#include "text/words.h"

namespace scriv::postprocess {

void warm_up() {
  // The phrase steps ask the word dictionary: it is read here, not on the
  // first request.
  (void)text::words();
  const std::u32string_view src = text::WARM_UP_SOURCE, out = text::WARM_UP_REWRITE;
  (void)_is_echo_sentence(out);
  (void)_is_echo_sentence_strong(out);
  // This guard has an empty source, so the steps given it run without source evidence;
  // _light_postprocess gets a guard of the sample source instead.
  const facts::fact_guard& none = facts::no_guard();
  (void)strip_echoed_rules(out, none);
  (void)strip_echo_blocks(out, none);
  (void)reduce_ai_post_process(out, none);
  (void)reduce_ai_hard_replace(out);
  (void)reduce_ai_stage4_visual(out, none);
  (void)_light_postprocess(out, facts::fact_guard(src));
  (void)_sim(src, out);
  (void)_split_long_sentence(out);
  (void)_merge_short_sentences(out);
  (void)_dedup_leaders(out);
  (void)_strip_extra_leaders(out, src);
  (void)_clean_punct_overlap(out);
  (void)_tweak_sentence(out);
  (void)_post_structure_tweak(out, src);
  (void)clean_english_punctuation(out);
  (void)cn_percent_to_arabic(src, none);
}

}  // namespace scriv::postprocess
