// Measures of how a rewrite relates to its source: whether its numbers
// changed wildly (`check_number_mutation`), whether it holds one long stretch
// copied unchanged (`_has_long_dup`), and whether it keeps the source's
// sentence division while nearly repeating one of its sentences
// (`_mild_echo`). They decide whether a paragraph is generated or transformed
// again.
//
// Pure functions: no engine call, no state, no output; safe from any number of
// threads at once. Exceptions: the pattern exceptions (text/regex.h). Note the
// argument order: the source comes first except in `_mild_echo`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace scriv::checks {

// True when a number of `generated` is at least ten times larger or smaller
// than the nearest source number (pairs with a zero are not compared), when
// the source holds no Arabic number and `generated` one of 100 or more, or
// when the source's vague count (七八, 三到五, 三十) became a run of two or
// more digits. "．" reads as ".". Unit characters are not applied.
bool check_number_mutation(std::u32string_view orig, std::u32string_view generated);

// True when `orig` (at least `min_len` characters) and `text` share an
// unchanged stretch of at least `min_len` characters: what one full sequence
// match with the popular-character rule off finds (frequent characters
// anchor too), in time linear in the two lengths.
bool _has_long_dup(std::u32string_view orig, std::u32string_view text, std::size_t min_len = 30);

// The sentences the echo measures compare: the pieces of `s` cut after
// 。！？； (the mark stays with its piece) that have at least 8 characters
// once stripped, held stripped, in text order.
std::vector<std::u32string> long_sentence_pieces(std::u32string_view s);

// True when both texts have the same, non-zero number of sentences of at
// least 8 characters (cut after 。！？；) and some pair of them, by position,
// has a similarity ratio above 0.85 (source sentence first). The rewrite
// comes first here.
bool _mild_echo(std::u32string_view text, std::u32string_view orig);

}  // namespace scriv::checks
