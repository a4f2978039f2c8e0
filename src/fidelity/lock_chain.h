// The lock chain: the fidelity locks, in their fixed order, that put the
// source paragraph's facts (names, numbers, units, ranges, tails, magnitudes,
// measure words, currency and percent forms, historical units) back into a
// cleaned rewrite. The cleaning of generated text hands its result here
// whenever a source is given.
//
// Pure: no state, no output, never throws on text; safe from any number of
// threads at once. A lock whose evidence does not line up leaves the text as
// it is, so a rewrite with nothing to restore comes back unchanged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace scriv::fidelity {

// `orig` is the source paragraph (or piece), `text` the cleaned rewrite,
// `global_terms` the article's global terms or null when the caller has none.
std::u32string run_lock_chain(std::u32string_view orig, std::u32string_view text,
                              const std::vector<std::u32string>* global_terms);

}  // namespace scriv::fidelity
