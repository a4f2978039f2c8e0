// The lock chain: the lock half of the cleaning of a generated paragraph.
// Given the source paragraph, it runs the fidelity locks in a fixed order on
// the cleaned text, each putting one kind of source fact back (names,
// numbers, glued ranges, number texts, units, historical units, vague
// ranges and grade titles, currency words, the dollar word, percent signs,
// approximate tails, vague magnitudes, measure words, units dropped after a
// number); a later lock sees the repairs of the earlier ones. Every lock is a
// row run under the paragraph's fact guard: an edit of a lock that would lose
// a source fact, a protected span, a paragraph or a heading of its input is
// undone (and reported to the guard's sink).
//
// No state; the guard's undo report is its only output. Generation workers
// and request threads run it at the same time. Exceptions: the pattern
// exceptions (text/regex.h).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "facts/facts.h"
#include "facts/steps.h"

namespace scriv::fidelity {

// The chain in its order, each lock on (the guard's source, the current
// text); only the name restoration sees `global_terms` (which may be null
// and must outlive the list).
std::vector<facts::text_step> lock_chain_steps(const std::vector<std::u32string>* global_terms);

// Two of the chain's rows that other steps run on their own: the dropped-unit
// repair (the write-back ends with it) and the question lock (a paragraph's
// pieces joined again).
const facts::text_step& dropped_units_step();
const facts::text_step& halluc_retain_step();

// The locks a reviewed paragraph passes, in the chain's order: the number
// restoration, the number, unit, vague-range and currency-word locks. The
// paragraph came through the whole chain before the review, and the reviewer
// rewords it; what a reviewer's rewording breaks is numbers, their units and
// their ranges and currency words. The name, glue, historical-unit, dollar,
// percent, tail, magnitude, measure-word, dropped-unit and question locks
// stay out: what they mend is the engine's own kind of damage, already
// mended in that text.
std::span<const facts::text_step> review_lock_steps();
// The same for a paragraph regenerated after the review, without the
// vague-range lock: the regeneration's answer came through the whole chain
// (the retry loop cleans it) just before.
std::span<const facts::text_step> regeneration_lock_steps();

// The whole chain on `text` under `guard` (the guard of the source
// paragraph). An empty text, or a guard of an empty source, comes back as it
// is.
std::u32string run_lock_chain(std::u32string_view text, const facts::fact_guard& guard,
                              const std::vector<std::u32string>* global_terms);

}  // namespace scriv::fidelity
