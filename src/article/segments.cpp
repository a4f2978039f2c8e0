#include "article/segments.h"

#include <algorithm>
#include <map>

#include "article/pieces.h"
#include "facts/facts.h"
#include "facts/steps.h"
#include "fidelity/lock_chain.h"
#include "postprocess/postprocess.h"
#include "prompting/budget.h"
#include "prompting/finishing.h"
#include "prompting/prompts.h"
#include "prompting/retry_loop.h"
#include "checks/terms.h"

namespace scriv::article {

namespace {

struct unit {
  std::size_t para = 0;
  std::u32string text;
};

}  // namespace

std::vector<segment_record> rewrite_segments(const std::vector<std::u32string>& paras, bool strict,
                                             double level) {
  const std::vector<std::u32string> global_terms = checks::extract_global_terms(paras);

  std::vector<unit> units;
  // A piece whose prompt the engine's context cannot hold (few sentence
  // marks make long groups) is cut further.
  const auto prompt_for = [strict, level](std::u32string_view piece) {
    return piece_prompt{prompting::build_prompt(piece, strict, level, {}),
                        prompting::max_new_for(static_cast<std::int64_t>(piece.size()), level)};
  };
  for (std::size_t i = 0; i < paras.size(); ++i)
    for (std::u32string& piece : split_chunk(paras[i])) {
      if (prompting::passes_unchanged(piece)) {
        units.push_back({i, std::move(piece)});
        continue;
      }
      for (std::u32string& fitted : fit_to_context(piece, prompt_for)) units.push_back({i, std::move(fitted)});
    }

  std::vector<std::u32string> outputs(units.size());
  for (std::size_t i = 0; i < units.size(); i += BATCH_SIZE) {
    const std::size_t end = std::min(units.size(), i + static_cast<std::size_t>(BATCH_SIZE));
    std::vector<std::u32string> batch;
    std::vector<bool> continued;  // the piece's paragraph goes on after it
    int budget = 0;
    for (std::size_t j = i; j < end; ++j) {
      batch.push_back(units[j].text);
      continued.push_back(j + 1 < units.size() && units[j + 1].para == units[j].para);
      budget = std::max(budget, prompting::max_new_for(
                                    static_cast<std::int64_t>(units[j].text.size()), level));
    }
    std::vector<std::u32string> out =
        prompting::generate_batch(batch, budget, &global_terms, strict, level, &continued);
    for (std::size_t j = i; j < end; ++j) outputs[j] = std::move(out[j - i]);
  }

  std::vector<segment_record> records;
  records.reserve(paras.size());
  std::size_t u = 0;
  for (std::size_t i = 0; i < paras.size(); ++i) {
    std::vector<text_piece> subs;
    bool engine_text = false, needed_engine = false;
    for (; u < units.size() && units[u].para == i; ++u) {
      if (prompting::passes_unchanged(units[u].text)) {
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
      records.push_back(std::move(record));
      continue;
    }
    if (!needed_engine) {
      // Never sent to the engine (a heading, a summary line, a single short
      // sentence): it stands as the writer wrote it.
      record.outcome = segment_outcome::passed_through;
      record.new_text = paras[i];
      records.push_back(std::move(record));
      continue;
    }
    // The pieces joined again pass the paragraph's closing steps under its guard.
    const facts::fact_guard guard(paras[i]);
    const facts::text_step closing[] = {fidelity::halluc_retain_step(), prompting::post_correct_text_step(),
                                        prompting::finalize_segment_step(), postprocess::strip_echoed_rules_step()};
    record.new_text = facts::run_steps(guard, join_subs(subs), closing);
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace scriv::article
