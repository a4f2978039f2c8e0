/*
 * Runs the checks and term functions once over a fixed sample and discards their results; what
 * matters is that the static patterns they build on first use exist afterwards.
 */
#include <string>
#include <vector>

#include "checks/measures.h"
#include "checks/retry_checks.h"
#include "checks/terms.h"
#include "checks/validators.h"
#include "paragraph/paragraph.h"
#include "text/warm_up_sample.h"

namespace scriv::checks {

// The checks are also called one by one because `is_bad` and `_need_retry` stop at the first
// failure and may not reach them all.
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
}

}  // namespace scriv::checks
