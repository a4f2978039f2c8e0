#include "fidelity/lock_chain.h"

#include "fidelity/dropped_units.h"
#include "fidelity/halluc.h"
#include "fidelity/names.h"
#include "fidelity/numbers.h"
#include "fidelity/quantities.h"
#include "fidelity/units.h"

namespace scriv::fidelity {

std::u32string run_lock_chain(std::u32string_view orig, std::u32string_view text,
                              const std::vector<std::u32string>* global_terms) {
  std::u32string cur(text);
  if (cur.empty() || orig.empty()) return cur;
  using lock = std::u32string (*)(std::u32string_view, std::u32string_view);
  static constexpr lock LOCKS[] = {
      restore_numbers, lock_adhesion,   lock_numbers,       lock_units,   lock_hist_unit,
      lock_vague,      lock_yuan,       lock_currency,      lock_percent, lock_tail,
      lock_magnitude,  lock_quantifier, restore_dropped_units, lock_halluc_retain,
  };
  cur = restore_names(orig, cur, global_terms);
  for (lock step : LOCKS) cur = step(orig, cur);
  return cur;
}

}  // namespace scriv::fidelity
