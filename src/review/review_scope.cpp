#include "review/review_scope.h"

#include "checks/measures.h"
#include "paragraph/paragraph.h"
#include "prompting/retry_loop.h"
#include "review/review_call.h"
#include "text/chars.h"

namespace scriv::review {
namespace {

bool heading_or_summary(std::u32string_view line) {
  return !line.empty() && (paragraph::_is_heading(line) || paragraph::_is_summary(line));
}

std::u32string without_white_space(std::u32string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (char32_t c : s)
    if (!text::is_space(c)) out += c;
  return out;
}

// The count mismatch the writer is told about when the answer cannot go back.
constexpr std::u32string_view COUNT_MISMATCH = U"审校结果的段落数与送审的段落数不一致";

}  // namespace

bool held_from_review(std::u32string_view source, std::u32string_view text) {
  if (heading_or_summary(text) || heading_or_summary(source)) return true;
  return !source.empty() && text::strip(text) == text::strip(source) && prompting::passes_unchanged(source);
}

bool same_but_white_space(std::u32string_view sent, std::u32string_view answer) {
  return without_white_space(sent) == without_white_space(answer);
}

review_selection select_for_review(std::u32string_view source, std::u32string_view text,
                                   const std::vector<bool>& held) {
  review_selection sel;
  const std::vector<std::u32string> P = paragraph::split_paragraphs(source);
  sel.paragraphs = paragraph::split_paragraphs(text);
  const std::size_t n = sel.paragraphs.size();
  const bool paired = P.size() == n;
  sel.held.assign(n, false);
  std::vector<std::u32string> sent_source, sent_text;
  for (std::size_t i = 0; i < n; ++i) {
    const std::u32string& d = sel.paragraphs[i];
    bool hold = i < held.size() && held[i];
    if (paired) {
      hold = hold || held_from_review(P[i], d);
    } else {
      hold = hold || held_from_review(U"", d);
      for (const std::u32string& p : P) hold = hold || (p == d && held_from_review(p, d));
    }
    sel.held[i] = hold;
    if (hold) continue;
    sel.sent.push_back(i);
    sent_text.push_back(d);
    if (paired) sent_source.push_back(P[i]);
  }
  if (!paired)
    for (const std::u32string& p : P)
      if (!held_from_review(U"", p)) sent_source.push_back(p);
  // Nothing held back: the two texts go as they came.
  const bool whole = sel.sent.size() == n;
  sel.source = whole ? std::u32string(source) : text::join(sent_source, U"\n\n");
  sel.text = whole ? std::u32string(text) : text::join(sent_text, U"\n\n");
  return sel;
}

merged_review merge_review(const review_selection& sel, std::u32string_view answer) {
  merged_review out;
  const std::size_t n = sel.paragraphs.size();
  out.answered.assign(n, false);
  out.corrected.assign(n, false);
  if (same_but_white_space(sel.text, answer)) {
    for (std::size_t i : sel.sent) out.answered[i] = true;
    out.paragraphs = sel.paragraphs;
    return out;
  }
  const std::vector<std::u32string> A = paragraph::split_paragraphs(answer);
  if (A.size() != sel.sent.size()) {
    if (sel.sent.size() != n) {
      out.failure = std::u32string(COUNT_MISMATCH);
      out.failed = sel.sent.size();
      return out;
    }
    // Nothing held back: the answer stands for the whole text.
    out.paragraphs = A;
    out.answered.assign(A.size(), true);
    out.corrected.assign(A.size(), true);
    return out;
  }
  std::vector<std::u32string> merged = sel.paragraphs;
  for (std::size_t k = 0; k < A.size(); ++k) {
    const std::size_t i = sel.sent[k];
    if (same_but_white_space(merged[i], A[k])) {
      out.answered[i] = true;
    } else if (!checks::is_rewrite_of(merged[i], A[k])) {
      ++out.failed;
      out.failure = std::u32string(NOT_A_REVIEW);
    } else {
      merged[i] = A[k];
      out.answered[i] = true;
      out.corrected[i] = true;
    }
  }
  out.paragraphs = std::move(merged);
  return out;
}

text_review review_text(std::u32string_view source, std::u32string_view text, double timeout_s,
                        std::u32string_view claude_key, std::u32string_view claude_url,
                        const std::vector<bool>& held) {
  text_review out;
  const review_selection sel = select_for_review(source, text, held);
  if (sel.sent.empty()) return out;  // nothing a reviewer may touch
  out.asked = true;
  const review_answer answer =
      review_with_reason(sel.source, sel.text, timeout_s, std::u32string(claude_key), std::u32string(claude_url));
  out.unconfigured = answer.unconfigured;
  if (!answer.text || text::strip(*answer.text).empty()) {
    out.failed = sel.sent.size();
    out.failure = answer.failure.empty() ? std::u32string(U"审校没有返回结果") : answer.failure;
    return out;
  }
  merged_review merged = merge_review(sel, *answer.text);
  out.failed = merged.failed;
  out.failure = merged.failure;
  if (!merged.paragraphs) return out;
  for (bool a : merged.answered) out.answered = out.answered || a;
  for (bool c : merged.corrected)
    if (c) {
      out.text = text::join(*merged.paragraphs, U"\n\n");
      break;
    }
  return out;
}

}  // namespace scriv::review
