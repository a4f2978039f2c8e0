#include "article/whole_article.h"

#include <algorithm>
#include <exception>
#include <string>

#include "article/block_match.h"
#include "article/pieces.h"
#include "inference/yanlan_client.h"
#include "prompting/budget.h"
#include "prompting/retry_loop.h"
#include "paragraph/paragraph.h"
#include "platform/console.h"
#include "postprocess/postprocess.h"
#include "text/blocks.h"
#include "text/chars.h"

namespace scriv::article {

const std::u32string_view FULL_SYSTEM =
    UR"(你是一个专门消除"AI味"的改写引擎。把整篇文章重写成真人手写的样子：删除AI套话、口语化表达、打乱工整句式，保留所有数字、专名、语义不变，全文通顺无病句。【铁律】①必须忠实原文语义：人物身份/事物类型/数字数值/动作行为/逻辑关系一律不能改错（如"汽车"不能写成"电动车"、"笑了笑"不能改成"说笑话"、"眼睛快三秒"不能改成"快一秒"）；②只输出中文，禁止混入任何英文单词（km/battery/OK等）；③保持口语化叙述，禁止改写成书面语/公文腔（"吐槽"不改成"抱怨"、"哑火"不改成"无法启动"）；④原文的数字形式保持原样（中文数字保持中文、阿拉伯数字保持阿拉伯），不要混用。)";

namespace {

constexpr std::u32string_view FORCE_ARTICLE =
    U"【最高优先·强制重写】这是强制改写任务，不是润色。你必须：①大范围替换同义词，尽量避开原文用词"
    U"；②调整句式、重排语序、改变叙述角度；③绝对禁止输出与原文相同或近似的句子和连续短语；④每段至少"
    U"改动一半以上的文字。目标是与原文在文字层面显著不同。";
constexpr std::u32string_view FORCE_PARAGRAPH =
    U"【最高优先·强制重写】这是强制改写任务，不是润色。你必须：①大范围替换同义词，尽量避开原文用词"
    U"；②调整句式、重排语序、改变叙述角度；③绝对禁止输出与原文相同或近似的句子和连续短语；④至少改动"
    U"一半以上的文字。";
constexpr std::u32string_view NUMBERS_RULE = U"【数字铁律】原文包含这些数字：";
constexpr std::u32string_view NUMBERS_TAIL_ARTICLE =
    U"。改写后这些数字必须全部出现，一个都不能少，禁止改成一半/大部分/接近等模糊说法。";
constexpr std::u32string_view NUMBERS_TAIL_PARAGRAPH =
    U"。改写后这些数字必须全部出现，一个都不能少。";
constexpr std::u32string_view END_OF_TURN = U"<|im_end|>";
constexpr double FORCED_TEMPERATURE_FLOOR = 0.88;

std::u32string decimal(std::size_t n) {
  std::string s = std::to_string(n);
  return std::u32string(s.begin(), s.end());
}

// The number-keeping rule, or nothing when the text holds no number.
std::u32string numbers_rule(std::u32string_view text, std::u32string_view tail) {
  std::vector<std::u32string> tokens = text::number_tokens(text);
  if (tokens.empty()) return U"";
  return std::u32string(NUMBERS_RULE) + text::join(tokens, U"、") + std::u32string(tail);
}

std::u32string chatml(std::u32string_view system, std::u32string_view user) {
  std::u32string p = U"<|im_start|>system\n";
  p += system;
  p += U"<|im_end|>\n<|im_start|>user\n";
  p += user;
  p += U"<|im_end|>\n<|im_start|>assistant\n";
  return p;
}

// The engine does not stop at the end of the assistant turn by itself. A
// chat wrapper around the answer (好的，以下是改写后的内容：) goes too: it
// would be a paragraph of the draft.
std::u32string cut_at_end_of_turn(std::u32string_view answer, std::u32string_view source) {
  return text::strip(postprocess::strip_chat_wrapper(answer.substr(0, answer.find(END_OF_TURN)), source));
}

double temperature_for(int level, double fallback, bool force) {
  double t = prompting::REWRITE_TEMP(level).value_or(fallback);
  return force ? std::max(t, FORCED_TEMPERATURE_FLOOR) : t;
}

// The lines of `s` (cut at "\n") that hold something besides white space.
std::vector<std::u32string_view> non_blank_lines(std::u32string_view s) {
  std::vector<std::u32string_view> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t cut = s.find(U'\n', start);
    std::u32string_view line = s.substr(start, cut == s.npos ? s.npos : cut - start);
    if (!text::is_blank(line)) lines.push_back(line);
    if (cut == s.npos) return lines;
    start = cut + 1;
  }
}

int clamp_budget(double tokens) {
  return tokens >= 2147483647.0 ? 2147483647 : static_cast<int>(tokens);
}

// An article over the engine's context, paragraph by paragraph through the
// engine: every line goes to it alone, short ones too (in one prompt they
// would have gone with the rest); a heading stays as the writer set it, and
// a line the engine gave nothing keeps its text. "" when the engine gave
// nothing for any line, as for the whole article.
std::u32string rewrite_each_paragraph(std::u32string_view content, int level, bool force,
                                      const paragraph_progress& progress) {
  std::vector<std::u32string> blocks = detail::blocks_of(content);
  std::size_t total = 0, done = 0;
  for (const auto& block : blocks) total += non_blank_lines(block).size();
  if (progress) progress(0, total);
  bool any = false;
  for (auto& block : blocks) {
    std::u32string rebuilt;
    for (std::u32string_view line : non_blank_lines(block)) {
      const std::u32string own = text::strip(line);
      std::u32string regenerated = paragraph::_is_heading(own) ? U"" : _rewrite_single_para(own, level, force);
      if (progress) progress(++done, total);
      any = any || !regenerated.empty();
      if (!rebuilt.empty()) rebuilt += U'\n';
      rebuilt += regenerated.empty() ? own : regenerated;
    }
    block = std::move(rebuilt);
  }
  return any ? detail::join_blocks(blocks) : U"";
}

}  // namespace

