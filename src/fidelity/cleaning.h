// Cleaning of generated text, and the light cleaning of a source paragraph
// before it goes into a prompt.
//
// `clean_english` takes what a Chinese paragraph of this system must not
// hold out of an engine answer (control characters, runs of English, kana
// and Hangul, think blocks, characters outside a fixed whitelist, stray
// Latin words and letters glued to digits), converts it to Simplified
// Chinese, cuts a hallucinated opening word and folds doubled full stops and
// white space; given the source paragraph it then runs the lock chain, which
// puts the source's facts back. Numbers survive the cleaning as written:
// decimal points, the separators of times, dates, fractions and ranges, 〇,
// full-width digits and "％" (as ASCII) all stay, and so does a sign before
// a number; and with a source, every Latin word and unit symbol (℃, ‰, ㎡,
// °, $ and the like) the source holds stays too.
//
// Pure functions over read-only tables: no state, no output; safe from any
// number of threads at once. Exceptions: the pattern exceptions (text/regex.h).
// The generated text comes first; an empty `orig` means no source.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace scriv::fidelity {

// The cleaned (and, with a source, locked) paragraph; one line, stripped.
// `global_terms` (the article's global terms, or null) goes to the lock chain.
std::u32string clean_english(std::u32string_view text, std::u32string_view orig = {},
                             const std::vector<std::u32string>* global_terms = nullptr);

// The source paragraph for a prompt: bad characters removed, "．" and "·"
// written ".", white-space runs folded into one space and the ends stripped.
// Every other character stays, Latin runs of any length (Visual Studio Code,
// iPhone 15 Pro Max) and single line breaks included.
std::u32string preprocess_input(std::u32string_view text);

// The whitelist of the cleaning: spaces (ASCII and ideographic), CJK unified
// ideographs, ASCII digits and letters, 〇, and the marks
// "，。！？、；：·…—《》%".
bool _keep_char(char32_t ch);

// Builds every pattern and table of the fidelity locks once, by running its steps over
// a short sample article (text/warm_up_sample.h); the service calls it during
// start-up so that no request pays for it. Idempotent and thread-safe; no
// engine, network or file. Throws what building a table throws (a pattern
// that does not compile: std::invalid_argument), so start-up can end with
// that reason.
void warm_up();

}  // namespace scriv::fidelity
