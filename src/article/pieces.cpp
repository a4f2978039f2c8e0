// Paragraph pieces and joining.
#include "article/pieces.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "inference/yanlan_client.h"
#include "text/blocks.h"
#include "text/chars.h"
#include "text/regex.h"
#include "text/sentences.h"
#include "text/vocab.h"

namespace scriv::article {
namespace {

std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

}  // namespace

std::vector<std::u32string> split_chunk(std::u32string_view para, std::size_t max_len) {
  if (para.size() <= max_len) return {std::u32string(para)};
  std::vector<std::u32string> pieces = text::nonblank_pieces(para, text::SENTENCE_MARKS);
  if (pieces.size() <= 1) pieces = text::nonblank_pieces(para, text::COMMA_CUT);
  if (pieces.size() <= 1) return {std::u32string(para)};
  const std::size_t n = pieces.size();
  const std::size_t target = std::max<std::size_t>(2, ceil_div(para.size(), std::max<std::size_t>(1, max_len)));
  const std::size_t per = std::max<std::size_t>(1, ceil_div(n, target));
  std::vector<std::u32string> groups;
  for (std::size_t i = 0; i < n; i += per) {
    std::u32string group;
    for (std::size_t j = i; j < std::min(n, i + per); ++j) group += pieces[j];
    groups.push_back(std::move(group));
  }
  return groups;
}

std::vector<text_piece> split_dense(std::u32string_view para, int /*max_nums*/) {
  return {text_piece{std::u32string(para), U""}};
}

std::u32string join_subs(const std::vector<text_piece>& sub_results) {
  static const text::regex trailing_marks(text::mark_class(text::CLAUSE_CUT) + U"+$");
  std::u32string out;
  for (const auto& sub : sub_results) {
    if (sub.separator.empty()) {
      out += text::strip(sub.text);
    } else {
      out += text::strip(trailing_marks.sub(U"", sub.text, 1));
      out += sub.separator;
    }
  }
  return out;
}

namespace {

// A tokeniser that works on bytes (llama.cpp's byte-level BPE, or byte
// fall-back) never makes more tokens of a text than it has UTF-8 bytes, and
// adds at most a few of its own (a start token): a prompt whose bytes fit
// needs no measure.
constexpr long long SPECIAL_TOKENS = 8;
// How far a local estimate may be off before any measure says otherwise,
// and the least margin kept however well the estimates did.
constexpr double FIRST_MARGIN = 0.3;
constexpr double LEAST_MARGIN = 0.1;

// One text's fit: the context, and what the measures so far say of the
// tokens per code point of its prompts and of how good that estimate is.
struct fit_run {
  long long context = 0;
  double tokens_per_point = 0;  // 0: nothing measured yet
  double margin = FIRST_MARGIN;
  bool compared = false;        // an estimate has met its measure
};

std::size_t utf8_bytes(std::u32string_view s) {
  std::size_t n = 0;
  for (char32_t c : s) n += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  return n;
}

enum class verdict { fits, too_long, unknown };

// Decides by the prompt's bytes and the estimate alone where they are far
// enough from the limit; measures the prompt only when they are not.
verdict judge(const piece_prompt& p, fit_run& run) {
  const long long limit = run.context - p.max_new;
  if (static_cast<long long>(utf8_bytes(p.prompt)) + SPECIAL_TOKENS <= limit) return verdict::fits;
  const double points = static_cast<double>(std::max<std::size_t>(1, p.prompt.size()));
  const double estimate = run.tokens_per_point * points;
  if (run.tokens_per_point > 0) {
    if (estimate * (1 + run.margin) <= limit) return verdict::fits;
    if (estimate * (1 - run.margin) > limit) return verdict::too_long;
  }
  const std::optional<long long> tokens = inference::prompt_token_count(p.prompt);
  if (!tokens) return verdict::unknown;
  if (run.tokens_per_point > 0 && *tokens > 0) {
    const double off = std::abs(estimate - static_cast<double>(*tokens)) / static_cast<double>(*tokens);
    run.margin = std::max(LEAST_MARGIN, run.compared ? std::max(run.margin, off) : off);
    run.compared = true;
  }
  run.tokens_per_point = static_cast<double>(*tokens) / points;
  return *tokens <= limit ? verdict::fits : verdict::too_long;
}

void fit_into(std::u32string_view text,
              const std::function<piece_prompt(std::u32string_view piece)>& prompt_for, fit_run& run,
              std::vector<std::u32string>& out) {
  if (text.size() < 2 || judge(prompt_for(text), run) != verdict::too_long) {
    out.emplace_back(text);
    return;
  }
  // Halves, so a piece is never cut finer than the context needs.
  const std::vector<std::u32string> parts = split_chunk(text, text.size() / 2);
  if (parts.size() < 2) {
    out.emplace_back(text);  // one sentence without a comma: nothing to cut at
    return;
  }
  for (const auto& part : parts) fit_into(part, prompt_for, run, out);
}

}  // namespace

std::vector<std::u32string> fit_to_context(
    std::u32string_view text, const std::function<piece_prompt(std::u32string_view piece)>& prompt_for) {
  fit_run run;
  const std::optional<long long> context = inference::engine_context_tokens();
  if (!context) return {std::u32string(text)};
  run.context = *context;
  std::vector<std::u32string> out;
  fit_into(text, prompt_for, run, out);
  return out;
}

}  // namespace scriv::article
