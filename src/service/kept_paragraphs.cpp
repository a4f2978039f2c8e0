/*
 * Builds the Chinese log lines, page reasons and JSON marks for paragraphs that a rewrite left as
 * they were. Failed answers share one phrase, while omission texts come from a coverage gap, whose
 * empty sentence list means altered content instead of lost sentences. The passed list is worked
 * out afresh by comparing source with result, then written beside the caller's kept list.
 */
#include "service/kept_paragraphs.h"

#include "paragraph/paragraph.h"
#include "review/review_scope.h"
#include "text/utf8.h"

namespace scriv::service {

namespace {

// The engine's answer was far too short (garbage such as "x") or about
// something else (a greeting, a refusal, another text): either way no rewrite.
std::string what_is_wrong(bool numbers_lost) {
  return numbers_lost ? "过短或与原文无关，丢失了原文的数字" : "过短或与原文无关";
}

}  // namespace

std::string no_rewrite_message(bool numbers_lost) {
  return "推理引擎的回答不是原文的改写（" + what_is_wrong(numbers_lost) + "），未能完成改写";
}

std::string kept_source_line(std::optional<std::size_t> index, bool numbers_lost) {
  // The index is 0-based, so 0 prints as 第1段的; with no index the prefix is empty.
  const std::string which = index ? "第" + std::to_string(*index + 1) + "段的" : "";
  return "[rewrite] " + which + "改写" + what_is_wrong(numbers_lost) + "，保留原文";
}

std::string omission_line(std::optional<std::size_t> index, const checks::coverage_gap& gap) {
  const std::string which = index ? "第" + std::to_string(*index + 1) + "段的" : "";
  if (gap.sentences.empty())
    return "[rewrite] " + which + "改写" + checks::change_said(gap.changed) + "，保留原文";
  std::u32string what;
  for (const facts::fact& f : gap.facts) {
    // Checked before each append, so facts stay whole and the text may overshoot: at 58 characters
    // one more fact still goes in.
    if (what.size() > 60) break;
    what += U"…" + f.text;
  }
  // Reached with no facts listed. Cutting UTF-32 keeps the 12 characters whole, and a shorter
  // sentence is taken entire.
  if (what.empty() && !gap.sentences.empty()) what = U"…" + gap.sentences.front().substr(0, 12);
  what += U"…";
  return "[rewrite] " + which + "改写漏掉了原文的 " + std::to_string(gap.sentences.size()) + " 句（" +
         text::to_utf8(what) + "），保留原文";
}

std::string omission_reason(const checks::coverage_gap& gap) {
  if (gap.sentences.empty()) return "推理引擎的回答" + checks::change_said(gap.changed) + "，保留原文";
  return "推理引擎的回答漏掉了这一段的 " + std::to_string(gap.sentences.size()) + " 句，保留原文";
}

std::string passed_reason(std::u32string_view paragraph) {
  // The first match wins, so a short heading is reported as 标题, not 短句.
  if (paragraph::_is_heading(paragraph)) return "标题";
  if (paragraph::_is_summary(paragraph)) return "总结句";
  if (paragraph::_is_single_short_sentence(paragraph)) return "短句";
  return "无需改写";
}

text::json kept_json(const std::vector<kept_paragraph>& kept) {
  // Starting from an array makes an empty list [] and not null.
  text::json list = text::json::array();
  for (const kept_paragraph& k : kept) {
    text::json item = text::json::object();
    // Stays 0-based here, unlike in the log lines.
    item["index"] = k.index ? text::json(*k.index) : text::json(nullptr);
    item["reason"] = k.reason;
    list.push_back(std::move(item));
  }
  return list;
}

std::vector<kept_paragraph> passed_paragraphs(std::u32string_view source, std::u32string_view result) {
  std::vector<kept_paragraph> passed;
  const std::vector<std::u32string> in = paragraph::split_paragraphs(source);
  const std::vector<std::u32string> out = paragraph::split_paragraphs(result);
  // Paragraphs are paired by position, so unequal counts give an empty list.
  if (in.size() != out.size()) return passed;
  for (std::size_t i = 0; i < in.size(); ++i)
    if (out[i] == in[i] && review::held_from_review(in[i], out[i])) passed.push_back({i, passed_reason(in[i])});
  return passed;
}

void put_marks(text::json& closing, const std::vector<kept_paragraph>& kept,
               const std::vector<kept_paragraph>& passed) {
  closing["kept"] = kept_json(kept);
  closing["passed"] = kept_json(passed);
}

}  // namespace scriv::service
