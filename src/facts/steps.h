// The text steps after the engine and the one runner that applies them.
//
// A step is a row: its name (what its undo names), the edit it makes of a
// text given the chain's guard, and whether it edits only the parts outside
// the protected spans (a replacing step: what the source writes verbatim is
// never handed to it). A chain is a table of rows run in order under one
// guard read once from the source: each row's edit is judged once, and a
// hunk that would lose a source fact, a protected span, a paragraph or a
// heading is put back (see fact_guard::keep).
//
// Pure apart from the guard's undo reports; a table of rows without state may
// be shared between threads.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "facts/facts.h"

namespace scriv::facts {

struct text_step {
  std::string_view name;
  // The edit of `text` (a part between protected spans when
  // `outside_spans`); the guard gives the source and its evidence.
  std::function<std::u32string(std::u32string_view text, const fact_guard& guard)> run;
  bool outside_spans = false;
  // The step runs only when this holds of the text the earlier rows left (a
  // cheap test that it can act at all); empty: always.
  std::function<bool(std::u32string_view text)> when = {};
  // Asked after the step acted: what its undo adds to the name (the rows of
  // a phrase table that acted); empty: nothing.
  std::function<std::string()> detail = {};
  // The step judges its own edits under the chain's guard (it runs rows of
  // its own, or has the guard keep its edits one by one): the runner does
  // not judge its result again.
  bool judges_itself = false;
};

// `step` on `text` under `guard`: the edit (outside the protected spans when
// the step says so), judged once, unless the row says the step judges its
// own edits. Under a guard of no source the step runs unguarded, on the
// whole text.
std::u32string run_step(const fact_guard& guard, std::u32string text, const text_step& step);

// The rows of `steps` in order, each on what the earlier ones left.
std::u32string run_steps(const fact_guard& guard, std::u32string_view text,
                         std::span<const text_step> steps);

// The guard of no source, for callers without one: steps run under it
// unguarded.
const fact_guard& no_guard();

}  // namespace scriv::facts
