// The judgements on one generated paragraph: `is_bad`, the wide check of a
// streaming worker's first attempt, and `_need_retry`, the narrower test of
// whether an attempt is worth generating again, which the retry loop, the
// batch generator and the echo regeneration ask. Both begin with the hard
// output checks: empty text, bad characters, more than 30% foreign script
// that is also clearly more than the source's own share (by 0.1), or an
// invented word of `HALLUC_WORDS` the source does not hold.
//
// Pure functions over read-only tables: no engine call, no state, no output;
// safe from any number of threads at once. Exceptions: the pattern exceptions
// (text/regex.h). The generated text comes first. An empty `orig` means the
// caller has no source; a null `global_terms` (or an empty list) adds nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace scriv::checks {

// The hard output check that rejects `text` ("empty", "bad characters",
// "foreign script", "hallucination word"), or "" when none does. A word of
// `HALLUC_WORDS` that `orig` holds is the source's own word, not an invented
// one, so it does not reject the text.
std::string_view hard_check_failure(std::u32string_view text, std::u32string_view orig = {});

// True when the first generated text of a paragraph is bad: a hard check
// fails (a heading or summary source accepts any non-empty text first), it
// copies the source (ratio above 0.9 from 8 characters on), it lost a key
// term or a global term the source holds, in `strict` mode its numbers
// changed in magnitude (factor 1.15) or its topic drifted, or it is
// truncated, repeats characters, breaks into fragments, asks an invented
// interpretive question or repeats a ten-character stretch.
bool is_bad(std::u32string_view text, std::u32string_view orig = {},
            const std::vector<std::u32string>* global_terms = nullptr, bool strict = false);

// True when `text` should be generated again: a hard check fails, or (with a
// source of 8 characters or more) it stays too close to the source as a
// whole (0.88 up to 30 source characters, 0.82 beyond) or sentence by
// sentence (0.9), shares a 30-character verbatim block, changed the sentence
// count too much, shrank below 40% of a source of 15 characters or more, or
// lost a Latin term; and in any case when it lost a key or global term or its
// numbers mutated.
bool _need_retry(std::u32string_view text, std::u32string_view orig = {},
                 const std::vector<std::u32string>* global_terms = nullptr);

// `is_bad` and `_need_retry` with the name of the check that decided ("" when
// the text passes): "empty", "bad characters", "foreign script",
// "hallucination word", "copy", "sentence copy", "verbatim block",
// "sentence count", "shortened", "Latin term", "key term", "global term",
// "number mutation", and for `is_bad` also "magnitude", "topic drift",
// "truncated", "repeated characters", "fragments", "invented question",
// "inner repeat". For logs and measurements of why a paragraph was retried.
// The lost-term test both judgements share: "key term" when `text` lacks a
// key term of `orig`, "global term" when it lost a global term `orig` holds
// (a keyword span only when its keyword is gone, a four-character term only
// when its two halves are gone too), else "".
std::string_view term_loss(std::u32string_view text, std::u32string_view orig,
                           const std::vector<std::u32string>* global_terms);
std::string_view bad_reason(std::u32string_view text, std::u32string_view orig = {},
                            const std::vector<std::u32string>* global_terms = nullptr,
                            bool strict = false);
std::string_view retry_reason(std::u32string_view text, std::u32string_view orig = {},
                              const std::vector<std::u32string>* global_terms = nullptr);

// Builds every pattern and table of the checks and terms once, by running
// them over a short sample article (text/warm_up_sample.h); the service calls
// it during start-up so that no request pays for it. Idempotent and
// thread-safe; no engine, network or file. Throws what building a table
// throws (a pattern that does not compile: std::invalid_argument), so start-up
// can end with that reason.
void warm_up();

}  // namespace scriv::checks
