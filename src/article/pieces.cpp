// Paragraph pieces and joining.
#include "article/pieces.h"

#include "inference/yanlan_client.h"
#include "text/blocks.h"
#include "text/chars.h"
#include "text/regex.h"
#include "text/vocab.h"

namespace scriv::article {
namespace {

std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

}  // namespace

std::vector<std::u32string> split_chunk(std::u32string_view para, std::size_t max_len) {
  if (para.size() <= max_len) return {std::u32string(para)};
  std::vector<std::u32string> pieces = text::nonblank_pieces(para, text::SENTENCE_MARKS);
  if (pieces.size() <= 1) pieces = text::nonblank_pieces(para, U"，,");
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
  static const text::regex trailing_marks(U"[。！？；，,]+$");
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

void fit_into(std::u32string_view text,
              const std::function<piece_prompt(std::u32string_view piece)>& prompt_for,
              std::vector<std::u32string>& out) {
  const piece_prompt p = prompt_for(text);
  const auto measure = inference::measure_prompt(p.prompt);
  if (!measure || measure->prompt_tokens + p.max_new <= measure->context_tokens || text.size() < 2) {
    out.emplace_back(text);
    return;
  }
  // Halves, so a piece is never cut finer than the context needs.
  const std::vector<std::u32string> parts = split_chunk(text, text.size() / 2);
  if (parts.size() < 2) {
    out.emplace_back(text);  // one sentence without a comma: nothing to cut at
    return;
  }
  for (const auto& part : parts) fit_into(part, prompt_for, out);
}

}  // namespace

std::vector<std::u32string> fit_to_context(
    std::u32string_view text, const std::function<piece_prompt(std::u32string_view piece)>& prompt_for) {
  std::vector<std::u32string> out;
  fit_into(text, prompt_for, out);
  return out;
}

}  // namespace scriv::article
