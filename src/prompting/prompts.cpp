/*
 * Builds the prompt for rewriting one paragraph and removes from the answer whatever the model
 * copied out of that prompt. A template chosen by level gains a sentence rule, a list of the
 * paragraph's numbers and optional preceding context, and is then filled and converted to ChatML.
 * Two separate passes clean the answer: one finds the number-lock markers and the sentence rule by
 * pattern, the other drops sentences that closely resemble the prompt's rules. Both depend on the
 * same constants or wording that the prompt is built from, so a change of wording affects building
 * and cleaning together.
 */
#include "prompting/prompts.h"

#include <algorithm>

#include "fidelity/cleaning.h"
#include "paragraph/paragraph.h"
#include "postprocess/postprocess.h"
#include "text/blocks.h"
#include "text/chars.h"
#include "text/matcher.h"
#include "text/numtext.h"
#include "text/regex.h"
#include "text/vocab.h"

namespace scriv::prompting {

namespace {

// The stored templates keep the Llama-3 header form they were written in;
// `_finalize_prompt` turns it into ChatML.
constexpr std::u32string_view TEMPLATE_HEAD =
    U"<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\n";
// The tail ends with an open assistant header, so the model's reply continues from there.
constexpr std::u32string_view TEMPLATE_TAIL =
    U"<|eot_id|><|start_header_id|>user<|end_header_id|>\n\n{input}<|eot_id|><|start_header_id|>"
    U"assistant<|end_header_id|>\n\n";
// The placeholder doubles as the insertion point: text put in front of the input replaces it with
// that text followed by the placeholder again.
constexpr std::u32string_view INPUT_FIELD = U"{input}";

std::u32string make_template(std::u32string_view system_text) {
  std::u32string t(TEMPLATE_HEAD);
  t += system_text;
  t += TEMPLATE_TAIL;
  return t;
}

// System texts of the templates.

const std::u32string_view PROMPT_TEMPLATE_TEXT =
    U"你是一个文字编辑。忠实保留原文意思、细节、数字和段落结构，把书面腔/AI套话改成自然的口语化表达，保留原文本来就有的人味词句。所有数字、百分比、金额、年份原样保留，不得改写、不得转换。只输出改写后的文本，不要任何思考过程。禁止大段复述、禁止前后内容重复、不复制前文句子，每一段产出全新表述；写完一个论点切入下一层，不原地反复展开；禁止连续句子或段落大面积雷同。";

const std::u32string_view PROMPT_TEMPLATE_STRICT_TEXT =
    U"你是一个文字编辑。忠实保留原文意思、细节、数字和段落结构，把书面腔/AI套话改成自然的口语化表达，保留原文本来就有的人味词句，删除AI套话和网络用语。请保持与原文相当的长度，逐句改写，避免扩写、避免把短句改成长句、避免过度修饰。请严格沿用原文的数字、金额、区间，禁止修改、放大缩小或近似估算，原文数值只能原样保留；带小数点的系数（如1.0、1.8、2.0）禁止丢小数点，同一段多个数值逐个保留、不省略不合并；禁止更改数字量级单位（万、亿、千万），如3000到5000万不得写成3000到5个亿。禁止脱离原文联想、脑补、无关解释，无法理解某段内容时原样保留原文句式。原文出现单纯数值、薪资、度量数据时，禁止对数字含义展开解释、引申、提问、猜想；无法理解某名词或数字时直接保留原句改写，严禁凭空创造解读。只允许对原文同义转述，禁止新增疑问句、推测式分析、额外科普、自问自答。保持语句完整连贯，禁止丢字、断句、碎片化表达。只输出改写后的文本，不要任何思考过程。禁止大段复述、禁止前后内容重复、不复制前文句子，每一段产出全新表述；写完一个论点切入下一层，不原地反复展开；禁止连续句子或段落大面积雷同。";

const std::u32string_view PROMPT_TEMPLATE_CONSERVATIVE_TEXT =
    U"你是一个文字编辑。把下面内容做轻度降AI味：忠实保留原文意思、细节、数字和段落结构，删掉明显的AI套话（\"总而言之\"\"值得注意的是\"\"让我们\"\"在这个时代\"等），把书面腔的地方改成自然的口语化表达，保留原文本来就有的生活化用词。保持原文句子结构和长度，禁止扩写、禁止合并或拆分句子、禁止新增或删除完整句子。每一句都要实际改写措辞，不能照抄原文句子，禁止把全文重复一遍。所有数字、百分比、金额、年份原样保留，不得改写。只输出改写后的文本，不要任何思考过程。";

const std::u32string_view PROMPT_TEMPLATE_LIGHT_TEXT =
    U"你是一个文字编辑。把下面内容做轻度降AI味：忠实保留原文意思、细节、数字和段落结构，删掉AI套话和网络用语，把书面腔的地方改成自然的口语化表达，保留原文本来就有的人味词句。适当替换同义词、调整个别措辞、调整部分句式。【长度铁律】输出句数与原文一致，总字数允许±10%波动；禁止新增原文没有的内容，禁止扩写。每一句都必须换一种说法（换词、调句式），不能照抄原文句子，禁止把全文重复一遍。即使段落里数字很多，也必须改写数字以外的措辞和句式，不能因为要保留数字就整段照抄。所有数字、百分比、金额、年份原样保留，不得改写。只输出改写后的文本，不要任何思考过程。";

const std::u32string_view PROMPT_TEMPLATE_MEDIUM_TEXT =
    U"你是一个写作经验丰富的作者，请把下面内容【完全重写】成一篇自然的人写文章，彻底看不出AI痕迹。忠实保留原文的所有事实、意思和数字，但用全新的表达方式和句式重新组织。具体要求：1. 严禁照搬原文整句、严禁直接复制原文连续短语，所有句子必须重构；2. 禁止跟随原文行文顺序逐句翻译改写，必须调换句序、更换叙事切入点，重新组织逻辑；3. 允许合并短句、拆分长句，调整段落内部逻辑流向，但不能篡改事实与数字；4. 输出禁止模板化排比，写成普通人书面表达；5. 让文章读起来像真人随笔记述，有真实感和温度。⚠️ 如果按原文语序输出会视为任务失败；只输出改写完成后的正文，不要解释。所有数字、百分比、金额、年份原样保留，不得改写。篇幅与原文大致相当，禁止扩写、禁止新增原文没有的事实/观点/升华句。只输出改写后的文本，不要任何思考过程。";

const std::u32string_view PROMPT_TEMPLATE_DEEP_TEXT =
    U"你是一个资深文字编辑，把一段内容深度改写成自然的人写文章，明显去掉AI腔。忠实保留原文意思和所有数字。主动做到：1. 大范围替换同义词，尽量避开原文用词，不保留原文的完整句子；2. 大幅调整句式结构，长句拆短、短句合并，长短交错，可调整句子先后顺序；3. 把书面套话改成口语化、个人化的表达，加入自然的语气过渡；4. 删除AI套话（\"总而言之\"\"值得注意的是\"等）；5. 让句子衔接自然，打破AI的工整模板节奏。所有数字、百分比、金额、年份原样保留，不得改写。篇幅与原文大致相当，可略作调整但不扩写；只改写原文已有内容，禁止新增原文没有的句子/解释/观点/升华。注意：每一句都要实际改动，不能原样照抄原文句子，不允许连续照搬原文短语。只输出改写后的文本，不要任何思考过程。";

const std::u32string_view PROMPT_TEMPLATE_REWRITE_TEXT =
    U"你是一个写作经验丰富的作者，请把下面内容【完全重写】成一篇自然的人写文章，彻底看不出AI痕迹。忠实保留原文的所有事实、意思和数字，但用全新的表达方式和句式重新组织。具体要求：1. 推翻原文的表达，用你自己的话重新叙述，禁止保留原文任何原句或连续原短语；2. 必须打乱句子先后顺序、改变叙述切入角度（不从原文的第一句顺着改），禁止按原文顺序逐句改写；3. 句式丰富多变，长短句交错，融入口语化、个人化的语气；4. 完全删除AI套话、模板句、排比腔；5. 让文章读起来像真人随笔记述，有真实感和温度。所有数字、百分比、金额、年份原样保留，不得改写。篇幅与原文大致相当，禁止扩写、禁止新增原文没有的事实/观点/升华句。只输出改写后的文本，不要任何思考过程。";

const std::u32string_view PROMPT_TEMPLATE_AGGRESSIVE_TEXT =
    U"你是一个写作风格鲜明的作者，请把下面内容彻底推倒重写成一段自然的人写文字。忠实保留原文的所有事实、意思和数字，"
    U"其余措辞、句式和叙述顺序全部重新组织，可以换一个切入角度讲同一件事，不保留任何原句或连续原短语。"
    U"所有数字、百分比、金额、年份原样保留，不得改写。篇幅与原文大致相当，禁止扩写、禁止新增原文没有的事实/观点。"
    U"只输出改写后的文本，不要任何思考过程。";

}  // namespace

// These strings are built during dynamic initialisation, so code that runs in another source
// file's static initialisers cannot count on them being filled.
const std::u32string PROMPT_TEMPLATE = make_template(PROMPT_TEMPLATE_TEXT);
const std::u32string PROMPT_TEMPLATE_STRICT = make_template(PROMPT_TEMPLATE_STRICT_TEXT);
const std::u32string PROMPT_TEMPLATE_CONSERVATIVE = make_template(PROMPT_TEMPLATE_CONSERVATIVE_TEXT);
const std::u32string PROMPT_TEMPLATE_LIGHT = make_template(PROMPT_TEMPLATE_LIGHT_TEXT);
const std::u32string PROMPT_TEMPLATE_MEDIUM = make_template(PROMPT_TEMPLATE_MEDIUM_TEXT);
const std::u32string PROMPT_TEMPLATE_DEEP = make_template(PROMPT_TEMPLATE_DEEP_TEXT);
const std::u32string PROMPT_TEMPLATE_REWRITE = make_template(PROMPT_TEMPLATE_REWRITE_TEXT);
const std::u32string PROMPT_TEMPLATE_AGGRESSIVE = make_template(PROMPT_TEMPLATE_AGGRESSIVE_TEXT);

// The final newline puts whatever follows on a line of its own; strip_prompt_echo trims it off
// before turning this sentence into a pattern.
const std::u32string FORCE_SAFE_RULES = U"每句完整、句号/感叹号/问号结尾，段落完整输出。\n";
// _finalize_prompt puts this at the head of the system message, before the template's own text.
// Each rule stands on its own line, which lets pasted_rule_forms split them apart.
const std::u32string QWEN_EXTRA = U"【铁律】\n1. 所有数字、百分比、年份、金额、人名、地名、机构名原样保留，禁止改动数值；\n2. 字数与原文相当（±20%），禁止扩写注水、禁止编造原文没有的信息；\n3. 保持段落数量与边界不变，一段对应一段，禁止删句、并句、丢句；\n4. 彻底改写：换措辞、调句式、换叙述角度，不能照抄原文整句；\n5. 用自然口语化的中文，去掉AI腔套话；\n6. 正文里禁止出现任何规则说明、指令复述。\n";
// The marker and the words after it are spelled out again in the lock_span pattern of
// strip_prompt_echo, so a change here needs the same change there.
const std::u32string NUMBER_LOCK_OPEN = U"⟦数字锁定⟧本段包含这些数字：";
const std::u32string NUMBER_LOCK_CLOSE = U"。改写后这些数字必须全部原样出现，禁止改成一半/大部分/接近等模糊说法。⟦/数字锁定⟧";
const std::u32string CONTEXT_OPEN = U"【上文】（这是当前段落之前的内容，帮助你理解语义和上下文，不要改写它，只改写下面的当前段）\n";
const std::u32string CONTEXT_CLOSE = U"\n\n【当前要改写的段落】\n";

namespace {

// The stored header markup and its ChatML form, applied in this order.
constexpr std::pair<std::u32string_view, std::u32string_view> HEADER_CONVERSION[] = {
    {U"<|begin_of_text|>", U""},
    {U"<|start_header_id|>system<|end_header_id|>\n\n", U"<|im_start|>system\n"},
    {U"<|eot_id|><|start_header_id|>user<|end_header_id|>\n\n", U"<|im_end|>\n<|im_start|>user\n"},
    {U"<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\n",
     U"<|im_end|>\n<|im_start|>assistant\n"},
};
// This must equal the output of the system row of HEADER_CONVERSION; if the two differ, the search
// in _finalize_prompt finds nothing and QWEN_EXTRA is left out without any error.
constexpr std::u32string_view SYSTEM_OPEN = U"<|im_start|>system\n";

constexpr std::size_t CONTEXT_CHARS = 800;

// The strict flag matters just for levels that no test catches, such as 2.5 or 4.5; for whole
// levels the level alone decides. Levels below 1 share the template of level 1, and those above 5
// the template of level 5.
const std::u32string& template_for(bool strict, double level) {
  if (level <= 1) return PROMPT_TEMPLATE_CONSERVATIVE;
  if (level == 2) return PROMPT_TEMPLATE_LIGHT;
  if (level == 3) return PROMPT_TEMPLATE_MEDIUM;
  if (level == 4) return PROMPT_TEMPLATE_DEEP;
  if (level >= 5) return PROMPT_TEMPLATE_REWRITE;
  return strict ? PROMPT_TEMPLATE_STRICT : PROMPT_TEMPLATE;
}

// One occurrence is replaced and the search does not go on, because the replacement text itself
// contains the placeholder in build_prompt. Text without the pattern stays as it is.
void replace_first(std::u32string& s, std::u32string_view from, std::u32string_view to) {
  const auto at = s.find(from);
  if (at != std::u32string::npos) s.replace(at, from.size(), to);
}

}  // namespace

std::u32string _finalize_prompt(std::u32string_view tpl, std::u32string_view input_text) {
  // Filled piece by piece so the input is never itself read as a pattern.
  std::u32string prompt;
  prompt.reserve(tpl.size() + input_text.size() + QWEN_EXTRA.size());
  // The search runs over the template alone and resumes after the field just filled, so an
  // "{input}" inside the user's text is copied literally.
  for (std::size_t pos = 0;;) {
    const auto at = tpl.find(INPUT_FIELD, pos);
    if (at == std::u32string_view::npos) {
      prompt.append(tpl.substr(pos));
      break;
    }
    prompt.append(tpl.substr(pos, at - pos));
    prompt.append(input_text);
    pos = at + INPUT_FIELD.size();
  }
  for (const auto& [from, to] : HEADER_CONVERSION) prompt = text::replace_all(prompt, from, to);
  // The system header comes first in the templates, so the first match is the real header rather
  // than something in the input. This has to follow the conversion, which creates the searched
  // form.
  const auto at = prompt.find(SYSTEM_OPEN);
  if (at != std::u32string::npos) prompt.insert(at + SYSTEM_OPEN.size(), QWEN_EXTRA);
  return prompt;
}

std::u32string build_prompt(std::u32string_view text, bool strict, double level,
                            std::u32string_view context) {
  // Headings and summary lines take the strict template whatever the level, and leave before the
  // sentence rule, the number list and the context are added.
  if (paragraph::_is_heading(text) || paragraph::_is_summary(text))
    return _finalize_prompt(PROMPT_TEMPLATE_STRICT, fidelity::preprocess_input(text));

  // A copy is taken because the placeholder is rewritten below, while the shared templates must
  // stay unchanged.
  std::u32string tpl = template_for(strict, level);
  if (!text::contains(tpl, U"句子划分")) {
    std::u32string with_rule = FORCE_SAFE_RULES;
    with_rule += INPUT_FIELD;
    // The placeholder survives each insertion, so the parts line up in order: "{input}" becomes
    // the rule plus "{input}", and then the rule, the number list and "{input}". The number list
    // thus stands nearest to the text it speaks of.
    replace_first(tpl, INPUT_FIELD, with_rule);
  }
  const std::u32string cleaned = fidelity::preprocess_input(text);
  // Numbers are read from the cleaned text, the same form the model is shown, so the list cannot
  // name a spelling that cleaning has changed. Numbers in the context are not listed, as they are
  // not to appear in the rewrite.
  const std::vector<std::u32string> numbers = text::number_token_re().findall(cleaned);
  if (!numbers.empty()) {
    std::u32string lock = NUMBER_LOCK_OPEN;
    lock += text::join(numbers, U"、");
    lock += NUMBER_LOCK_CLOSE;
    lock += U"\n";
    lock += INPUT_FIELD;
    replace_first(tpl, INPUT_FIELD, lock);
  }
  if (context.empty()) return _finalize_prompt(tpl, cleaned);
  // Context and paragraph go into the placeholder as one block, after the rule and the number
  // list. The closing label tells the model where the part to rewrite begins.
  std::u32string input = CONTEXT_OPEN;
  // At most the first 800 characters of the context are used; the min is a plain bound, as substr
  // would also stop at the end.
  input += context.substr(0, std::min(context.size(), CONTEXT_CHARS));
  input += CONTEXT_CLOSE;
  input += cleaned;
  return _finalize_prompt(tpl, input);
}

std::u32string strip_prompt_echo(std::u32string_view raw, std::u32string_view source) {
  // The span as the prompt writes it, or its opening alone (a cut-off or
  // run-on answer): then only the number list and the rule sentence after it
  // go, and the rewrite on the same line stays.
  static const text::regex lock_span(
      U"⟦数字锁定⟧(?:[^\\n⟦。！？]{0,80}⟦/数字锁定⟧"
      U"|(?:本段包含(?:这些|以下)数字[：:][^，。；！？\\n⟦]*[。；，]?)?"
      U"(?:改写后这些数字[^。！\\n⟦]*[。！]?)?(?:⟦/数字锁定⟧)?)[ \\t]*\\n?");
  // This catches a closing marker whose opening is gone or stood too far away for lock_span to
  // pair them.
  static const text::regex stray_marker(U"⟦/数字锁定⟧[ \\t]*\\n?");
  // The rule is escaped so that its punctuation is matched literally, and the line break is
  // optional so that a copy at the very end of the answer matches too.
  static const text::regex rule_line(
      U"[ \\t]*" + text::regex_escape(text::rstrip(FORCE_SAFE_RULES)) + U"[ \\t]*\\n?");
  // Whole spans go first: removing lone closing markers earlier would take away the end that the
  // first alternative of lock_span looks for.
  std::u32string out = lock_span.sub(U"", raw);
  out = stray_marker.sub(U"", out);
  out = rule_line.sub(U"", out);
  return postprocess::strip_chat_wrapper(out, source);
}

namespace {

// A pasted rule differs from the prompt at most in its numbers, its list
// numbering, its markers and a word or two.
constexpr double PASTED_RULE_RATIO = 0.85;
// Below this a "rule" is too short to tell from a writer's own words.
constexpr std::size_t PASTED_RULE_MIN = 8;

// The comparable form of a sentence: no markers, list numbering, numbers,
// list commas or white space, which the number-lock line and the numbered
// rules fill in per paragraph.
std::u32string rule_form(std::u32string_view sentence) {
  // For example, "2. 字数与原文相当（±20%）" becomes "字数与原文相当（±%）". Both the prompt's rules and the
  // answer's sentences pass through here, so a copy with other numbers still compares as equal.
  static const text::regex noise(U"⟦/?数字锁定⟧|^\\s*\\d+[.．、]\\s*|[\\d.、\\s]+");
  return noise.sub(U"", sentence);
}

// The list is built at the first call and kept for the life of the program; initialisation of a
// local static is thread-safe.
const std::vector<std::u32string>& pasted_rule_forms() {
  static const std::vector<std::u32string> forms = [] {
    // The lock sentence is joined without any numbers, which matches an echoed one after rule_form
    // has taken its numbers and list commas out.
    std::u32string lock = NUMBER_LOCK_OPEN;
    lock += NUMBER_LOCK_CLOSE;
    const std::u32string_view texts[] = {
        FORCE_SAFE_RULES,           QWEN_EXTRA,
        lock,                       PROMPT_TEMPLATE_TEXT,
        PROMPT_TEMPLATE_STRICT_TEXT, PROMPT_TEMPLATE_CONSERVATIVE_TEXT,
        PROMPT_TEMPLATE_LIGHT_TEXT, PROMPT_TEMPLATE_MEDIUM_TEXT,
        PROMPT_TEMPLATE_DEEP_TEXT,  PROMPT_TEMPLATE_REWRITE_TEXT,
    };
    std::vector<std::u32string> out;
    for (std::u32string_view t : texts) {
      for (const std::u32string& line : text::split(t, U"\n")) {
        // The cut is the same as in strip_pasted_prompt_rules, by line and then after sentence
        // marks, so that like is compared with like.
        for (const std::u32string& piece : text::cut_after(line, text::SENTENCE_MARKS)) {
          std::u32string form = rule_form(text::strip(piece));
          // The templates share sentences, such as the one asking for the rewritten text alone, so
          // repeats are skipped to spare needless comparisons later.
          if (form.size() >= PASTED_RULE_MIN &&
              std::find(out.begin(), out.end(), form) == out.end())
            out.push_back(std::move(form));
        }
      }
    }
    return out;
  }();
  return forms;
}

bool is_pasted_rule(std::u32string_view sentence) {
  const std::u32string form = rule_form(text::strip(sentence));
  // The length is measured after numbers and white space are gone, so a sentence made mostly of
  // figures is kept as the writer's own.
  if (form.size() < PASTED_RULE_MIN) return false;
  for (const std::u32string& rule : pasted_rule_forms()) {
    // The ratio can never reach the bar when the lengths are this far apart.
    const std::size_t lo = std::min(form.size(), rule.size());
    // With lengths 10 and 14 the best possible ratio is 20/24, about 0.83, and the costly
    // comparison is skipped; with 10 and 13 it is 20/23, about 0.87, and the comparison runs.
    if (2.0 * static_cast<double>(lo) / static_cast<double>(form.size() + rule.size()) <
        PASTED_RULE_RATIO)
      continue;
    if (text::similarity(form, rule) >= PASTED_RULE_RATIO) return true;
  }
  return false;
}

}  // namespace

// Works line by line and sentence by sentence, so a rule pasted into a line of real text goes
// alone and the rest of the line stays.
std::u32string strip_pasted_prompt_rules(std::u32string_view text) {
  std::vector<std::u32string> lines;
  // A line that went takes one blank line beside it along, so the blocks
  // around it stay one blank line apart.
  bool skip_blank = false;
  for (const std::u32string& line : text::split(text, U"\n")) {
    const bool blank = text::strip(line).empty();
    if (blank) {
      if (!skip_blank) lines.push_back(line);
      // The flag is spent on one blank line; further blank lines in a row are kept.
      skip_blank = false;
      continue;
    }
    std::u32string kept;
    bool dropped = false;
    for (const std::u32string& piece : text::cut_after(line, text::SENTENCE_MARKS)) {
      if (is_pasted_rule(piece)) {
        dropped = true;
      } else {
        kept += piece;
      }
    }
    if (dropped && text::strip(kept).empty()) {
      // The following blank line is dropped just when the output already ends in one or is still
      // empty. "A", "", rule, "", "B" gives "A", "", "B"; with the rule directly under "A", the
      // blank line after it stays as the separator.
      skip_blank = lines.empty() || text::strip(lines.back()).empty();
      continue;
    }
    skip_blank = false;
    // A line that lost a sentence is stripped, since the cut can leave stray white space at its
    // ends; other lines are not stripped, so indentation is not trimmed here.
    lines.push_back(dropped ? text::strip(kept) : std::move(kept));
  }
  return text::join(lines, U"\n");
}

}  // namespace scriv::prompting
