/*
 * Adapts lock functions that take a source and a text into named steps that take a text and a fact
 * guard, then groups those steps into one full chain and two shorter lists. Rows needed in more
 * than one place are built once at namespace scope, so the full chain, the shorter lists and the
 * single-step accessors run the same lock under the same name. The full chain is built anew for
 * each call because its first step carries the caller's term list; the shorter lists are built
 * once and handed out as views.
 */
#include "fidelity/lock_chain.h"

#include <array>

#include "fidelity/dropped_units.h"
#include "fidelity/halluc.h"
#include "fidelity/names.h"
#include "fidelity/numbers.h"
#include "fidelity/quantities.h"
#include "fidelity/units.h"

namespace scriv::fidelity {
namespace {

using lock_fn = std::u32string (*)(std::u32string_view orig, std::u32string_view text);

// A lock as a row: the lock on the guard's source and the text.
template <lock_fn Lock>
facts::text_step lock_row(std::string_view name) {
  // The lock is a template argument, so the lambda captures nothing; it also swaps the order,
  // since a step receives the text first and a lock expects the source first.
  return {name, [](std::u32string_view text, const facts::fact_guard& guard) {
            return Lock(guard.source(), text);
          }};
}

const facts::text_step restore_numbers_row = lock_row<restore_numbers>("restore_numbers");
const facts::text_step lock_numbers_row = lock_row<lock_numbers>("lock_numbers");
const facts::text_step lock_units_row = lock_row<lock_units>("lock_units");
const facts::text_step lock_vague_row = lock_row<lock_vague>("lock_vague");
const facts::text_step lock_yuan_row = lock_row<lock_yuan>("lock_yuan");
const facts::text_step dropped_units_row = lock_row<restore_dropped_units>("restore_dropped_units");
const facts::text_step halluc_retain_row = lock_row<lock_halluc_retain>("lock_halluc_retain");

}  // namespace

std::vector<facts::text_step> lock_chain_steps(const std::vector<std::u32string>* global_terms) {
  // Name restoration takes a third argument and so does not fit lock_fn, which is why it is
  // written out here.
  return {
      {"restore_names",
       [global_terms](std::u32string_view text, const facts::fact_guard& guard) {
         return restore_names(guard.source(), text, global_terms);
       }},
      restore_numbers_row,
      lock_row<lock_adhesion>("lock_adhesion"),
      lock_numbers_row,
      lock_units_row,
      lock_row<lock_hist_unit>("lock_hist_unit"),
      lock_vague_row,
      lock_yuan_row,
      lock_row<lock_currency>("lock_currency"),
      lock_row<lock_percent>("lock_percent"),
      lock_row<lock_tail>("lock_tail"),
      lock_row<lock_magnitude>("lock_magnitude"),
      lock_row<lock_quantifier>("lock_quantifier"),
      dropped_units_row,
      halluc_retain_row,
  };
}

const facts::text_step& dropped_units_step() { return dropped_units_row; }
const facts::text_step& halluc_retain_step() { return halluc_retain_row; }

std::span<const facts::text_step> review_lock_steps() {
  // Static because the returned span only points at the rows; a plain local array would leave it
  // dangling.
  static const std::array<facts::text_step, 5> rows{restore_numbers_row, lock_numbers_row, lock_units_row,
                                                     lock_vague_row, lock_yuan_row};
  return rows;
}

std::span<const facts::text_step> regeneration_lock_steps() {
  static const std::array<facts::text_step, 4> rows{restore_numbers_row, lock_numbers_row, lock_units_row,
                                                     lock_yuan_row};
  return rows;
}

std::u32string run_lock_chain(std::u32string_view text, const facts::fact_guard& guard,
                              const std::vector<std::u32string>* global_terms) {
  // Tested before the list is built, so neither case constructs the fifteen steps.
  if (text.empty() || guard.source().empty()) return std::u32string(text);
  return facts::run_steps(guard, text, lock_chain_steps(global_terms));
}

}  // namespace scriv::fidelity