std::u32string rewrite_full_article(std::u32string_view content, int level, bool force) {
  return draft_full_article(content, level, force).text;
}

full_draft draft_full_article(std::u32string_view content, int level, bool force,
                              const paragraph_progress& progress) {
  if (text::strip(content).empty()) return {std::u32string(content)};
  std::size_t n = paragraph::split_paragraphs(content).size();

  std::u32string system(FULL_SYSTEM);
  if (force) system += FORCE_ARTICLE;
  system += numbers_rule(content, NUMBERS_TAIL_ARTICLE);
  system += U"【段落铁律】原文共" + decimal(n) + U"段。输出必须保持" + decimal(n) +
            U"段，段与段之间用空行分隔，不得合并或拆分段落。";

  int max_new = std::max(1100, clamp_budget(static_cast<double>(content.size()) * 1.2));
  std::u32string prompt = chatml(system, content);
  // An article the engine's context cannot hold with its budget would only
  // be refused: it goes to the paragraph path at once.
  if (auto m = inference::measure_prompt(prompt); m && m->prompt_tokens + max_new > m->context_tokens) {
    platform::write_console_line("[rewrite] 全文 " + std::to_string(m->prompt_tokens) + " tokens + 预算 " +
                                 std::to_string(max_new) + " 超出引擎上下文 " +
                                 std::to_string(m->context_tokens) + "，改为逐段改写");
    return {rewrite_each_paragraph(content, level, force, progress), true};
  }
  std::u32string answer = inference::generate(
      prompt,
      {.max_new = max_new, .sample = true, .temperature = temperature_for(level, 0.85, force)});
  return {_restore_paragraphs(cut_at_end_of_turn(answer, content), content)};
}

