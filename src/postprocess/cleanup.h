// Clean-ups for text that came back from the reviewer or the engine: leader
// words (stock sentence openers) that repeat or were added, doubled end
// marks, sentence-by-sentence tweaks of a paragraph that still mirrors its
// source, and the compression of a rewrite padded far beyond its source.
//
// Functions over read-only tables, safe on any number of threads at once.
// Exceptions: the pattern exceptions (text/regex.h). The only side effects
// in this header are the one diagnostic line of _compress_overlong_segment
// and, given a source, the guard's console line for each edit it undoes.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "postprocess/postprocess.h"

namespace scriv::postprocess {

// Lets each leader word open at most one sentence of a paragraph (a line of
// a "\n\n" block: single line breaks stay; sentences cut after 。！？) and
// keeps only the first of several in a row; a kept leader word is followed
// by "，". Empty paragraphs and lines vanish.
std::u32string _dedup_leaders(std::u32string_view text);

// Removes the first leader word that opens `text` but not its source `orig`
// (with the separators after it). Either empty: text unchanged.
std::u32string _strip_extra_leaders(std::u32string_view text, std::u32string_view orig);

// "？。" -> "？", "！。" -> "！", then "，。" and "；。" -> "。".
std::u32string _clean_punct_overlap(std::u32string_view text);
// The same as a row of a chain.
const facts::text_step& clean_punct_overlap_step();

// The connective and phrase table applied to one sentence.
std::u32string _tweak_sentence(std::u32string_view s);

// Lines the reviewed paragraph `text` up with its source `orig` sentence by
// sentence (cut after 。！？；, pieces of at least 8 code points) and tweaks
// every sentence whose ratio to its source sentence exceeds 0.88. Pieces
// shorter than 8 code points stay in place. Counts that differ, or no
// aligned sentence at all: text unchanged.
std::u32string _post_structure_tweak(std::u32string_view text, std::u32string_view orig);

// Cuts a rewrite longer than 1.5 times its source (of at least 15 code
// points) back to about 1.2 times, whole sentences only: every sentence with
// a close counterpart in the source (facts::has_counterpart) stays, first,
// and only the others are dropped once the target is reached. Prints one "[超长压缩] ..." line per compression on standard output.
// The guard's source is the source paragraph, and the compression runs
// under it: one that would lose a source fact or heading is put back. A
// source of fewer than 15 code points (or none) leaves the rewrite as it is.
std::u32string _compress_overlong_segment(std::u32string_view rewrited_paragraph,
                                          const facts::fact_guard& guard);
// The compression as a row of a chain.
const facts::text_step& compress_overlong_segment_step();

extern const std::array<phrase_row, 27> TWEAK_REP;

}  // namespace scriv::postprocess
