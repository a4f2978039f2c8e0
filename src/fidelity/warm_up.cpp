#include <vector>

#include "facts/facts.h"
#include "facts/steps.h"
#include "fidelity/cleaning.h"
#include "fidelity/halluc.h"
#include "fidelity/lock_chain.h"
#include "fidelity/names.h"
#include "fidelity/numbers.h"
#include "fidelity/protect_nums.h"
#include "fidelity/quantities.h"
#include "fidelity/simplified.h"
#include "fidelity/units.h"
#include "paragraph/paragraph.h"
#include "text/warm_up_sample.h"

namespace scriv::fidelity {

void warm_up() {
  const std::u32string_view src = text::WARM_UP_SOURCE, out = text::WARM_UP_REWRITE;
  const std::vector<std::u32string> terms = {U"张建国局长", U"以人为本"};
  // The cleaning's own tables without a source, then the guarded path on
  // each source paragraph against itself: a correct rewrite, so the guard
  // has nothing to undo and start-up stays silent.
  (void)clean_english(out, facts::no_guard());
  for (const auto& p : paragraph::split_paragraphs(src)) {
    const facts::fact_guard guard(p);
    (void)clean_english(p, guard, &terms);
    (void)run_lock_chain(p, guard, &terms);
  }
  (void)preprocess_input(src);
  (void)strip_halluc_prefix(out, src);
  (void)lock_halluc_retain(src, out);
  (void)restore_names(src, out, &terms);
  (void)_restore_cn_ranks(out, src);
  (void)_protect_nums(out, facts::fact_guard(src));
  (void)to_simplified(out);
  (void)restore_numbers(src, out);
  (void)lock_numbers(src, out);
  (void)lock_adhesion(src, out);
  (void)lock_units(src, out);
  (void)lock_hist_unit(src, out);
  (void)lock_vague(src, out);
  (void)lock_yuan(src, out);
  (void)lock_currency(src, out);
  (void)lock_percent(src, out);
}

}  // namespace scriv::fidelity
