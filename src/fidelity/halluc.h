// Repairs for the two ways the small rewrite model invents text no source
// holds: a stray opening word or idiom (`strip_halluc_prefix`, cut by the
// cleaning of generated text) and an invented explanatory question in place
// of a rhetorical question of the source (`lock_halluc_retain`, the last lock
// of the lock chain).
//
// Pure functions over read-only tables: no state, no output; safe from any
// number of threads at once. Exceptions: the pattern exceptions (text/regex.h).
// Both leave the source's own words alone: an opening word the source holds is
// not cut, and a question the source holds is never replaced.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace scriv::fidelity {

// When `text` begins (at its very first character) with an entry of
// `HALLUC_PREFIXES` that `orig` does not hold, the text without that entry
// and without the "，。、, " characters after it, and true; otherwise the
// text unchanged and false. Only the first entry that opens the text counts.
// An empty `orig` means no source: every listed opening is cut.
std::pair<std::u32string, bool> strip_halluc_prefix(std::u32string_view text,
                                                    std::u32string_view orig = {});

// When the source asks a question (one holding 什, 么, 怎, 为 or 何) and the
// rewrite holds an invented explanatory question (是指, 意思是, 比例, 是不是,
// 源于 or 意味着 ... ？) whose explanatory word no question of the source
// uses, that question is replaced by a source question: the one at the same
// sentence position when the two texts have as many sentences and that
// sentence is a source question, else the first source question the
// rewrite does not already hold that holds a digit, else the first it does
// not hold (none left: nothing is replaced). At most one question is
// replaced.
std::u32string lock_halluc_retain(std::u32string_view orig, std::u32string_view new_text);

}  // namespace scriv::fidelity
