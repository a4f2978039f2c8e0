// Post-processing on the main road: the closing chain every finished article
// (and, in the streaming route, every reviewed or low-end paragraph) passes,
// the echo strippers that remove prompt rules the engine repeated, and the
// engine-free light rewrite that lowers a text's similarity to its source.
//
// Every function here is a function of its arguments over read-only tables:
// no state, no engine, no files, no randomness. The one output is the
// guard's report ("[guard] STEP 已撤销: …", by default a console line) for
// each edit it undoes. A step takes the guard of its text's source: a
// caller that holds only the source passes `facts::fact_guard(source)`, one
// with none `facts::no_guard()` (a guard of an empty source is the same:
// the step runs unguarded, and nothing is written). They are safe to call
// from any number of threads at once, and return an empty text unchanged. Exceptions: the pattern exceptions (text/regex.h). Arguments are
// borrowed for the call only; results are new strings the caller owns.
//
// Text is code-point text (one element = one code point); every length and
// threshold below counts code points.
#pragma once

#include <array>
#include <atomic>
#include <string>
#include <string_view>

#include "facts/facts.h"
#include "facts/steps.h"

namespace scriv::postprocess {

// One row of an ordered phrase table: every occurrence of `phrase` is
// replaced by `replacement`, on the text as the earlier rows left it, where
// the result keeps its collocation: where `only_before` is given, only where
// one of its characters follows the phrase (表示 becomes 称 before "，" or
// "：", never in 表示热烈的欢迎); with `not_after_degree`, never right after
// a degree word (越来越重要的作用 stays: 越来越关键作用 is no Chinese).
struct phrase_row {
  std::u32string_view phrase;
  std::u32string_view replacement;
  std::u32string_view only_before = {};
  bool not_after_degree = false;
};

// ---------------------------------------------------------------------------
// Echo sentences
// ---------------------------------------------------------------------------

// Rule-word count test: true for a sentence of 10 to 120 code points holding
// three or more rule words, or exactly two and an opening similar (ratio at
// least 0.35) to the stored rule sentence. The argument is not stripped.
bool _is_echo_sentence(std::u32string_view s);

// Stricter shape test: true for a sentence of 10 to 160 code points that
// matches one of the typical shapes of a repeated instruction.
bool _is_echo_sentence_strong(std::u32string_view s);

// Removes echo sentences (either test) and weak sentences not followed by an
// ordinary one from fresh engine output. Blocks are cut at "\n\n" and
// rebuilt from their stripped sentences (cut after 。！？；) with nothing
// between them; empty blocks vanish; blocks are joined with "\n\n".
// The guard's source is the text the output rewrites: a sentence with a
// close counterpart in it is the writer's and never removed (no source:
// nothing is the writer's).
std::u32string strip_echoed_rules(std::u32string_view text, const facts::fact_guard& guard);

// Removes strong echo sentences only: a block whose every sentence is one
// vanishes, otherwise the block is rebuilt from its other sentences, line by
// line: a single line break stays (it separates the writer's paragraphs, and
// this also runs over the article itself), and a line left empty goes.
// The guard as for strip_echoed_rules.
std::u32string strip_echo_blocks(std::u32string_view text, const facts::fact_guard& guard);
// Removes the words a chat model wraps its answer in, addressed to the
// requester rather than part of the rewrite: an opening line or clause that
// announces the answer (好的，以下是改写后的内容： / 我帮你改写好了： /
// 改写如下：, an acknowledgement alone on its line) and a closing sentence
// that wishes or offers (希望对你有帮助！ / 祝旅途愉快！ / 如需调整请告诉我。).
// An opening is only wrapper words (nothing of its own is lost with it); a
// closing stands last. Either stays when `source` holds it or a close
// counterpart of it (the writer's 祝大家新年快乐！ reworded stays). Runs on a
// raw answer before any check or step, so a wrapper is never a paragraph.
// Text without one comes back unchanged.
std::u32string strip_chat_wrapper(std::u32string_view answer, std::u32string_view source);

// The two as rows of a chain, on a text and the guard of its source.
const facts::text_step& strip_echoed_rules_step();
const facts::text_step& strip_echo_blocks_step();

// ---------------------------------------------------------------------------
// The closing chain
// ---------------------------------------------------------------------------

// Phrase replacement, punctuation normalisation, echo-block removal,
// full-stop thinning, removal of generation leftovers (heading marks,
// placeholders, braces, speaker tags, edit notes, opening greetings), doubled
// units, white space between Chinese characters, Chinese percentages to
// Arabic. A heading line keeps its paragraph break to the text after it.
// Given the text's source (the guard's), quotation marks around words the
// source quotes stay (see clean_english_punctuation), and what the source
// holds is the writer's, so no echo sentence, speaker tag or opening greeting
// that it holds is removed. Either way an opening that goes on with a comma
// (我是张三，来自北京。) is a clause's subject, never removed.
//
// Given a source, every stage runs under its guard, read once: each phrase
// row and pattern, the punctuation normalisation, the echo-block removal,
// the thinning, each leftover clean-up and the percent conversion; the
// replacing stages leave what the source writes verbatim as it stands, and
// an edit that would lose a source fact, a protected span, a paragraph or a
// heading is put back ("[guard] STEP 已撤销: …").
std::u32string reduce_ai_post_process(std::u32string_view text, const facts::fact_guard& guard);
// The chain as one row of a caller's chain: its stages judged one by one
// under the caller's guard.
const facts::text_step& reduce_ai_post_process_step();

// The stock opener "说白了，" that the light rewrite puts before a text that
// it could not change stands at most once in an article, on every route:
// `opener_seen` is the article's flag, shared by the calls for its
// paragraphs (any thread; the first caller keeps its opener). A line of
// `text` that opens with the opener loses it once the flag is set; the
// first sets it. Where `source` opens a paragraph with 说白了 or 也就是说
// the writer uses it, and `text` comes back as it is.
std::u32string keep_one_stock_opener(std::u32string_view text, std::u32string_view source,
                                     std::atomic<bool>& opener_seen);

// The chain's first stage: the stock-phrase table, then eight patterns. A row
// whose replacement extends its phrase is skipped where the added part
// already stands beside the phrase ("很重要的意义" stays as it is).
std::u32string reduce_ai_hard_replace(std::u32string_view text);

// Full-stop thinning, line by line, after punctuation normalisation: a line
// with more than K "。" (K = 2 for at most 60 code points, else 3) keeps the
// first K-1 and the last and gets "，" for the others. Heading-like lines and
// blank lines pass unchanged. The guard's source goes to the punctuation
// normalisation, and both stages run under the guard.
std::u32string reduce_ai_stage4_visual(std::u32string_view text, const facts::fact_guard& guard);

// ---------------------------------------------------------------------------
// Engine-free light rewrite
// ---------------------------------------------------------------------------

// Lowers the similarity of `text` to its source (the guard's) without the engine:
// the phrase table (with the same no-doubling rule: "旗舰机型" and "再看看"
// stay as they are); then, while the ratio (text first) stays above 0.8, the
// long-sentence split and the short-sentence merge; and when nothing changed
// at all, the stock opener "说白了，" (unless the text already opens with a
// leader word). A guard of no source means "no source": only the phrase
// stage runs. An empty or blank `text` comes back as it is, whatever the
// source. A text of several lines has its sentence stages applied line by
// line, so the paragraph breaks of a whole article survive.
// Given a source, each stage (each row of the phrase stage, the split, the
// merge, the opener) runs under its guard.
std::u32string _light_postprocess(std::u32string_view text, const facts::fact_guard& guard);
// The light rewrite as one row of a caller's chain.
const facts::text_step& light_postprocess_step();

// Its stages, exposed for tests and for callers that need one of them alone.
// _sim: the similarity ratio of a to b (the popular-character rule looks at b).
double _sim(std::u32string_view a, std::u32string_view b);
// Cuts each sentence of 45+ code points with two or more commas at its
// second comma.
std::u32string _split_long_sentence(std::u32string_view paragraph);
// Merges pairs of adjacent sentences of at most 16 code points with "，".
std::u32string _merge_short_sentences(std::u32string_view paragraph);

// ---------------------------------------------------------------------------
// Tables (read-only, constant-initialised, in the order they are applied)
// ---------------------------------------------------------------------------

extern const std::array<phrase_row, 49> hard_replacements;
extern const std::array<phrase_row, 53> LIGHT_SYN_REP;

// Builds every pattern and table of post-processing once, by running its steps over
// a short sample article (text/warm_up_sample.h); the service calls it during
// start-up so that no request pays for it. Idempotent and thread-safe; no
// engine, network or file. Throws what building a table throws (a pattern
// that does not compile: std::invalid_argument), so start-up can end with
// that reason.
void warm_up();

}  // namespace scriv::postprocess
