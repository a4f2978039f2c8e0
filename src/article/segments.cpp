#include "article/segments.h"

#include <algorithm>
#include <map>
#include <optional>
#include <span>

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

// A piece of a paragraph as it goes to the engine.
struct unit {
  std::size_t para = 0;
  std::u32string text;
  // Where the guard of the piece stands among the pieces' guards; none for a
  // piece that passes unchanged.
  std::optional<std::size_t> guard;
};

// The pieces of every paragraph, each read once into its guard when it goes
// to the engine. A piece whose prompt the engine's context cannot hold (few
// sentence marks make long groups) is cut further.
std::vector<unit> cut_into_units(const std::vector<std::u32string>& paras, bool strict,
                                 double level, std::vector<facts::fact_guard>& guards) {
  std::vector<unit> units;
  const auto prompt_for = [strict, level](std::u32string_view piece) {
    return piece_prompt{prompting::build_prompt(piece, strict, level, {}),
                        prompting::max_new_for(static_cast<std::int64_t>(piece.size()), level)};
  };
  for (std::size_t i = 0; i < paras.size(); ++i)
    for (std::u32string& piece : split_chunk(paras[i])) {
      if (prompting::passes_unchanged(piece)) {
        units.push_back({i, std::move(piece), std::nullopt});
        continue;
      }
      for (std::u32string& fitted : fit_to_context(piece, prompt_for))
        units.push_back({i, std::move(fitted), std::nullopt});
    }
  guards.reserve(units.size());
  for (unit& u : units)
    if (!prompting::passes_unchanged(u.text)) {
      u.guard = guards.size();
      guards.emplace_back(u.text);
    }
  return units;
}

// Every unit's output: serial batches of `BATCH_SIZE` units, each with the
// largest token budget of its units; a unit that passes unchanged is its text.
std::vector<std::u32string> generate_units(const std::vector<unit>& units,
                                           std::span<const facts::fact_guard> guards,
                                           const std::vector<std::u32string>& global_terms,
                                           bool strict, double level) {
  std::vector<std::u32string> outputs(units.size());
  for (std::size_t i = 0; i < units.size(); i += BATCH_SIZE) {
    const std::size_t end = std::min(units.size(), i + static_cast<std::size_t>(BATCH_SIZE));
    std::vector<bool> continued;  // the piece's paragraph goes on after it
    std::size_t first = 0, sent = 0;
    int budget = 0;
    for (std::size_t j = i; j < end; ++j) {
      budget = std::max(
          budget, prompting::max_new_for(static_cast<std::int64_t>(units[j].text.size()), level));
      if (!units[j].guard) {
        outputs[j] = units[j].text;
        continue;
      }
      if (sent++ == 0) first = *units[j].guard;
      continued.push_back(j + 1 < units.size() && units[j + 1].para == units[j].para);
    }
    if (sent == 0) continue;
    std::vector<std::u32string> out = prompting::generate_batch(
        guards.subspan(first, sent), budget, &global_terms, strict, level, &continued);
    for (std::size_t j = i, k = 0; j < end; ++j)
      if (units[j].guard) outputs[j] = std::move(out[k++]);
  }
  return outputs;
}

// The record of paragraph `i`, from its units [from, to) and their outputs.
segment_record finish_paragraph(const std::vector<std::u32string>& paras, std::size_t i,
                                const std::vector<unit>& units, std::size_t from, std::size_t to,
                                const std::vector<std::u32string>& outputs,
                                std::span<const facts::fact_guard> guards) {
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
  // guard: a paragraph that went to the engine whole has the guard of its
  // piece.
  std::optional<facts::fact_guard> own;
  const bool whole = to - from == 1 && units[from].text == paras[i];
  const facts::fact_guard& guard = whole ? guards[*units[from].guard] : own.emplace(paras[i]);
  const facts::text_step closing[] = {
      fidelity::halluc_retain_step(), prompting::post_correct_text_step(),
      prompting::finalize_segment_step(), postprocess::strip_echoed_rules_step()};
  record.new_text = facts::run_steps(guard, join_subs(subs), closing);
  return record;
}

}  // namespace

std::vector<segment_record> rewrite_segments(const std::vector<std::u32string>& paras, bool strict,
                                             double level) {
  const std::vector<std::u32string> global_terms = checks::extract_global_terms(paras);
  std::vector<facts::fact_guard> guards;
  const std::vector<unit> units = cut_into_units(paras, strict, level, guards);
  const std::vector<std::u32string> outputs =
      generate_units(units, guards, global_terms, strict, level);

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
