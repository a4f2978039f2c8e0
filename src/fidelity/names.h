// Internal to src/fidelity.
// Name restoration: puts the source's recurring names (official titles,
// places, persons, technical terms) back into a rewritten paragraph where the
// rewrite garbled or dropped them. It knows no dictionary: a name is a key
// term of the paragraph or a global term of the article that the source
// holds and the rewrite lacks.
//
// Pure: no state, no output, never throws on text; any number of threads may
// call it at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace scriv::fidelity {

// Three passes, each on the result of the one before: a word that starts
// with a term's first two characters and differs from it in one character
// becomes the term; a word that ends with a term's last two characters and
// differs from it in one character becomes the term (once per term); and
// where the matcher finds a source stretch holding a term replaced or
// deleted, the term takes the place of the part of the rewrite aligned with
// it (the rest of the rewrite's stretch stays). Most global terms are no
// names but windows of the article's phrases, so a term is written only
// where the rewrite really garbled or dropped it: never over a character
// that forms a word of the source with its neighbour (满足, 提前), never
// over a function word or a non-Chinese character, never at a garbled edge
// whose next character differs from the source's (去年多出 is no garbled
// 比去年增), never where the rewrite moved the source's passage elsewhere,
// and never once the term stands in the text. `global_terms` may be null.
// Without a lost term, or for an empty rewrite, the rewrite comes back
// unchanged.
std::u32string restore_names(std::u32string_view orig, std::u32string_view rewrite,
                             const std::vector<std::u32string>* global_terms = nullptr);

}  // namespace scriv::fidelity
