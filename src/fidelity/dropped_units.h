// Internal to src/fidelity.
// The unit or measure word an engine dropped after a number (这片林地有120
// for 这片林地有120公顷) is put back. One step serves both modes: the lock
// chain runs it on a paragraph, the whole-article write-back on an article.
//
// Pure: no state, no output; any number of threads may call it at once.
// Exceptions: the pattern exceptions (text/regex.h).
#pragma once

#include <string>
#include <string_view>

namespace scriv::fidelity {

// Source first, rewrite second. A number of the rewrite that stands bare
// (followed by punctuation, the end of the text or a function word such as
// 的 or 了, never by another unit, a measure word or a character that could
// be one) gets the unit its source partner carries: the source writes that
// value only with that one unit, and the rewrite holds fewer of them with
// it than the source. Where the evidence is any less clear, nothing
// changes.
std::u32string restore_dropped_units(std::u32string_view orig, std::u32string_view rewrite);

}  // namespace scriv::fidelity
