// The per-paragraph prompts: seven templates chosen by rewrite level (and by
// the paragraph's kind), the completeness rule, the six-rule block at the
// head of every system turn, the number-lock line that lists a paragraph's
// numbers, and the assembly into the ChatML prompt the engine receives.
//
// Pure string work over read-only tables: no engine, no state, no output. Safe
// to call from any number of threads at once. Exceptions: the pattern
// exceptions (text/regex.h). Results are new strings the caller owns.
#pragma once

#include <string>
#include <string_view>

namespace scriv::prompting {

// The templates, each in the stored Llama-3 header form: a system turn with
// the template's own system text, then a user turn holding the only
// placeholder "{input}", then the assistant header.
extern const std::u32string PROMPT_TEMPLATE;               // non-whole level, not strict
extern const std::u32string PROMPT_TEMPLATE_STRICT;        // headings, summaries; non-whole strict
extern const std::u32string PROMPT_TEMPLATE_CONSERVATIVE;  // level 1 and below
extern const std::u32string PROMPT_TEMPLATE_LIGHT;         // level 2
extern const std::u32string PROMPT_TEMPLATE_MEDIUM;        // level 3
extern const std::u32string PROMPT_TEMPLATE_DEEP;          // level 4
extern const std::u32string PROMPT_TEMPLATE_REWRITE;       // level 5 and above
// Kept beside the others for hand experiments; no operation chooses it.
extern const std::u32string PROMPT_TEMPLATE_AGGRESSIVE;

// The completeness rule that opens the user turn of an ordinary paragraph
// (one line with its line break).
extern const std::u32string FORCE_SAFE_RULES;
// The six numbered rules put at the head of every system turn.
extern const std::u32string QWEN_EXTRA;
// The opening and closing of the number-lock line; the paragraph's number
// tokens, joined by "、", stand between them.
extern const std::u32string NUMBER_LOCK_OPEN;
extern const std::u32string NUMBER_LOCK_CLOSE;

// The engine prompt of one paragraph or piece. Headings and summary lines
// get the STRICT template around the cleaned text alone (no completeness
// rule, no number-lock line, whatever the level). Other text gets the
// template of its level (compared numerically: 2.0 is 2; `strict` decides
// only for a level strictly between 1 and 5 that is not whole), the
// completeness rule, the number-lock line when the cleaned text holds a
// number token (every occurrence, in order, as written), and the cleaned
// text, or, when `context` is not empty, the context block: its first 800
// characters, then the cleaned text.
std::u32string build_prompt(std::u32string_view text, bool strict = false, double level = 2,
                            std::u32string_view context = {});

// Fills "{input}" of `tpl` with `input_text` taken literally (braces in it
// are not a pattern), converts the stored header markup of the whole string
// into ChatML and puts `QWEN_EXTRA` right after the first
// "<|im_start|>system\n".
std::u32string _finalize_prompt(std::u32string_view tpl, std::u32string_view input_text);

// Removes from a raw engine answer what a model copied from the user turn
// rather than rewrote: the completeness rule line and the number-lock span
// "⟦数字锁定⟧…⟦/数字锁定⟧" with the line break after it (a stray marker too).
// An opening marker without its closing one takes only the echo (the list
// of numbers and the rule after it), never the rewrite on its line. The
// echo-sentence strippers know neither form, and without this the span's
// closing marker glues onto the first real sentence, which they then drop
// with it. Then the chat wrapper around the answer goes
// (postprocess::strip_chat_wrapper, judged against `source`, the text the
// answer rewrites). Text without them comes back unchanged.
std::u32string strip_prompt_echo(std::u32string_view raw, std::u32string_view source = {});

// Removes from a writer's article only the sentences that repeat one of this
// product's own rule texts nearly word for word (the completeness rule, the
// six rules of QWEN_EXTRA, the number-lock line, the rule sentences of the
// templates' system texts): what an earlier output that echoed its prompt
// leaves behind when it is pasted back in. A sentence that is merely shaped
// like a rule (所有参会人员必须完整出席，禁止中途离场。) is the writer's
// and stays. Everything else of the text, its line breaks and the white
// space between sentences included, stays as it was; a line whose sentences
// all went goes with its line break.
std::u32string strip_pasted_prompt_rules(std::u32string_view text);

// Builds every pattern and table of prompting's generation once, by running
// its steps over a short sample article (text/warm_up_sample.h); the service calls it during
// start-up so that no request pays for it. Idempotent and thread-safe; no
// engine, network or file. Throws what building a table throws (a pattern
// that does not compile: std::invalid_argument), so start-up can end with
// that reason.
void warm_up();

}  // namespace scriv::prompting
