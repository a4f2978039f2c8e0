// Finishing a per-paragraph rewrite: fixed corrections of word forms the
// small model is known to garble (`post_correct_text` over `CORRECT_MAP`),
// and the closing full stop of a paragraph or piece (`finalize_segment`).
//
// Pure functions over a read-only table: no engine, no state, no output; safe
// from any number of threads at once. Exceptions: on valid code-point text
// only std::bad_alloc and the std::runtime_error of a pattern that hits the
// regex engine's match or heap limit (text/regex.h) can escape; text holding
// an invalid code point gets std::invalid_argument. Results are new strings
// the caller owns.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace scriv::prompting {

struct correction {
  std::u32string_view wrong;
  std::u32string_view right;
};

// Wrong form -> correct form, applied in this order (row 8 must turn
// "两七八个大厂" into "七八个大厂" before row 16 sees its start).
extern const std::array<correction, 17> CORRECT_MAP;

// `gen_text` with every row of `CORRECT_MAP` applied in order (plain
// replacement of every occurrence, each row on the result of the earlier
// ones), then stripped. A row is skipped when `orig_text` itself holds its
// wrong form: there it is a correct word ("上千亿美元", "员工同事"), not a
// slip of the model. An empty `orig_text` skips no row.
std::u32string post_correct_text(std::u32string_view orig_text, std::u32string_view gen_text);

// `text` right-stripped with "。" appended, unless the stripped text is
// empty, it already ends in 。！？… or a closing quotation mark (" or ”),
// or the source `orig` is a heading or a summary line; in those cases
// `text` comes back unchanged, trailing white space included. An empty
// `orig` means no source (the heading and summary tests are skipped).
std::u32string finalize_segment(std::u32string_view text, std::u32string_view orig = {});

}  // namespace scriv::prompting
