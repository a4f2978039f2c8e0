// Whole-article mode: the article is rewritten by the engine in one prompt,
// and the draft is then repaired paragraph block by paragraph block (order,
// missing paragraphs, verbatim copies) and judged by a quality gate. Forced
// regeneration replaces a rejected draft by a paragraph-by-paragraph
// regeneration of the source.
//
// A paragraph block is the text between "\n\n" separators, stripped, empty
// blocks dropped ("\r\n\r\n" holds no "\n\n", so such an article is one
// block). The repairs act only when both the source and the draft have at
// least two blocks; one that acts joins its stripped blocks with "\n\n", one
// that does not returns the draft unchanged, line breaks and all. Every
// similarity ratio is the system's ratio with the source first.
//
// The functions are free of state and safe to call from many request threads
// at once. The generating ones (`rewrite_full_article`,
// `_rewrite_single_para`, `_rewrite_all_paras_force`,
// `_repair_missing_paragraphs`, `_fix_verbatim_paragraphs`) block for one
// engine call at a time through `inference::generate`; the others never call
// the engine. Only `rewrite_full_article` prints, one line when the article
// does not fit the engine's context. The engine call gives a failure as empty text and
// does not throw; only an engine backend set for testing can throw, and
// `rewrite_full_article` lets that reach its caller while
// `_rewrite_single_para` turns it into an empty result. Exceptions: the pattern
// exceptions (text/regex.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "checks/measures.h"

namespace scriv::article {

// While an object of this class lives, the block repairs on the
// calling thread remember the similarity ratios of the block pairs they
// compare and reuse them: one whole-article chain compares the same source
// and draft blocks in several repairs, and each ratio costs a full sequence
// match. Results are exactly those without it. Hold one per request on the
// request's thread; it is not shared between threads, and a nested one
// takes over until it ends.
class block_ratio_memo {
 public:
  block_ratio_memo();
  ~block_ratio_memo();
  block_ratio_memo(const block_ratio_memo&) = delete;
  block_ratio_memo& operator=(const block_ratio_memo&) = delete;

  struct impl;

