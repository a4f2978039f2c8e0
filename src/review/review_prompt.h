// Internal to src/review.
// The fixed system prompt of every review request: the reviewer compares the
// de-AI text with its source sentence by sentence, corrects only hard errors
// (numbers, names, meaning, garbled or broken sentences, lost sentences),
// never pulls the wording back to the source, and outputs only the article.
// Pure and thread-safe.
#pragma once

#include <string>

namespace scriv::review {

// The base review prompt. Its age rule reckons with `current_year`, so ages
// stay right as years pass.
std::u32string REVIEW_BASE_PROMPT(int current_year);

// The base review prompt for the current local year.
std::u32string REVIEW_BASE_PROMPT();

}  // namespace scriv::review
