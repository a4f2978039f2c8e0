#include "review/review_call.h"
#include "review/review_prompt.h"
#include "review/review_repair.h"
#include "text/warm_up_sample.h"

namespace scriv::review {

void warm_up() {
  const std::u32string_view src = text::WARM_UP_SOURCE, out = text::WARM_UP_REWRITE;
  (void)REVIEW_BASE_PROMPT();
  (void)_strip_review_thinking_leak(out);
  (void)_has_garble(out, src);
  (void)_en_missing(src, out);
  (void)_post_review_echo_fix(out, facts::fact_guard(src), false);
}

}  // namespace scriv::review
