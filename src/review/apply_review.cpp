#include "review/apply_review.h"

#include <exception>
#include <optional>

#include "facts/facts.h"
#include "facts/steps.h"
#include "fidelity/lock_chain.h"
#include "inference/yanlan_client.h"
#include "paragraph/paragraph.h"
#include "postprocess/cleanup.h"
#include "postprocess/postprocess.h"
#include "prompting/finishing.h"
#include "review/repair_rows.h"
#include "review/review_call.h"
#include "review/review_repair.h"
#include "review/review_scope.h"
#include "review/yanlan_brain_local.h"
#include "text/chars.h"
#include "text/matcher.h"

namespace scriv::review {
namespace {

// A review that brings the paragraph this much closer to its source undid
// the rewrite: the rewrite is kept instead.
constexpr double FALLBACK_MARGIN = 0.15;
// A final text closer than this to its source is rewritten without the engine.
constexpr double CLOSENESS_CEILING = 0.85;

std::u32string reviewed_text(const facts::fact_guard& guard, const std::u32string& deai,
                             const std::u32string& answer, bool allow_regen) {
  // Every local repair runs under the source's guard: one that would lose a
  // source fact the answer held, a paragraph or a heading is undone.
  const std::u32string_view orig = guard.source();
  std::u32string w = facts::run_steps(guard, answer, fidelity::review_lock_steps());
  w = facts::run_steps(guard, w, answer_repair_steps(allow_regen));
  w = prompting::finalize_segment(w, guard);
  // The two closing tests only refine a finished text: a failure in either
  // keeps the text it was given rather than costing the whole review.
  try {
    if (text::similarity(orig, w) > text::similarity(orig, deai) + FALLBACK_MARGIN) w = deai;
  } catch (const std::exception&) {
  }
  try {
    if (text::similarity(orig, w) > CLOSENESS_CEILING)
      w = facts::run_step(guard, std::move(w), postprocess::light_postprocess_step());
  } catch (const std::exception&) {
  }
  return w;
}

}  // namespace

std::u32string apply_review(std::u32string_view text, const facts::fact_guard& guard,
                            std::u32string_view claude_key, std::u32string_view claude_url,
                            bool allow_regen) {
  return apply_review_outcome(text, guard, claude_key, claude_url, allow_regen).text;
}

review_outcome apply_review_outcome(std::u32string_view text, const facts::fact_guard& guard,
                                    std::u32string_view claude_key, std::u32string_view claude_url,
                                    bool allow_regen) {
  const std::u32string_view orig = guard.source();
  try {
    if (held_from_review(orig, text)) {
      review_outcome held{std::u32string(text), false};
      held.held = true;
      return held;
    }
    const bool small_model = inference::_is_qwen_model();
    // The source's guard is the net under the compression and every repair.
    const std::u32string deai = text_for_review(text, guard);
    const review_answer reply = review_with_reason(orig, deai, REVIEW_TIMEOUT_S,
                                                   std::u32string(claude_key), std::u32string(claude_url));
    const auto& answer = reply.text;
    if (!answer || text::strip(*answer).empty()) {
      review_outcome none{deai, false, reply.failure.empty() ? std::u32string(U"审校没有返回结果") : reply.failure};
      none.unconfigured = reply.unconfigured;
      return none;
    }
    const std::u32string own = text::strip(*answer);
    // A reviewer that corrected nothing changes nothing: none of the
    // repairs below, which the rewrite has had already, runs again.
    if (same_but_white_space(deai, own)) return {deai, true, U"", deai != text};

    std::u32string w = reviewed_text(guard, deai, own, allow_regen);
    if (small_model) w = postprocess::_compress_overlong_segment(w, guard);
    // Learn only what the reviewer changed: the final text also holds the
    // system's own edits (locks, regeneration, clean-up), which are no
    // reviewer corrections.
    record_errors(orig, deai, own);
    return {w, true, U"", w != text};
  } catch (...) {
    // A failure after the answer (a lock, the repair) counts as no review.
    return {std::u32string(text), false, U"审校结果处理失败"};
  }
}

std::u32string text_for_review(std::u32string_view text, const facts::fact_guard& guard) {
  if (held_from_review(guard.source(), text) || !inference::_is_qwen_model()) return std::u32string(text);
  return postprocess::_compress_overlong_segment(text, guard);
}

}  // namespace scriv::review
