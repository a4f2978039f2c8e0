#include "facts/steps.h"

#include <vector>

#include "facts/internal.h"
#include "platform/work_stop.h"

namespace scriv::facts {

std::u32string run_step(const fact_guard& guard, std::u32string text, const text_step& step) {
  // No step starts for a request that has stopped.
  platform::stop_if_unwanted();
  if (step.when && !step.when(text)) return text;
  std::u32string after;
  if (!step.outside_spans || guard.source().empty()) {
    after = step.run(text, guard);
  } else {
    const std::vector<span> spans = guard.protected_spans(text);
    after = spans.empty() ? step.run(text, guard)
                          : outside_protected(text, spans, [&](std::u32string_view part) {
                              return step.run(part, guard);
                            });
  }
  // A step that ran its own rows, or had the guard keep its edits one by
  // one, stands judged: its row says so.
  if (after == text || guard.source().empty() || step.judges_itself) return after;
  if (!step.detail) return guard.keep(step.name, text, std::move(after));
  return guard.keep(std::string(step.name) + step.detail(), text, std::move(after));
}

std::u32string run_steps(const fact_guard& guard, std::u32string_view text,
                         std::span<const text_step> steps) {
  std::u32string cur(text);
  for (const text_step& step : steps) cur = run_step(guard, std::move(cur), step);
  return cur;
}

const fact_guard& no_guard() {
  static const fact_guard none{std::u32string_view()};
  return none;
}

}  // namespace scriv::facts
