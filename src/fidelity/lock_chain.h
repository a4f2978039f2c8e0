// Internal to src/fidelity.
// The lock chain: the lock half of the cleaning of a generated paragraph.
// Given the source paragraph, it runs the fidelity locks in a fixed order on
// the cleaned text, each putting one kind of source fact back (names,
// numbers, glued ranges, number texts, units, historical units, vague
// ranges and grade titles, currency words, the dollar word, percent signs,
// approximate tails, vague magnitudes, measure words, units dropped after a
// number); a later lock sees
// the repairs of the earlier ones.
//
// Pure: no state, no output; generation workers and request threads run it at
// the same time. Exceptions: the pattern exceptions (text/regex.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace scriv::fidelity {

// Runs the whole chain on `text` against the source `orig`; only the name
// restoration sees `global_terms` (which may be null). An empty text, or an
// empty source, comes back as it is: there is nothing to lock.
std::u32string run_lock_chain(std::u32string_view orig, std::u32string_view text,
                              const std::vector<std::u32string>* global_terms);

}  // namespace scriv::fidelity
