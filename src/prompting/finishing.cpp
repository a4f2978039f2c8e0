#include "prompting/finishing.h"

#include <span>
#include <vector>

#include "paragraph/paragraph.h"
#include "text/chars.h"
#include "text/cn_numerals.h"
#include "text/sentences.h"
#include "text/words.h"

namespace scriv::prompting {

const std::array<correction, 17> CORRECT_MAP = {{
    {U"硅业硕士", U"硕士"},
    {U"技术栩", U"技术栈"},
    {U"技术栉刃", U"技术栈"},
    {U"逆袠", U"逆袭"},
    {U"上千亿美", U"上千亿"},
    {U"清北华大的五所", U"清北华五人"},
    {U"还阶段", U"还在摸索阶段"},
    {U"两七八个大厂", U"七八个大厂"},
    {U"负向的关系", U"严格筛选标准"},
    {U"985个来挑选", U"多家offer挑选"},
    {U"三个985个", U"两三个offer"},
    {U"工同事", U"工位同事"},
    {U"毕业生涯", U"毕业生"},
    {U"个个月", U"个月"},
    {U"简历筹选", U"简历筛选"},
    {U"两七八个", U"两三个"},
    {U"七八八所大学", U"七八所大学"},
}};

namespace {
// A paragraph that ends in one of these needs no closing full stop: a
// sentence end, a semicolon (a list item), a closing quotation mark or
// bracket.
constexpr std::u32string_view SENTENCE_END_MARKS = text::CLOSED_PARAGRAPH_ENDS;
// What ends a sentence of the writer's own paragraph.
constexpr std::u32string_view SOURCE_END_MARKS = text::WRITER_SENTENCE_ENDS;

// The numerals of a text in order (digits and Chinese numeral characters):
// a correction that changes them changes a number.
std::u32string numerals(std::u32string_view s) {
  std::u32string out;
  for (char32_t c : s)
    if (text::is_decimal_digit(c) || text::cn_numeral_value(c)) out.push_back(c);
  return out;
}

// A wrong form that reads as real words of two or more characters each
// (毕业生涯: 毕业 and 生涯) is a correct phrase a writer may mean: no slip.
bool reads_as_words(std::u32string_view form) {
  const text::word_dictionary& words = text::words();
  if (!words.ok()) return false;
  std::size_t from = 0;
  for (std::size_t cut : words.segment(form)) {
    const std::u32string_view word = form.substr(from, cut - from);
    if (word.size() < 2 || words.frequency(word) == 0) return false;
    from = cut;
  }
  return from == form.size();
}

// Applies one correction where its wrong form stands as whole words (工同事
// inside 职工同事 is no slip).
std::u32string correct_row(std::u32string_view s, const correction& row) {
  const text::word_dictionary& words = text::words();
  std::u32string out;
  std::size_t pos = 0;
  for (std::size_t at = s.find(row.wrong); at != std::u32string_view::npos;
       at = s.find(row.wrong, pos)) {
    out.append(s.substr(pos, at - pos));
    const bool slip = words.stands_as_words(s, at, at + row.wrong.size());
    out.append(slip ? row.right : row.wrong);
    pos = at + row.wrong.size();
  }
  out.append(s.substr(pos));
  return out;
}

// The closing full stop, before the guard looks at it.
std::u32string finalize_unguarded(std::u32string_view text, std::u32string_view orig) {
  const std::u32string t = text::rstrip(text);
  if (t.empty()) return std::u32string(text);
  if (!orig.empty() && (paragraph::_is_heading(orig) || paragraph::_is_summary(orig)))
    return std::u32string(text);
  if (SENTENCE_END_MARKS.find(t.back()) != std::u32string_view::npos) return std::u32string(text);
  // A source that ends without a sentence end is a title, a list heading or
  // a line the writer left open: the rewrite keeps it so.
  const std::u32string source_end = text::rstrip(orig);
  if (!source_end.empty() && SOURCE_END_MARKS.find(source_end.back()) == std::u32string_view::npos)
    return std::u32string(text);
  return t + U"。";
}

// A correction changes only a slip of the model. The source is the evidence
// of a slip: it does not hold the wrong form and holds the right one.
bool corrects_a_slip(const correction& row, std::u32string_view orig) {
  if (!orig.empty() && (text::contains(orig, row.wrong) || !text::contains(orig, row.right))) return false;
  return numerals(row.wrong) == numerals(row.right) && !reads_as_words(row.wrong);
}

// Each correction as a row of its own, judged on its own.
std::span<const facts::text_step> correction_steps() {
  static const std::vector<facts::text_step> rows = [] {
    std::vector<facts::text_step> out;
    for (const correction& row : CORRECT_MAP)
      out.push_back({post_correct_text_step().name,
                     [&row](std::u32string_view t, const facts::fact_guard& guard) {
                       return corrects_a_slip(row, guard.source()) ? correct_row(t, row) : std::u32string(t);
                     },
                     false, [&row](std::u32string_view t) { return text::contains(t, row.wrong); }});
    return out;
  }();
  return rows;
}

}  // namespace

std::u32string post_correct_text(std::u32string_view gen_text, const facts::fact_guard& guard) {
  return text::strip(facts::run_steps(guard, gen_text, correction_steps()));
}

const facts::text_step& post_correct_text_step() {
  static const facts::text_step row{.name = "post_correct_text",
                                    .run = [](std::u32string_view t, const facts::fact_guard& guard) {
                                      return post_correct_text(t, guard);
                                    },
                                    .judges_itself = true};
  return row;
}

std::u32string finalize_segment(std::u32string_view text, const facts::fact_guard& guard) {
  if (guard.source().empty()) return finalize_unguarded(text, {});
  return facts::run_step(guard, std::u32string(text), finalize_segment_step());
}

const facts::text_step& finalize_segment_step() {
  static const facts::text_step row{"finalize_segment", [](std::u32string_view t, const facts::fact_guard& guard) {
                                      return finalize_unguarded(t, guard.source());
                                    }};
  return row;
}

}  // namespace scriv::prompting
