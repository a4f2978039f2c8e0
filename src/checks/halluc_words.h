// The words the small rewrite model is known to invent: stray openings of a
// paragraph (`HALLUC_PREFIXES`, which the cleaning cuts from the start of a
// generated paragraph) and the wider list the output checks look for
// anywhere (`HALLUC_WORDS`, which begins with the openings). Read-only
// constants, safe from any thread.
#pragma once

#include <array>
#include <string_view>

namespace scriv::checks {

// Tried in this order: a longer entry stands before the shorter one that
// begins it, so it is cut whole.
inline constexpr std::array<std::u32string_view, 17> HALLUC_PREFIXES = {
    U"情人眼里出西施", U"情人", U"美人", U"卑职", U"乱一点", U"乱时", U"变为了", U"魔君", U"死去活来",
    U"泥沙俱下",       U"椒在", U"椒",   U"使用", U"改写",   U"纪晓岚", U"邋遢",   U"鞋子"};

// The openings, then five more (two of them repeat openings; the list has
// always carried them twice and a repeat changes nothing).
inline constexpr std::array<std::u32string_view, 22> HALLUC_WORDS = {
    U"情人眼里出西施", U"情人", U"美人", U"卑职", U"乱一点", U"乱时", U"变为了", U"魔君",
    U"死去活来",       U"泥沙俱下", U"椒在", U"椒", U"使用", U"改写", U"纪晓岚", U"邋遢",
    U"鞋子",           U"曲院风荷", U"魔君", U"韦爵爷", U"变形金刚", U"死去活来"};

}  // namespace scriv::checks
