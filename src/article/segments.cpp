#include "article/segments.h"

#include <algorithm>
#include <deque>
#include <map>

#include "article/pieces.h"
#include "checks/terms.h"
#include "facts/facts.h"
#include "facts/steps.h"
#include "fidelity/lock_chain.h"
#include "postprocess/postprocess.h"
#include "prompting/budget.h"
#include "prompting/finishing.h"
#include "prompting/prompts.h"
#include "prompting/retry_loop.h"

namespace scriv::article {

namespace {

// A piece of a paragraph as it goes to the engine, with the guard of its
// source (none for a piece that passes unchanged).
struct unit {
  std::size_t para = 0;
  std::u32string text;
  const facts::fact_guard* guard = nullptr;
};

// The guards of one rewrite: the caller's paragraphs, when it gives them,
// and the pieces and paragraphs read here.
struct rewrite_guards {
  const paragraph_guards& of_paragraph;  // may be empty
  std::deque<facts::fact_guard> read;    // a deque: the units point into it

  // Paragraph `i` (its source `para`), the caller's when it has one.
  const facts::fact_guard& paragraph(std::size_t i, std::u32string_view para) {
    return of_paragraph ? of_paragraph(i) : read.emplace_back(para);
  }
};

// The pieces of every paragraph, each read once into its guard when it goes
// to the engine: a paragraph sent whole is its own piece and has the
// paragraph's guard. A piece whose prompt the engine's context cannot hold
// (few sentence marks make long groups) is cut further.
std::vector<unit> cut_into_units(const std::vector<std::u32string>& paras, bool strict,
                                 double level, rewrite_guards& guards) {
  std::vector<unit> units;
  const auto prompt_for = [strict, level](std::u32string_view piece) {
    return piece_prompt{prompting::build_prompt(piece, strict, level, {}),
                        prompting::max_new_for(static_cast<std::int64_t>(piece.size()), level)};
  };
  for (std::size_t i = 0; i < paras.size(); ++i) {
    const std::size_t first = units.size();
    for (std::u32string& piece : split_chunk(paras[i])) {
      if (prompting::passes_unchanged(piece)) {
        units.push_back({i, std::move(piece)});
        continue;
      }
      for (std::u32string& fitted : fit_to_context(piece, prompt_for))
        units.push_back({i, std::move(fitted)});
    }
    for (std::size_t u = first; u < units.size(); ++u) {
      if (prompting::passes_unchanged(units[u].text)) continue;
      const bool whole = units.size() - first == 1 && units[u].text == paras[i];
      units[u].guard =
          whole ? &guards.paragraph(i, paras[i]) : &guards.read.emplace_back(units[u].text);
    }
  }
  return units;
}

// Every unit's output: serial batches of `BATCH_SIZE` units, each with the
// largest token budget of its units; a unit that passes unchanged is its text.
std::vector<std::u32string> generate_units(const std::vector<unit>& units,
                                           const std::vector<std::u32string>& global_terms,
                                           bool strict, double level) {
  std::vector<std::u32string> outputs(units.size());
  for (std::size_t i = 0; i < units.size(); i += BATCH_SIZE) {
    const std::size_t end = std::min(units.size(), i + static_cast<std::size_t>(BATCH_SIZE));
    std::vector<const facts::fact_guard*> sent;
    std::vector<bool> continued;  // the piece's paragraph goes on after it
    int budget = 0;
    for (std::size_t j = i; j < end; ++j) {
      budget = std::max(
          budget, prompting::max_new_for(static_cast<std::int64_t>(units[j].text.size()), level));
      if (!units[j].guard) {
        outputs[j] = units[j].text;
        continue;
      }
      sent.push_back(units[j].guard);
      continued.push_back(j + 1 < units.size() && units[j + 1].para == units[j].para);
    }
    if (sent.empty()) continue;
    std::vector<std::u32string> out =
        prompting::generate_batch(sent, budget, &global_terms, strict, level, &continued);
    for (std::size_t j = i, k = 0; j < end; ++j)
      if (units[j].guard) outputs[j] = std::move(out[k++]);
  }
  return outputs;
}

// The record of paragraph `i`, from its units [from, to) and their outputs.
segment_record finish_paragraph(const std::vector<std::u32string>& paras, std::size_t i,
                                const std::vector<unit>& units, std::size_t from, std::size_t to,
                                const std::vector<std::u32string>& outputs,
                                rewrite_guards& guards) {
  std::vector<text_piece> subs;
  bool engine_text = false, needed_engine = false;
  for (std::size_t u = from; u < to; ++u) {
    if (!units[u].guard) {
      subs.push_back({outputs[u], U""});
      continue;
    }
    needed_engine = true;
    if (outputs[u].empty()) {
      subs.push_back({units[u].text, U""});  // the source piece stands
    } else {
      engine_text = true;
      subs.push_back({outputs[u], U""});
    }
  }
  segment_record record{paras[i], U"", segment_outcome::rewritten};
  if (needed_engine && !engine_text) {
    record.outcome = segment_outcome::nothing_from_engine;
    return record;
  }
  if (!needed_engine) {
    // Never sent to the engine (a heading, a summary line, a single short
    // sentence): it stands as the writer wrote it.
    record.outcome = segment_outcome::passed_through;
    record.new_text = paras[i];
    return record;
  }
  // The pieces joined again pass the paragraph's closing steps under its
  // guard (a paragraph sent whole: the one its piece had).
  const bool whole = to - from == 1 && units[from].text == paras[i];
  const facts::fact_guard& guard = whole ? *units[from].guard : guards.paragraph(i, paras[i]);
  const facts::text_step closing[] = {
      fidelity::halluc_retain_step(), prompting::post_correct_text_step(),
      prompting::finalize_segment_step(), postprocess::strip_echoed_rules_step()};
  record.new_text = facts::run_steps(guard, join_subs(subs), closing);
  return record;
}

}  // namespace

std::vector<segment_record> rewrite_segments(const std::vector<std::u32string>& paras, bool strict,
                                             double level, const paragraph_guards& guard_of) {
  const std::vector<std::u32string> global_terms = checks::extract_global_terms(paras);
  rewrite_guards guards{guard_of, {}};
  const std::vector<unit> units = cut_into_units(paras, strict, level, guards);
  const std::vector<std::u32string> outputs = generate_units(units, global_terms, strict, level);

  std::vector<segment_record> records;
  records.reserve(paras.size());
  std::size_t u = 0;
  for (std::size_t i = 0; i < paras.size(); ++i) {
    const std::size_t from = u;
    while (u < units.size() && units[u].para == i) ++u;
    records.push_back(finish_paragraph(paras, i, units, from, u, outputs, guards));
  }
  return records;
}

}  // namespace scriv::article
