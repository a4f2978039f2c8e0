// Paragraph pieces and joining. In per-paragraph mode a paragraph is
// generated as one or more rewrite units: `split_chunk` cuts a long paragraph
// into groups of whole sentences (or comma clauses) for the segment-mode
// rewrite, `split_dense` gives the streaming route its single unit, and
// `join_subs` joins the rewritten units of one paragraph in order.
//
// Pure functions: no state, no output; safe from any number of threads at
// once. Exceptions: the pattern exceptions (text/regex.h). Lengths count code
// points.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace scriv::article {

// A paragraph piece, or the rewrite of one: its text and the separator that
// follows it when the pieces are joined. Every separator the system makes is
// empty; a non-empty one replaces the text's own closing marks.
struct text_piece {
  std::u32string text;
  std::u32string separator;
  bool operator==(const text_piece&) const = default;
};

// The paragraph itself when it has at most `max_len` characters or cannot be
// cut; otherwise its sentences (cut after 。！？；, or after ， and "," when
// that leaves at most one) without the white-space-only ones, in groups of
// ceil(n / max(2, ceil(len / max_len))) consecutive pieces. The grouping
// counts pieces, so a group may be longer than `max_len`.
std::vector<std::u32string> split_chunk(std::u32string_view para, std::size_t max_len = 260);

// A piece's prompt and the token budget its answer gets.
struct piece_prompt {
  std::u32string prompt;
  int max_new = 0;
};

// The pieces of `text` whose prompts, with their budgets, fit the running
// engine's context: `text` alone when its
// prompt fits or cannot be measured; otherwise its halves by `split_chunk`
// (whole sentences, or comma clauses), each cut again until it fits or
// cannot be cut. A piece that cannot be cut stays as it is. Rewriting the
// pieces and joining them (`join_subs`) rewrites the text. Unlike the rest of
// this header it asks the engine and may wait for the engine's start: its
// context once, and the tokens of a prompt only when neither the prompt's
// bytes (a token holds at least one) nor an estimate from the prompts
// measured before place it clearly on one side of the limit. It never fails
// on ordinary text.
std::vector<std::u32string> fit_to_context(
    std::u32string_view text, const std::function<piece_prompt(std::u32string_view piece)>& prompt_for);

// The streaming route's unit list: the whole paragraph with an empty
// separator. `max_nums` is accepted for its callers and has no effect.
std::vector<text_piece> split_dense(std::u32string_view para, int max_nums = 2);

// The sub-results concatenated in order, each stripped; one with a separator
// first loses its trailing run of 。！？；，, and then gets the separator.
std::u32string join_subs(const std::vector<text_piece>& sub_results);

}  // namespace scriv::article
