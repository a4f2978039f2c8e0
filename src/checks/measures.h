// Measures of how a rewrite relates to its source: whether its numbers
// changed wildly (`check_number_mutation`), whether it holds one long stretch
// copied unchanged (`_has_long_dup`), and whether it keeps the source's
// sentence division while nearly repeating one of its sentences
// (`_mild_echo`), and whether it is a rewrite of its source at all rather
// than an answer about something else (`is_rewrite_of`). They decide whether
// a paragraph is generated or transformed again.
//
// Pure functions: no engine call, no state, no output; safe from any number of
// threads at once. Exceptions: the pattern exceptions (text/regex.h). Note the
// argument order: the source comes first except in `_mild_echo`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "facts/facts.h"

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

// How much of what the source speaks of `candidate` keeps: the source's
// distinct Han characters, each weighted by how rare it is in the word
// dictionary (的 and 是 weigh little, the characters of its nouns, verbs and
// names much), and the share of that weight the candidate holds too; and the
// source's facts it keeps. A correct paraphrase, however heavy, keeps most of
// what the source speaks of; an answer about something else keeps little.
struct content_kept {
  std::size_t source_chars = 0;  // distinct Han characters of the source
  std::size_t kept_chars = 0;    // of those, the ones the candidate holds
  double source_weight = 0.0;    // their weight
  double kept_weight = 0.0;      // the weight of those the candidate holds
  std::size_t source_facts = 0;  // the source's facts (numbers, Latin runs, titles)
  std::size_t kept_facts = 0;    // of those, the ones the candidate holds in any form
  std::size_t kept_values = 0;   // kept_facts, and the numbers whose value it holds with another noun
  std::size_t foreign_values = 0;  // the candidate's numbers whose value no source number has
  double share() const { return source_weight <= 0.0 ? 1.0 : kept_weight / source_weight; }
};
content_kept measure_content_kept(std::u32string_view source, std::u32string_view candidate);

// A number fact's key with what it counts stripped off: its value with its
// sign, bound, prefix and unit marks ("2个儿子" -> "2", "第3名" -> "第3",
// "-5℃" -> "-5℃"). Two texts that hold the same value count the same
// number whatever noun or measure word they put after it (三次 and 三回).
std::u32string_view number_value_of(std::u32string_view key);

// The source's facts that `candidate` holds: by the fact reader (value and
// what it counts, in any form), and with `by_value` a number also when the
// candidate holds its value with another noun or measure word (三次 as 三回);
// each candidate number counts once.
std::size_t facts_kept(const facts::fact_sheet& source_sheet, std::u32string_view source,
                       std::u32string_view candidate, bool by_value = true);

// The bounds of `is_rewrite_of`, measured on the fact-survival corpus (448
// articles, 954 paragraphs, every correct paraphrase passes) against the
// same corpus with its answers shuffled (another source's paraphrase,
// neighbours of the same kind included: 99.1 % refused) and the engine's own
// sentences (a greeting, a refusal, the instruction repeated, English).
// A source without facts: the candidate keeps at least this share of what it
// speaks of (a heavy paraphrase keeps a quarter; another text far less).
inline constexpr double REWRITE_CONTENT_FLOOR = 0.2;
// A source with facts: the candidate keeps one of them and this share, or a
// number's value (三次 as 三回) and the second share ...
inline constexpr double REWRITE_FACT_CONTENT_FLOOR = 0.15;
inline constexpr double REWRITE_VALUE_CONTENT_FLOOR = 0.3;
// ... or two or more numbers' values and at least half of its facts, and this share ...
inline constexpr double REWRITE_VALUES_CONTENT_FLOOR = 0.12;
// ... or, keeping none of its facts, this much of what it speaks of ...
inline constexpr double REWRITE_NO_FACT_FLOOR = 0.4;
// ... and this much when, of a source with two facts or more, it keeps none
// and writes two numbers or more of values the source has nowhere: another
// text on the same subject (one city's output for another's).
inline constexpr double REWRITE_FOREIGN_FACTS_FLOOR = 0.85;
// A source of fewer distinct Han characters (a heading, a short line) is too
// short for the shares above: it is judged as a whole, and a candidate that
// shares none of its content (no Han character of it, none of its facts) is
// about something else. A source with no such content cannot be judged.
inline constexpr std::size_t REWRITE_JUDGED_CHARS = 6;

// Whether `candidate` is a rewrite of `source` rather than an answer about
// something else, by the bounds above. An empty candidate is no rewrite.
// Linear in the two lengths.
bool is_rewrite_of(std::u32string_view source, std::u32string_view candidate);

