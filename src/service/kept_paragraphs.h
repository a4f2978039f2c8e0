// Internal to src/service.
// What the rewrite routes and their chains say of a paragraph that kept its
// source or was passed through as written: the log lines, the reasons the
// page shows, the failure of a rewrite that is none, and the marks of the
// closing event and reply ("kept", "passed").
//
// Pure functions of their arguments: no state, safe from any thread; they
// print nothing (the callers log the lines).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checks/measures.h"
#include "text/json.h"

namespace scriv::service {

// The failure of a rewrite whose every judged paragraph is no rewrite of its
// source (`article::is_no_rewrite`); the lost numbers are named only when
// the source had some.
std::string no_rewrite_message(bool numbers_lost);
// The log line of one paragraph (0-based `index`; none: the article judged
// as a whole) that got its source back for that reason.
std::string kept_source_line(std::optional<std::size_t> index, bool numbers_lost);
// The log line of a paragraph that got its source back because its answer
// left out sentences of it: "[rewrite] 第N段的改写漏掉了原文的 2 句（…65岁…），保留原文",
// naming the facts that went with them, or the first of them when they held
// none; or, when it left out none but changed what the source says,
// "[rewrite] 第N段的改写改动了原文的「三年以下」，保留原文".
std::string omission_line(std::optional<std::size_t> index, const checks::coverage_gap& gap);
// Why a paragraph kept its source, for the page: the engine's answer left out
// sentences of it, or changed what it says ("推理引擎的回答改动了原文的「三年以下」，保留原文").
std::string omission_reason(const checks::coverage_gap& gap);
// Why a paragraph kept its source, for the page: the engine's answer was no
// rewrite of it.
inline constexpr std::string_view NO_REWRITE_REASON = "推理引擎的回答不是这一段的改写，保留原文";

// What a paragraph passed through without an engine call is, for the page
// ("标题", "总结句", "短句"): it stands as the writer wrote it.
std::string passed_reason(std::u32string_view paragraph);

// A paragraph of a whole-article rewrite that kept its source (no index:
// the article, judged as a whole), and why.
struct kept_paragraph {
  std::optional<std::size_t> index;
  std::string reason;
};
// The reply's and the final event's list of them: [{"index": N or null,
// "reason": "…"}].
text::json kept_json(const std::vector<kept_paragraph>& kept);
// The paragraphs of `result` that stand as their source paragraph of
// `source` wrote them and are no rewrite on purpose (a heading, a summary
// line, a single short sentence), each with `passed_reason`.
std::vector<kept_paragraph> passed_paragraphs(std::u32string_view source, std::u32string_view result);
// Puts the marks of a rewrite into its closing event or reply: "kept" (the
// paragraphs that kept their source, and why) and "passed" (those passed
// through as written, and what they are), both always present, so a page
// that redraws from the closing event loses no mark.
void put_marks(text::json& closing, const std::vector<kept_paragraph>& kept,
               const std::vector<kept_paragraph>& passed);

}  // namespace scriv::service
