// First-attempt check and retry test.
#include "checks/retry_checks.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "paragraph/paragraph.h"
#include "checks/halluc_words.h"
#include "checks/measures.h"
#include "checks/terms.h"
#include "checks/validators.h"
#include "text/blocks.h"
#include "text/chars.h"
#include "text/matcher.h"
#include "text/regex.h"
#include "text/vocab.h"

namespace scriv::checks {
namespace {

bool foreign_script(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= U'A' && c <= U'Z') ||
         (c >= U'a' && c <= U'z');
}

// The empty case returns before the division, which would be 0/0. An empty source therefore has
// share 0, and `mostly_foreign` is left with its 0.3 limit alone.
double foreign_share(std::u32string_view text) {
  if (text.empty()) return 0;
  const auto n = static_cast<double>(std::count_if(text.begin(), text.end(), foreign_script));
  return n / static_cast<double>(text.size());
}

// More than 30% kana, Hangul or ASCII letters, white space and punctuation
// counted in the length, and clearly more than the source holds (its share
// plus 0.1): a faithful rewrite of "我用Python写了个Flask API…" keeps the
// source's 39% of letters. Only called on non-empty text.
bool mostly_foreign(std::u32string_view text, std::u32string_view orig) {
  // Up to a source share of 0.2 the fixed 0.3 decides; above that the source does: at 0.39 the
  // text fails only beyond 0.49.
  const double share = foreign_share(text);
  return share > 0.3 && share > foreign_share(orig) + 0.1;
}

// A global term the output really lost: a keyword span (下，知县, 了雍正) only
// when the keyword itself is gone; a four-character term only when the
// output does not hold its two halves either (今年的春运 keeps 今年春运).
bool lost_global_term(std::u32string_view text, std::u32string_view term) {
  if (text::contains(text, term)) return false;
  // The keyword alone settles a keyword span: 了雍正 counts as kept while 雍正 stands. This comes
  // before the halves test, so 兵部尚书 is not excused by 兵部 and 尚书 standing apart.
  if (const std::u32string_view k = keyword_of_span(term); !k.empty()) return !text::contains(text, k);
  return !(term.size() == 4 && text::contains(text, term.substr(0, 2)) &&
           text::contains(text, term.substr(2)));
}

std::size_t content_pieces(std::u32string_view s) {
  std::size_t n = 0;
  // Pieces that strip to nothing are not counted, so blank space after the last mark adds no
  // sentence.
  for (const auto& p : text::cut_after(s, text::SENTENCE_MARKS, /*keep_empty=*/true))
    if (!text::strip(p).empty()) ++n;
  return n;
}

// Sentence count changed too much: a one-sentence source must stay one
// sentence; otherwise a difference of two or more beyond 30%, or less than
// half the sentences left.
bool sentence_count_changed(std::u32string_view text, std::u32string_view orig) {
  const std::size_t s = content_pieces(orig);
  if (s == 0) return false;
  const std::size_t t = content_pieces(text);
  if (s == 1) return t != 1;
  const double d = std::fabs(static_cast<double>(s) - static_cast<double>(t));
  // With 10 source sentences the allowance is 3: 7 or 13 pass, 6 or 14 fail. With 2 or 3 it is 1,
  // so a change of one sentence passes and a change of two does not.
  if (d >= 2 && d > std::max(1.0, 0.3 * static_cast<double>(s))) return true;
  return static_cast<double>(t) < 0.5 * static_cast<double>(s);
}

// A term is an ASCII letter followed by at least one more letter, digit or dot, so API and H1N1
// count and a lone A does not. One missing term is enough.
bool lost_latin_term(std::u32string_view text, std::u32string_view orig) {
  static const text::regex latin(U"[A-Za-z][A-Za-z0-9.]{1,}");
  std::set<std::u32string> terms;
  for (auto& t : latin.findall(orig)) terms.insert(std::move(t));
  return std::any_of(terms.begin(), terms.end(),
                     [&](const std::u32string& t) { return !text::contains(text, t); });
}

}  // namespace

std::string_view term_loss(std::u32string_view text, std::u32string_view orig,
                           const std::vector<std::u32string>* global_terms) {
  if (!extract_key_terms(orig, text).empty()) return "key term";
  if (global_terms == nullptr) return {};
  if (std::any_of(global_terms->begin(), global_terms->end(), [&](const std::u32string& t) {
        // The list spans the whole article, so a term is demanded only where this paragraph's
        // source holds it.
        return text::contains(orig, t) && lost_global_term(text, t);
      }))
    return "global term";
  return {};
}

