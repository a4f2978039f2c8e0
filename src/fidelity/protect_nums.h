// Whole-article number write-back: the last fidelity step of whole-article
// mode, which runs no lock chain. It gives a finished rewrite back the
// official grade words the engine changed (从一品 turned into 正一品) and the
// integers of the source that the rewrite lost both as digits and as Chinese
// numerals.
//
// Pure functions: no state; safe on any number of threads at once. Every
// write-back edit (the grade words, each number, the dropped units) runs under
// the fact guard of the source (facts/facts.h): an edit that would lose a
// source fact, a paragraph or a heading is undone, with the guard's one
// console line.
// Exceptions: the pattern exceptions (text/regex.h). The rewritten text comes
// first, the source second; the source is never changed, and a rewrite with
// nothing to restore comes back unchanged.
#pragma once

#include <string>
#include <string_view>

#include "facts/facts.h"
#include "facts/steps.h"

namespace scriv::fidelity {

// Pairs the grade words of the rewrite (an optional 正 or 从, 一 to 九, then
// 品 or 等) with those of the source by place, each rewrite sentence (and,
// where it holds several, each clause) with the source sentence the matcher
// finds closest, and puts the source's word where they differ. Does nothing
// unless both hold the same number of them, nor when the rewrite holds the
// same grade words in another order (it moved a sentence), nor where the
// pairing is not clear.
std::u32string _restore_cn_ranks(std::u32string_view result, std::u32string_view original);

// `_restore_cn_ranks`, then the number pass: every integer token of the
// source whose value the rewrite holds in no reading (its text; a numeral
// run by the kernel's reading, 两千, 三万, 一万五; digits with 万 or 亿
// after them, 1.5万; the source's 3万 counts as 30000) is written back with
// its unit, directly before its anchor word (the up to three characters
// that followed it in the source) when that word is found with no digit
// just before it. Otherwise it takes the place of a vague phrase (近一半,
// 大部分, 少数, ...) only where that phrase stands for it: the phrase lies in
// the sentence of the rewrite that corresponds to the source sentence
// holding the number, or the number's unit follows the phrase. A number
// with no such place is left out rather than put somewhere unrelated.
// Last, a unit or measure word the rewrite dropped after a number is put
// back (`restore_dropped_units`). `guard` is the guard of the source, read
// once by the caller; under a guard of an empty source the rewrite comes back
// unchanged.
std::u32string _protect_nums(std::u32string_view result, const facts::fact_guard& guard);
// The write-back as a row of a chain, each of its edits judged on its own.
const facts::text_step& protect_nums_step();

}  // namespace scriv::fidelity
