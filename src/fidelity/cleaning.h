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
// a number. With a source, what the source writes verbatim (its protected
// spans: F#, C++, hr@abc-tech.com.cn, user_id, ≥90, [1], (p<0.05), R²=0.87,
// CO₂, 〔2023〕, /etc/nginx/nginx.conf, Ⅲ, ①, α, emoji, 「」) stays exactly as
// it stands, no character the source holds is deleted, a Latin unit or
// currency sign beside a number stays (the unit lock mends a wrong one), and
// the cleaning runs under the source's fact guard, as every lock after it.
//
// No state; the guard's undo line is the only output. Safe from any number of
// threads at once. Exceptions: the pattern exceptions (text/regex.h).
// The generated text comes first, the guard of its source second.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "facts/facts.h"

namespace scriv::fidelity {

// The cleaned (and, with a source, locked) paragraph; one line, stripped.
// `guard` is the guard of the source paragraph, read once by the caller (a
// guard of an empty source, `facts::no_guard()`, means no source).
// `global_terms` (the article's global terms, or null) goes to the lock chain.
std::u32string clean_english(std::u32string_view text, const facts::fact_guard& guard,
                             const std::vector<std::u32string>* global_terms = nullptr);

// The source paragraph for a prompt: bad characters removed, "．" and "·"
// between two digits written "." (a decimal point; elsewhere they stay:
// 乔治·华盛顿, 京A·12345), white-space runs folded into one space and the
// ends stripped.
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
