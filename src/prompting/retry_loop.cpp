#include "prompting/retry_loop.h"

#include <cstdio>

#include "checks/measures.h"
#include "checks/retry_checks.h"
#include "facts/steps.h"
#include "fidelity/cleaning.h"
#include "paragraph/paragraph.h"
#include "platform/console.h"
#include "postprocess/postprocess.h"
#include "prompting/budget.h"
#include "prompting/finishing.h"
#include "prompting/prompts.h"
#include "text/chars.h"
#include "text/matcher.h"
#include "text/sentences.h"
#include "text/utf8.h"

namespace scriv::prompting {

namespace {

// What a raw answer contributes: empty when the engine gave no text. The
// prompt it copied and the chat wrapper around it go before any check, so a
// wrapper (好的，以下是改写后的内容：) is never a reason to ask again.
std::u32string usable_raw(std::u32string_view raw, std::u32string_view orig) {
  std::u32string out = strip_prompt_echo(raw, orig);
  return text::strip(out).empty() ? std::u32string() : out;
}

// Marks a piece inside a paragraph may end with: the next piece goes on
// from there.
bool ends_with_mark(std::u32string_view text) {
  const std::u32string t = text::rstrip(text);
  return !t.empty() && text::PIECE_ENDS.find(t.back()) != std::u32string_view::npos;
}

// What a retry check's name means to a writer reading the log.
std::string reason_text(std::string_view check) {
  static const std::pair<std::string_view, std::string_view> NAMES[] = {
      {"empty", "没有内容"},          {"bad characters", "含有乱码"},       {"foreign script", "混入外文"},
      {"hallucination word", "出现套话"}, {"copy", "与原文过于相似"},     {"sentence copy", "有句子照抄原文"},
      {"verbatim block", "整段照抄原文"}, {"sentence count", "句数变化过大"}, {"shortened", "明显缩短"},
      {"Latin term", "丢了英文术语"},  {"key term", "丢了关键词"},         {"global term", "丢了全文术语"},
      {"number mutation", "数字变化异常"}};
  for (const auto& [name, said] : NAMES)
    if (name == check) return std::string(said);
  return std::string(check);
}

// One log line for a retry: which paragraph (its opening words), which
// attempt, and why, with the figure the check read ("[retry]
// 「张大爷今年65岁，是社…」第2次：与原文过于相似 0.91").
void log_retry(std::u32string_view orig, int attempt, std::string_view why, std::u32string_view text) {
  std::string figure;
  if (why == "copy" || why == "sentence copy") {
    char buf[16];
    std::snprintf(buf, sizeof buf, " %.2f", text::similarity(text, orig));
    figure = buf;
  } else if (why == "shortened" && !orig.empty()) {
    char buf[16];
    std::snprintf(buf, sizeof buf, " %.2f", static_cast<double>(text.size()) / static_cast<double>(orig.size()));
    figure = buf;
  }
  const std::u32string head = text::strip(orig).substr(0, 12);
  platform::write_console_line("[retry] 「" + text::to_utf8(head) + "…」第" + std::to_string(attempt + 1) + "次：" +
                               reason_text(why) + figure);
}

}  // namespace

bool passes_unchanged(std::u32string_view piece) {
  return paragraph::_is_heading(piece) || paragraph::_is_summary(piece) ||
         paragraph::_is_single_short_sentence(piece);
}

int retry_budget(int max_new, int attempt) {
  if (attempt == 0) return max_new;
  return static_cast<int>(static_cast<double>(max_new) * (1.3 + attempt * 0.3));
}

int retry_seed(int attempt) { return FIRST_SEED + attempt; }

std::u32string generate_with_retry(std::u32string_view prompt, int max_new,
                                   const facts::fact_guard& guard,
                                   const std::vector<std::u32string>* global_terms, bool /*strict*/,
                                   double level, std::optional<int> max_retry) {
  const std::u32string_view orig = guard.source();
  const int retries = max_retry ? *max_retry : (_low_mem() ? 1 : 2);
  std::u32string last_raw;
  for (int k = 0; k <= retries; ++k) {
    const std::u32string raw =
        usable_raw(generate_one(prompt, retry_budget(max_new, k), k > 0, k == 0 ? level : 5,
                                retry_seed(k)),
                   orig);
    // An empty reply is a failed attempt. It is not cleaned: the lock chain
    // would dress a lone source term up as a sentence.
    if (raw.empty()) continue;
    last_raw = raw;
    // An answer about something else (a greeting, a refusal, another text)
    // is judged as the engine wrote it, before the locks write source facts
    // into it, and asked again like any bad answer.
    if (!orig.empty() && !checks::is_rewrite_of(orig, raw)) {
      if (k < retries) log_retry(orig, k + 1, "不是原文的改写", raw);
      continue;
    }
    std::u32string cleaned = fidelity::clean_english(raw, guard, global_terms);
    if (const std::string_view why = checks::retry_reason(cleaned, orig, global_terms); !why.empty()) {
      if (k < retries) log_retry(orig, k + 1, why, cleaned);
      continue;
    }
    // An answer that changed a fact of its source is asked again, and named
    // for what it changed: after the last attempt the chain keeps the source.
    if (!orig.empty()) {
      if (const std::string changed = checks::change_said(checks::audit_answer(orig, cleaned)); !changed.empty()) {
        if (k < retries) log_retry(orig, k + 1, changed, cleaned);
        continue;
      }
    }
    if (checks::_mild_echo(cleaned, orig))
      cleaned = postprocess::_light_postprocess(cleaned, guard);
    return cleaned;
  }
  // No attempt gave text: nothing was rewritten, and the engine-free rewrite
  // of nothing ("说白了，。") must not pass for one.
  if (last_raw.empty()) return {};
  std::u32string final_text = fidelity::clean_english(last_raw, guard, global_terms);
  if (text::strip(final_text).empty()) return {};
  if (checks::_need_retry(final_text, orig, global_terms) || checks::_mild_echo(final_text, orig))
    final_text = postprocess::_light_postprocess(final_text, guard);
  return final_text;
}

std::vector<std::u32string> generate_batch(std::span<const facts::fact_guard* const> pieces,
                                           int max_new,
                                           const std::vector<std::u32string>* global_terms,
                                           bool strict, double level,
                                           const std::vector<bool>* continued) {
  std::vector<std::u32string> prompts;
  prompts.reserve(pieces.size());
  for (const facts::fact_guard* guard : pieces)
    prompts.push_back(build_prompt(guard->source(), strict, level, {}));

  std::vector<std::u32string> outputs;
  outputs.reserve(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const facts::fact_guard& guard = *pieces[i];
    const std::u32string& piece = guard.source();
    if (passes_unchanged(piece)) {
      outputs.push_back(piece);
      continue;
    }
    const std::u32string raw = usable_raw(generate_one(prompts[i], max_new, false, level), piece);
    std::u32string text =
        raw.empty() ? std::u32string() : fidelity::clean_english(raw, guard, global_terms);
    if (checks::_need_retry(text, piece, global_terms) || (!raw.empty() && !checks::is_rewrite_of(piece, raw)) ||
        !checks::audit_answer(piece, text).empty())
      text = generate_with_retry(prompts[i], max_new, guard, global_terms, false, level);
    const bool inside = continued != nullptr && i < continued->size() && (*continued)[i];
    outputs.push_back(inside && ends_with_mark(text)
                          ? text
                          : facts::run_step(guard, std::move(text), finalize_segment_step()));
  }
  return outputs;
}

}  // namespace scriv::prompting