 private:
  std::unique_ptr<impl> impl_;
  impl* previous_;
};

// Told after each paragraph of an article rewritten paragraph by paragraph:
// how many are done of how many (headings count; they need no engine call).
using paragraph_progress = std::function<void(std::size_t done, std::size_t total)>;

// The system text of the whole-article and single-paragraph prompts.
extern const std::u32string_view FULL_SYSTEM;

// Generates the whole article in one prompt that lists the source's numbers
// and paragraph count; returns the answer up to the first "<|im_end|>",
// stripped and re-split (`_restore_paragraphs`). Blank `content` comes back
// as it is without an engine call; an engine that gives nothing gives "".
// When the running engine measures the prompt and its budget above its
// context, it prints one line and rewrites the article paragraph by
// paragraph instead (`_rewrite_single_para` for every line but a heading;
// a line the engine gave nothing keeps its text; "" when it gave nothing
// for any).
// `force` adds the forced-rewrite instruction and a temperature of at
// least 0.88.
std::u32string rewrite_full_article(std::u32string_view content, int level = 3, bool force = false);

// `rewrite_full_article`'s draft, and whether it was made paragraph by
// paragraph because the article did not fit the engine's context: such a
// draft is no answer to one prompt, so it is judged paragraph by paragraph,
// never by the whole-article gate. `progress` (may be empty) is told on
// that road only.
struct full_draft {
  std::u32string text;
  bool by_paragraph = false;
};
full_draft draft_full_article(std::u32string_view content, int level = 3, bool force = false,
                              const paragraph_progress& progress = {});

// When a draft has fewer non-blank lines than the source has paragraphs
// (and the source more than one), cuts it at sentence ends (after 。！？；)
// into at most that many paragraphs in proportion to the source paragraphs'
// lengths, joined by "\n\n". A draft with exactly one line per source
// paragraph gets them apart by blank lines; one with more lines but fewer
// blank-line blocks than the source has paragraphs gets its lines grouped
// the same way (a line never cut, the lines of a group joined directly,
// except that a heading line and a line without a sentence end, such as a
// list item, keep their line breaks and stay paragraphs of their own).
// Otherwise returns it unchanged.
std::u32string _restore_paragraphs(std::u32string_view result, std::u32string_view original);

// Regenerates one paragraph on its own (optionally forced); the answer's
// blank lines are removed. A paragraph whose prompt does not fit the running
// engine's context is regenerated in pieces cut at sentence ends
// (`fit_to_context`) and joined; a piece the engine gave nothing keeps its
// source. Empty text for a blank paragraph (no engine call), an empty answer
// or a failed engine call (for every piece).
std::u32string _rewrite_single_para(std::u32string_view para, int level = 2, bool force = false);

// Regenerates every paragraph block of the source, forced, one engine call
// per paragraph (line), joined by "\n\n"; a paragraph whose regeneration is
// empty, and a heading, summary line or single short sentence
// (`prompting::passes_unchanged`, never sent), stays as the source has it.
// Works on the source, never on an earlier draft.
std::u32string _rewrite_all_paras_force(std::u32string_view content, int level = 2,
                                        const paragraph_progress& progress = {});

// Puts the draft's blocks back into source order when their best-matching
// source blocks are out of order and the mean best ratio is at least 0.25,
// dropping a block whose ratio to the block kept before it is above 0.85.
// Never writes new text.
std::u32string _fix_paragraph_order(std::u32string_view orig, std::u32string_view out);

// When some source block has no draft block with a ratio of at least 0.2, or
// a non-empty draft has fewer blocks than the source (one block included),
// rebuilds the draft in source order with one entry per source block: its
// best draft block when that is free and matches, else the source block
// regenerated (or the source block itself when that gives nothing, or when
// it is a heading, summary line or single short sentence).
std::u32string _repair_missing_paragraphs(std::u32string_view orig, std::u32string_view out,
                                          int level = 2);

// A rewrite more similar to its source than this (the system's ratio) still
// copies it: the gate refuses such a draft, the verbatim repair regenerates
// such a block, and the chains send such a text to the light rewrite or the
// copy repair.
inline constexpr double COPY_BOUND = 0.65;

// The quality gate: false when numbers of the source are lost (tolerated
// below 30 % when the draft holds Chinese numerals), when a source of two or
// more blocks lost two or more, when the draft is shorter than 0.55 of the
// source, when a clock time came back as a duration, or when the ratio of
// source and draft is above 0.65. Numbers are read by the fact reader, by
// value and what they count in any form (2000 and 两千, 5% and 百分之五,
// 15:00 and 下午3点 are one number), so a correct paraphrase that writes its
// numbers another way passes.
bool _full_quality_ok(std::u32string_view orig, std::u32string_view out);

// What the gate found: which test failed first ("numbers", "blocks",
// "length", "clock time", "similarity"; empty when the draft passes) and the
// figures it read up to that test.
struct number_count {
  std::size_t source = 0;   // the source's numbers
  std::size_t missing = 0;  // of those, the ones the draft does not hold
};
struct quality_verdict {
  std::string_view failed;
  number_count numbers;
  std::size_t source_blocks = 0, draft_blocks = 0;
  // The paragraphs (non-blank lines) a writer counts, for the log line: an
  // article written with single line breaks is one block of many paragraphs.
  std::size_t source_paragraphs = 0, draft_paragraphs = 0;
  double length_share = 0.0;  // draft length / source length
  double similarity = 0.0;
  bool ok() const { return failed.empty(); }
  // One log line naming the failed test and its figures; empty when ok.
  std::string line() const;
};
quality_verdict full_quality_verdict(std::u32string_view orig, std::u32string_view out);

// True when a clock time of the source (晚上8点, 到十一点) comes back in the
// draft as that many hours (8个小时) while the draft nowhere keeps "8点".
bool _detect_time_misread(std::u32string_view orig, std::u32string_view out);

// Replaces at most `max_force` draft blocks that still copy a source block
// (best ratio above 0.65; the closest copies first) by a forced regeneration
// of the source block they copy; a regeneration that gives nothing, or that
// copies the source at least as closely as the draft block, leaves the draft
// block. A block copying a heading, summary line or single short sentence is
// no copy: it stays.
std::u32string _fix_verbatim_paragraphs(std::u32string_view orig, std::u32string_view out,
                                        int level = 2, int max_force = 3);

// What `keep_source_of_non_rewrites` found and made.
struct source_keeping {
  std::u32string text;            // the text with those paragraphs back in source wording
  std::vector<std::size_t> kept;  // 0-based paragraphs that got their source back, ascending
  std::size_t judged = 0;         // paragraphs long enough to be judged
  bool as_whole = false;          // the paragraph counts differ: judged as one
  bool numbers_lost = false;      // some kept paragraph's source held numbers
  // For each kept paragraph, what its answer left out (empty: it was no
  // rewrite at all).
  std::vector<checks::coverage_gap> gaps;
};

// Whether `rewrite` is no rewrite of `source`: engine garbage such as "x"
// (the source, stripped, has 15 characters or more, the rewrite is shorter
// than 0.4 of it and kept none of its facts: `facts::read_facts`, numbers in
// any form, Latin runs, titles), or a non-empty answer about something else
// (`checks::is_rewrite_of`: a greeting, a refusal, another text). Both modes
// judge every paragraph, and whole-article mode also the whole article, by
// this one test, after the engine's answer and before any repair writes
// source facts into it.
bool is_no_rewrite(std::u32string_view source, std::u32string_view rewrite);
// Whether `text` holds a number, in any form (what such a rewrite can have
// lost).
bool holds_numbers(std::u32string_view text);

// What an answer leaves out of its source paragraph (`checks::find_coverage_gap`),
// for a source long enough to be judged (as `is_no_rewrite` judges it), and
// what it changed of it (`checks::audit_answer`, for every source); empty for
// an empty answer. A lock mends a number in a sentence that is there, never
// one in a sentence that is not, and the engine's own change of a fact is
// no step's to mend: such an answer is no finished rewrite.
checks::coverage_gap omitted_from(std::u32string_view source, std::u32string_view rewrite);

// A paragraph of `out` that is no rewrite of its source paragraph
// (`is_no_rewrite`), or that leaves out a sentence of it (the coverage test
// of `omitted_from`), gets its source paragraph back; with `changes`, asked
// of a finished text, one whose text changed a fact of its source
// (`checks::audit_answer`, every paragraph judged) does instead. Paragraphs
// are non-blank lines, paired by position; when the two counts differ the
// article is judged as one paragraph. Every line break of `out` stays; when
// nothing is kept the text is `out` unchanged. Never calls the engine.
source_keeping keep_source_of_non_rewrites(std::u32string_view orig, std::u32string_view out, bool changes = false);

// Builds every pattern and table of article orchestration once, by running its steps over
// a short sample article (text/warm_up_sample.h); the service calls it during
// start-up so that no request pays for it. Idempotent and thread-safe; no
// engine, network or file. Throws what building a table throws (a pattern
// that does not compile: std::invalid_argument), so start-up can end with
// that reason.
void warm_up();

}  // namespace scriv::article