// Stops at the first failure, so the order of the tests fixes which name is reported. With no
// source, no listed word can be excused.
std::string_view hard_check_failure(std::u32string_view text, std::u32string_view orig) {
  if (text.empty()) return "empty";
  if (paragraph::BAD_CHAR_RE().contains(text)) return "bad characters";
  if (mostly_foreign(text, orig)) return "foreign script";
  if (std::any_of(HALLUC_WORDS.begin(), HALLUC_WORDS.end(), [&](std::u32string_view w) {
        return text::contains(text, w) && !text::contains(orig, w);
      }))
    return "hallucination word";
  return {};
}

std::string_view bad_reason(std::u32string_view text, std::u32string_view orig,
                            const std::vector<std::u32string>* global_terms, bool strict) {
  if (text.empty()) return "empty";
  const bool has_source = !orig.empty();
  // Empty text is refused before this exemption; any other output for a heading or summary source
  // passes without even the hard checks.
  if (has_source && (paragraph::_is_heading(orig) || paragraph::_is_summary(orig))) return {};
  if (auto hard = hard_check_failure(text, orig); !hard.empty()) return hard;
  if (has_source) {
    if (orig.size() >= 8 && text::similarity(text, orig) > 0.9) return "copy";
    if (auto lost = term_loss(text, orig, global_terms); !lost.empty()) return lost;
    // At 1.15, an output of 116 against a source of 100 fails and 110 passes. These helpers take
    // the source first, unlike `term_loss`; both arguments are string views, so a swapped pair
    // still compiles.
    if (strict && num_magnitude_mismatch(orig, text, 1.15)) return "magnitude";
    if (strict && check_topic_drift(orig, text)) return "topic drift";
  }
  if (is_truncated(text)) return "truncated";
  if (has_repeated_chars(text)) return "repeated characters";
  if (has_fragments(text)) return "fragments";
  if (has_source && has_halluc_sentence(orig, text)) return "invented question";
  if (has_inner_repeat(text)) return "inner repeat";
  return {};
}

bool is_bad(std::u32string_view text, std::u32string_view orig,
            const std::vector<std::u32string>* global_terms, bool strict) {
  return !bad_reason(text, orig, global_terms, strict).empty();
}

// Unlike `bad_reason`, this gives headings and summaries no exemption, and it ends after the hard
// checks when there is no source.
std::string_view retry_reason(std::u32string_view text, std::u32string_view orig,
                              const std::vector<std::u32string>* global_terms) {
  if (auto hard = hard_check_failure(text, orig); !hard.empty()) return hard;
  if (orig.empty()) return {};
  if (orig.size() >= 8) {
    const double limit = orig.size() <= 30 ? 0.88 : 0.82;
    if (text::similarity(text, orig) > limit) return "copy";
    const auto src = long_sentence_pieces(orig);
    const auto gen = long_sentence_pieces(text);
    // Pieces are paired by position, so unequal counts skip the comparison; without this test the
    // loop could index past the end of `gen`.
    if (src.size() == gen.size())
      for (std::size_t i = 0; i < src.size(); ++i)
        if (text::similarity(src[i], gen[i]) > 0.9) return "sentence copy";
    if (_has_long_dup(orig, text, 30)) return "verbatim block";
    if (sentence_count_changed(text, orig)) return "sentence count";
    // For 20 source characters the floor is 8: an output of 8 passes, one of 7 does not.
    if (orig.size() >= 15 && static_cast<double>(text.size()) < 0.4 * static_cast<double>(orig.size()))
      return "shortened";
    if (lost_latin_term(text, orig)) return "Latin term";
  }
  // Outside the length block, so a source under 8 characters is still checked for lost terms and
  // changed numbers.
  if (auto lost = term_loss(text, orig, global_terms); !lost.empty()) return lost;
  if (check_number_mutation(orig, text)) return "number mutation";
  return {};
}

bool _need_retry(std::u32string_view text, std::u32string_view orig,
                 const std::vector<std::u32string>* global_terms) {
  return !retry_reason(text, orig, global_terms).empty();
}

}  // namespace scriv::checks
