// The per-paragraph generation loop: `generate_with_retry` gives one
// paragraph or piece a bounded number of engine attempts with a growing
// token budget and returns the first output that passes the retry test;
// `generate_batch` rewrites a list of pieces one after another (one engine
// call each, the retry loop for an output that fails its check, the closing
// full stop) for the segment-mode rewrite.
//
// Every raw answer loses the prompt lines a model copied (the completeness
// rule, the number-lock span) and is then cleaned and locked against its
// source before it is judged. The functions keep no state and print nothing;
// they block for their engine calls, strictly one after another, and may run
// on any number of threads at once. An engine that gives no text at all is
// reported as an empty result, never dressed up as a rewrite: the caller keeps
// its source. A failed engine start is such an empty result too: `generate`
// does not throw (a backend set for testing aside). Exceptions: the pattern
// exceptions (text/regex.h).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "facts/facts.h"

namespace scriv::prompting {

// Pieces that are never sent to the engine: headings, summary lines and
// single short sentences (tested in this order) come back as they are.
bool passes_unchanged(std::u32string_view piece);

// The budget of attempt k: `max_new` for k = 0, else the truncated
// max_new × (1.3 + 0.3 k) (120 gives 120, 192, 228).
int retry_budget(int max_new, int attempt);

// The seed of attempt k: the first attempt keeps the usual seed, every later
// one has its own, so a retry never asks the engine for an answer it has
// already given (the same prompt, temperature and seed give the same text).
int retry_seed(int attempt);

// Up to `max_retry` + 1 attempts (`max_retry` unset: 1 when free memory is
// low, else 2, asked at every call): attempt 0 at `level`'s temperature,
// later ones sampled at level 5, each with its own seed (`retry_seed`). The
// first cleaned output that passes `_need_retry` and changes no fact of the
// source (`checks::audit_answer`) is returned (through the engine-free light
// rewrite when it is a mild echo of the source). When none passes, the last
// output that had text is cleaned once more and, when it still fails or
// echoes, rewritten without the engine. Empty when no attempt gave any text
// or nothing usable was left after cleaning. `strict` has no effect.
// `guard` is the caller's guard of the piece's source, and every attempt is
// judged under it: the loop reads no source of its own (`facts::no_guard()`:
// no source).
std::u32string generate_with_retry(std::u32string_view prompt, int max_new,
                                   const facts::fact_guard& guard,
                                   const std::vector<std::u32string>* global_terms = nullptr,
                                   bool strict = false, double level = 2,
                                   std::optional<int> max_retry = std::nullopt);

// One output per piece, in order, each piece given as its caller's guard of
// it (never null; the guard's source is the piece, and the caller may judge the piece's
// paragraph under it again): `passes_unchanged` pieces as they are; every
// other piece generated with `max_new` at `level`'s temperature, cleaned,
// sent through the retry loop when it fails `_need_retry`, and given its
// closing full stop, all under its guard. A piece that `continued` marks as
// followed by another piece of its paragraph (null: none is) keeps the mark
// its answer ends with ("，", "；", …) and gets a full stop only when it ends
// without any, so no "，。" lands inside a paragraph. An empty output means
// the engine gave nothing for that piece. No engine call for an empty list.
std::vector<std::u32string> generate_batch(
    std::span<const facts::fact_guard* const> pieces, int max_new,
    const std::vector<std::u32string>* global_terms = nullptr, bool strict = false,
    double level = 2, const std::vector<bool>* continued = nullptr);

}  // namespace scriv::prompting