std::u32string _restore_paragraphs(std::u32string_view result, std::u32string_view original) {
  if (result.empty()) return U"";
  std::vector<std::u32string> paras = paragraph::split_paragraphs(original);
  std::size_t n = paras.size();
  if (n <= 1) return std::u32string(result);
  std::vector<std::u32string_view> lines = non_blank_lines(result);
  if (lines.size() == n && detail::blocks_of(result).size() != n) {
    // One line per source paragraph, but some apart by a single line break:
    // the repairs and the gate count blank-line blocks, and would read the
    // draft as fewer paragraphs than it holds.
    std::vector<std::u32string> paragraphs;
    for (std::u32string_view line : lines) paragraphs.push_back(text::strip(line));
    return detail::join_blocks(paragraphs);
  }
  if (lines.size() > n && detail::blocks_of(result).size() < n) {
    // More lines than the source has paragraphs, some apart by a single
    // line break only: the repairs and the gate would read it as fewer
    // blocks than the source. Its lines are grouped into the source's
    // paragraphs in proportion, as sentences are below; a line never splits.
    std::vector<std::u32string> stripped;
    std::size_t length = 0;
    for (std::u32string_view line : lines) {
      stripped.push_back(text::strip(line));
      length += stripped.back().size();
    }
    return detail::join_blocks(detail::group_in_proportion(stripped, paras, length, /*lines=*/true));
  }
  if (lines.size() >= n) return std::u32string(result);

  std::vector<std::u32string> sentences = detail::draft_sentences(result);
  if (sentences.empty()) return std::u32string(result);
  return detail::join_blocks(detail::group_in_proportion(sentences, paras, result.size()));
}

namespace {

piece_prompt single_para_prompt(std::u32string_view p, bool force) {
  std::u32string system(FULL_SYSTEM);
  if (force) system += FORCE_PARAGRAPH;
  system += numbers_rule(p, NUMBERS_TAIL_PARAGRAPH);
  return {chatml(system, p), std::max(200, clamp_budget(2.0 * static_cast<double>(p.size())))};
}

// One stripped piece regenerated; "" when the engine gave nothing.
std::u32string regenerate_piece(std::u32string_view p, int level, bool force) {
  const piece_prompt prompt = single_para_prompt(p, force);
  std::u32string answer;
  try {
    answer =
        inference::generate(prompt.prompt, {.max_new = prompt.max_new,
                                            .sample = true,
                                            .temperature = temperature_for(level, 0.75, force)});
  } catch (const std::exception&) {
    return U"";  // a failed regeneration; the caller keeps its own text
  }
  // A regenerated paragraph must not bring blank lines into the draft.
  std::u32string kept = cut_at_end_of_turn(answer, p);
  std::u32string out;
  for (std::u32string_view line : non_blank_lines(kept)) {
    if (!out.empty()) out += U'\n';
    out += line;
  }
  return out;
}

}  // namespace

std::u32string _rewrite_single_para(std::u32string_view para, int level, bool force) {
  std::u32string p = text::strip(para);
  if (p.empty()) return U"";
  // A paragraph whose prompt the engine's context cannot hold (text pasted
  // without line breaks) is rewritten piece by piece, cut at sentence ends.
  const std::vector<std::u32string> pieces =
      fit_to_context(p, [force](std::u32string_view piece) { return single_para_prompt(piece, force); });
  if (pieces.size() == 1) return regenerate_piece(pieces[0], level, force);
  std::vector<text_piece> subs;
  bool any = false;
  for (const auto& piece : pieces) {
    std::u32string regenerated = regenerate_piece(text::strip(piece), level, force);
    any = any || !regenerated.empty();
    // A piece the engine gave nothing keeps its source, so no text is lost.
    subs.push_back({regenerated.empty() ? piece : std::move(regenerated), U""});
  }
  return any ? join_subs(subs) : U"";
}

std::u32string _rewrite_all_paras_force(std::u32string_view content, int level,
                                        const paragraph_progress& progress) {
  // Paragraph by paragraph: a block of an article written with single line
  // breaks holds several paragraphs, which one answer could merge.
  std::vector<std::u32string> blocks = detail::blocks_of(content);
  std::size_t total = 0, done = 0;
  for (const auto& block : blocks) total += non_blank_lines(block).size();
  if (progress) progress(0, total);
  for (auto& block : blocks) {
    std::u32string rebuilt;
    for (std::u32string_view line : non_blank_lines(block)) {
      // A heading, a summary line or a single short sentence is the writer's
      // own as it stands: forcing a rewrite on it invents a sentence.
      std::u32string regenerated =
          prompting::passes_unchanged(line) ? U"" : _rewrite_single_para(line, level, true);
      if (progress) progress(++done, total);
      if (!rebuilt.empty()) rebuilt += U'\n';
      rebuilt += regenerated.empty() ? text::strip(line) : regenerated;
    }
    block = std::move(rebuilt);
  }
  return detail::join_blocks(blocks);
}

}  // namespace scriv::article
