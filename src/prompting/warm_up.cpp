/*
 * Runs correction, finishing, prompt building and echo stripping once over sample text and
 * discards the results, since only what those calls initialise on first use matters.
 */
#include <string>

#include "prompting/finishing.h"
#include "prompting/prompts.h"
#include "text/warm_up_sample.h"

namespace scriv::prompting {

void warm_up() {
  const std::u32string_view src = text::WARM_UP_SOURCE, out = text::WARM_UP_REWRITE;
  const facts::fact_guard guard(src);
  (void)post_correct_text(out, guard);
  (void)finalize_segment(out, guard);
  // For ordinary text, each whole level from 1 to 5 selects a different template; the call after
  // the loop adds the context block.
  for (double level : {1.0, 2.0, 3.0, 4.0, 5.0}) (void)build_prompt(src, false, level);
  (void)build_prompt(src, true, 2, src);
  (void)strip_prompt_echo(out);
}

}  // namespace scriv::prompting
