// Key terms and global terms: which short runs of Chinese characters carry a
// text's content, found by frequency alone (no dictionary, no segmentation).
// A term is a window of 2 to 4 Chinese characters (U+4E00..U+9FFF) holding
// none of `STOP_CHARS` that recurs in its text; the article's global terms
// add the short spans that end with one of `CORE_KEYWORDS`.
//
// Pure functions over read-only tables: no state, no output, never throw
// (except std::bad_alloc); safe from any number of threads at once. The
// returned lists hold each term once in an order that carries no meaning;
// callers only test membership.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace scriv::checks {

// History and finance keywords whose loss means the topic drifted, and whose
// short left contexts are terms of every article that holds them.
inline constexpr std::array<std::u32string_view, 27> CORE_KEYWORDS = {
    U"总督", U"巡抚", U"知府",   U"知县",   U"品级",     U"俸禄",     U"养廉银",
    U"银两", U"斛",   U"正二品", U"从一品", U"兵部尚书", U"右都御史", U"清朝",
    U"明朝", U"唐朝", U"宋朝",   U"元代",   U"年收入",   U"购买力",   U"换算",
    U"毛收入", U"幕僚", U"师爷", U"皇帝",   U"乾隆",     U"雍正"};

// A window holding any of these function characters is never a term (把 and
// 被 stand twice, as they always have).
inline constexpr std::u32string_view STOP_CHARS =
    U"的了是和在与及对把被也都就但而又再这那很更一不为之于从到往向由被把将";

// The terms of `orig` (windows of 3, 4 and 2 characters occurring at least
// `min_count` times in it, overlapping occurrences counted) that `generated`
// does not contain.
std::vector<std::u32string> extract_key_terms(std::u32string_view orig,
                                              std::u32string_view generated, int min_count = 2);

// The article's global terms: the word-like windows, those that occur in at
// least two paragraphs (a window never runs across a paragraph boundary or
// punctuation) and are not always fenced by the same term character on one
// side (门预计春 always stands in 部门预计春运: a piece of a phrase, no word),
// plus, for every occurrence of a core keyword, the spans of 2 to 4
// characters that end with it and start at most two characters before it,
// whatever those characters are.
std::vector<std::u32string> extract_global_terms(const std::vector<std::u32string>& paras);

// The core keyword a global term ends with (the keyword itself for a keyword
// span such as 下，知县 or 了雍正), or empty.
std::u32string_view keyword_of_span(std::u32string_view term);

}  // namespace scriv::checks