// How much of each sentence of a source paragraph a candidate keeps, for the
// coverage test: a sentence's own content characters (the Han characters no
// other sentence of the paragraph writes, weighted as `measure_content_kept`
// weighs them) and its own facts (those no other sentence writes, read as the
// whole paragraph reads them) that the candidate holds in any form, the
// candidate's sentences it adds of its own left out. Sentences are cut after
// 。！？；!?… and at line breaks, never inside 《》, 「」, 『』 or “”, closing
// marks staying with them. Linear in the two lengths.
struct sentence_coverage {
  std::u32string sentence;  // stripped
  std::size_t chars = 0;    // its distinct Han characters
  std::size_t own_chars = 0;
  double own_weight = 0.0, own_kept = 0.0;
  std::size_t facts = 0, kept_facts = 0;  // its own facts, and those the candidate holds
  std::vector<facts::fact> lost;          // its own facts the candidate lacks
  double own_share() const { return own_weight <= 0.0 ? 1.0 : own_kept / own_weight; }
};
std::vector<std::u32string> coverage_sentences(std::u32string_view text);
std::vector<sentence_coverage> measure_coverage(std::u32string_view source, std::u32string_view candidate);

// The bounds of the coverage test, measured on the fact-survival corpus (every
// faithful answer, merged and split sentences included, covers its source;
// the lowest own share of a faithful sentence that keeps not all its own
// facts is 0.39) against answers made from it by leaving out one sentence,
// the second half, or all but the first sentence (own shares of 0.24 and
// below but for sentences told apart by their values alone).
inline constexpr double COVERAGE_OWN_FLOOR = 0.3;
// Below this share of its own words kept, a sentence whose values are all
// gone is left out, though the answer reuses its words.
inline constexpr double COVERAGE_LOST_FACTS_SHARE = 0.6;
// A sentence with fewer own characters is judged by its values alone.
inline constexpr std::size_t COVERAGE_JUDGED_CHARS = 2;
// A sentence without facts of fewer distinct Han characters is kept by any
// of its own characters the answer keeps.
inline constexpr std::size_t COVERAGE_SHORT_CHARS = 8;
// An answer's sentence of at least this many distinct Han characters, fewer
// than a quarter of them the source's, is one the answer added: its words cover
// no source sentence.
inline constexpr std::size_t ADDED_SENTENCE_CHARS = 6;

// The sentences of a source paragraph of two sentences or more that
// `candidate` leaves out, and the facts that go with them: a sentence that keeps less than
// COVERAGE_OWN_FLOOR of its own content and not all its own facts, or one
// that shares most of its words with another sentence and whose own values
// are all gone while the candidate holds no other number a lock could put
// them in place of. A lock can mend a number in a sentence
// that is there, never one in a sentence that is not. Linear in the two
// lengths.
// The answer audit: what of a source paragraph its final text no longer
// holds, or holds changed, read by the fact reader and by the words that
// turn a statement around. One finding per thing changed, with the source's
// own words for it (for a value the answer wrote of its own, the answer's):
//   value          a number by value with what its unit measures (三年以下
//                  answered 五年以下, 0.5个百分点 answered 0.5%, 两周 answered
//                  两个月, a sign or a bound lost); 三年 as 3年, 1200米 as
//                  1.2千米 and 三次 as 三回 say the same;
//   approximation  an estimate made exact or the other way round (近百人
//                  answered 一百人; 近百 as 将近一百 or 约一百 is the same);
//   period         the part of a period of a date or an era (19世纪中叶
//                  answered 19世纪末; 中叶 as 中期 is the same);
//   foreign_value  a number the answer writes that no source number says;
//   code           a code, a Latin-and-digit name or a title not held verbatim
//                  (H2O answered H2O2);
//   name           a word the source repeats, as the name restoration reads
//                  it, written with one character changed (张伟 answered 张薇);
//   negation       a negation or prohibition (不/没/未/无/非/勿/禁止/严禁/不得/
//                  不许/谢绝, one word each) gone or added: 不许钓鱼 answered
//                  可以钓鱼, 禁用 answered 慎用; 不许 as 禁止 or 不准 is the same;
//   direction      a change said the other way (上涨 answered 下跌; 上涨 as
//                  走高 is the same).
// Empty when the answer is empty or says all of it. Pure, linear in the two
// lengths but for the name test (quadratic in the few repeated words).
struct answer_change {
  enum class kind { value, approximation, period, foreign_value, code, name, negation, direction } what;
  std::u32string source;  // the words changed ("三年以下"), in the source's writing
};
struct coverage_gap {
  std::vector<std::u32string> sentences;  // in source order
  std::vector<facts::fact> facts;         // the facts only those sentences wrote
  // What the answer audit found changed (`audit_answer`); the coverage test
  // itself leaves it empty.
  std::vector<answer_change> changed;
  bool empty() const { return sentences.empty() && changed.empty(); }
};
coverage_gap find_coverage_gap(std::u32string_view source, std::u32string_view candidate);

std::vector<answer_change> audit_answer(std::u32string_view source, std::u32string_view answer);

// What the findings say, for the retry log and the reasons a kept paragraph
// gives (UTF-8): "改动了原文的「三年以下」、「不许」" (at most three named), or,
// led by a value of the answer's own, "写进了原文没有的「一个小时」". Empty
// for no finding.
std::string change_said(const std::vector<answer_change>& changes);

// The coverage test and the audit at once: what the chains judge a
// paragraph's final text by.
coverage_gap find_answer_faults(std::u32string_view source, std::u32string_view candidate);

// `weight_of` as the coverage test uses it.
double content_weight(char32_t c);

}  // namespace scriv::checks
