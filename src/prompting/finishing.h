// Finishing a per-paragraph rewrite: fixed corrections of word forms the
// small model is known to garble (`post_correct_text` over `CORRECT_MAP`),
// and the closing full stop of a paragraph or piece (`finalize_segment`).
//
// Pure functions over a read-only table: no engine, no state; safe from any
// number of threads at once. Each correction runs under the fact guard of its
// source (facts/facts.h): one that would lose a source fact or a heading is
// undone, with the guard's one console line. Exceptions: the pattern exceptions
// (text/regex.h). Results are new strings the caller owns.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "facts/facts.h"
#include "facts/steps.h"

namespace scriv::prompting {

struct correction {
  std::u32string_view wrong;
  std::u32string_view right;
};

// Wrong form -> correct form, applied in this order (row 8 must turn
// "两七八个大厂" into "七八个大厂" before row 16 sees its start).
extern const std::array<correction, 17> CORRECT_MAP;

// `gen_text` with the rows of `CORRECT_MAP` applied in order (every
// occurrence, each row on the result of the earlier ones), then stripped,
// under `guard`, the guard of the source text the caller holds. A
// correction changes only a slip of the model: a row is skipped when the
// source itself holds its wrong form ("上千亿美元", "员工同事") or does
// not hold its right form (负向的关系 is no slip of a source that never
// says 严格筛选标准), and when it would change a number (两七八个 is never
// made 两三个); a wrong form is replaced only where it stands as whole words
// (职工同事 stays). A guard of an empty source (`facts::no_guard()`) skips
// no row on the first two grounds.
std::u32string post_correct_text(std::u32string_view gen_text, const facts::fact_guard& guard);
// The corrections as a row of a chain, each judged on its own.
const facts::text_step& post_correct_text_step();

// `text` right-stripped with "。" appended, unless the stripped text is
// empty, it already ends in 。！？…, a semicolon or a closing quotation mark
// or bracket, or the source (`guard`'s) is a heading, a
// summary line or a paragraph without a sentence end (a title, a list
// heading); in those cases
// `text` comes back unchanged, trailing white space included. A guard of an
// empty source (`facts::no_guard()`) means no source (the heading and
// summary tests are skipped).
std::u32string finalize_segment(std::u32string_view text, const facts::fact_guard& guard);
// The closing full stop as a row of a chain.
const facts::text_step& finalize_segment_step();

}  // namespace scriv::prompting
