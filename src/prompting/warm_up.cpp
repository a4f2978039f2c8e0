#include <string>
#include <vector>

#include "paragraph/paragraph.h"
#include "prompting/finishing.h"
#include "prompting/measures.h"
#include "prompting/prompts.h"
#include "prompting/retry_checks.h"
#include "prompting/terms.h"
#include "prompting/validators.h"
#include "text/warm_up_sample.h"

namespace scriv::prompting {

void warm_up() {
  const std::u32string_view src = text::WARM_UP_SOURCE, out = text::WARM_UP_REWRITE;
  const std::vector<std::u32string> terms = extract_global_terms(paragraph::split_paragraphs(src));
  (void)extract_key_terms(src, out);
  (void)extract_num_vals(src);
  (void)num_magnitude_mismatch(src, out);
  (void)check_topic_drift(src, out);
  (void)is_truncated(out);
  (void)has_repeated_chars(out);
  (void)has_fragments(out);
  (void)has_halluc_sentence(src, out);
  (void)has_inner_repeat(out);
  (void)is_high_risk_text(src);
  (void)nums_missing(src, out);
  (void)check_number_mutation(src, out);
  (void)_has_long_dup(src, out);
  (void)long_sentence_pieces(src);
  (void)_mild_echo(out, src);
  (void)is_bad(out, src, &terms, true);
  (void)_need_retry(out, src, &terms);
  (void)post_correct_text(src, out);
  (void)finalize_segment(out, src);
  for (double level : {1.0, 2.0, 3.0, 4.0, 5.0}) (void)build_prompt(src, false, level);
  (void)build_prompt(src, true, 2, src);
  (void)strip_prompt_echo(out);
}

}  // namespace scriv::prompting
