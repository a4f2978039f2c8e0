#include "review/repair_rows.h"

#include <array>

#include "checks/measures.h"
#include "fidelity/output_numerals.h"
#include "paragraph/paragraph.h"
#include "postprocess/cleanup.h"
#include "postprocess/punctuation.h"
#include "review/review_repair.h"
#include "text/blocks.h"
#include "text/chars.h"
#include "text/matcher.h"

namespace scriv::review {
namespace {

// A corrected paragraph this close to its source, or sharing a block this
// long with it, is rewritten once more.
constexpr double CLOSING_ECHO_RATIO = 0.8;
constexpr std::size_t CLOSING_DUP_CHARS = 25;

// A rewrite route's paragraph: each line stripped, the lines run together.
std::u32string lines_run_together(std::u32string_view paragraph) {
  std::u32string out;
  for (const std::u32string& line : text::cut_after(paragraph, U"\n")) out += text::strip(line);
  return out;
}

// The page's paragraph: the paragraphs `split_paragraphs` finds in it, run
// together.
std::u32string as_one_paragraph(std::u32string_view paragraph) {
  return text::join(paragraph::split_paragraphs(paragraph), U"");
}

// The repairs of a paragraph that pairs with its source paragraph, which
// both paths make alike.
const facts::text_step& structure_tweak_step() {
  static const facts::text_step row{"_post_structure_tweak", [](std::u32string_view t, const facts::fact_guard& g) {
                                      return postprocess::_post_structure_tweak(t, g.source());
                                    }};
  return row;
}

const facts::text_step& extra_leaders_step() {
  static const facts::text_step row{"_strip_extra_leaders", [](std::u32string_view t, const facts::fact_guard& g) {
                                      return postprocess::_strip_extra_leaders(t, g.source());
                                    }};
  return row;
}

template <bool AllowRegen>
std::span<const facts::text_step> answer_repairs() {
  static const std::array<facts::text_step, 5> rows{{
      {"_post_review_echo_fix",
       [](std::u32string_view t, const facts::fact_guard& g) { return _post_review_echo_fix(t, g, AllowRegen); }},
      {"_dedup_leaders",
       [](std::u32string_view t, const facts::fact_guard&) {
         return lines_run_together(postprocess::_dedup_leaders(t));
       }},
      structure_tweak_step(),
      extra_leaders_step(),
      postprocess::clean_punct_overlap_step(),
  }};
  return rows;
}

// True when `text` still copies `source`.
bool still_copies(std::u32string_view source, std::u32string_view text) {
  return checks::_has_long_dup(source, text, CLOSING_DUP_CHARS) || text::similarity(source, text) > CLOSING_ECHO_RATIO;
}

}  // namespace

std::span<const facts::text_step> answer_repair_steps(bool allow_regen) {
  return allow_regen ? answer_repairs<true>() : answer_repairs<false>();
}

const facts::text_step& post_review_echo_fix_step() {
  static const facts::text_step row{"_post_review_echo_fix", [](std::u32string_view t, const facts::fact_guard& g) {
                                      return as_one_paragraph(_post_review_echo_fix(t, g, true));
                                    }};
  return row;
}

std::span<const facts::text_step> corrected_paragraph_steps() {
  static const std::array<facts::text_step, 3> rows{{
      postprocess::clean_english_punctuation_step(),
      fidelity::mix_cn_numbers_step(),
      {"_dedup_leaders",
       [](std::u32string_view t, const facts::fact_guard&) { return as_one_paragraph(postprocess::_dedup_leaders(t)); }},
  }};
  return rows;
}

std::span<const facts::text_step> paired_paragraph_steps() {
  static const std::array<facts::text_step, 4> rows{{
      structure_tweak_step(),
      extra_leaders_step(),
      postprocess::clean_punct_overlap_step(),
      {"_regen_echo_paragraph",
       [](std::u32string_view t, const facts::fact_guard& g) {
         // Only a paragraph that still copies its source is rewritten again.
         if (!still_copies(g.source(), t)) return std::u32string(t);
         return as_one_paragraph(_regen_echo_paragraph(t, g));
       }},
  }};
  return rows;
}

}  // namespace scriv::review
