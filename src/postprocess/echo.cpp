// Echo sentences: the engine sometimes answers a rewrite prompt by repeating
// its instructions. Two tests decide one sentence; the strippers apply them
// to every sentence of a text made of "\n\n" blocks.
#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "postprocess/internal.h"
#include "postprocess/postprocess.h"
#include "text/blocks.h"
#include "text/chars.h"
#include "text/matcher.h"
#include "text/regex.h"
#include "text/sentences.h"
#include "text/vocab.h"

namespace scriv::postprocess {

namespace {

using words = std::initializer_list<std::u32string_view>;

// No prompt of the system holds this sentence; only its first 40 code points
// serve as the reference of the rule-word test.
constexpr std::u32string_view FORCE_SAFE_RULES_TEXT =
    U"保持原文的段落和句子划分，禁止合并或拆分句子，禁止把句子拆成多行、禁止一句一行；"
    U"每个句子以原文的句末标点结尾（句号/感叹号/"
    U"问号），不得丢失句号；段落必须完整输出，禁止中途截断。";

constexpr std::array<std::u32string_view, 55> ECHO_KEYWORDS = {
    U"保持原文", U"段落",     U"句子划分", U"合并",       U"拆分",     U"多行",     U"句号",
    U"感叹号",   U"问号",     U"完整输出", U"中途",       U"只输出",   U"禁止",     U"不允许",
    U"不得",     U"结尾标点", U"结尾符号", U"原样保留",   U"数字铁律", U"模糊说法", U"本段包含",
    U"这些数字", U"原样出现", U"铁律",     U"整体",       U"空白",     U"每一句",   U"每句话",
    U"每一段",   U"每个句子", U"整个",     U"全部",       U"都不能",   U"必须",     U"标点符号",
    U"独立成段", U"不能分开", U"保留",     U"模糊",       U"一半",     U"说法",     U"数据",
    U"大部分",   U"代替",     U"多个句子", U"句子组成",   U"重新排列", U"重新组织", U"在不改变原意",
    U"重新组合", U"保持原意", U"句子顺序", U"原有的意思", U"不能添加", U"不能减少",
};

constexpr std::array<std::u32string_view, 14> ECHO_START = {
    U"保持原文",     U"原文的段落",   U"原文的句子", U"原文的结构",   U"原文的段落结构",
    U"不得改变原文", U"段落和句子",   U"保持原来的", U"保持了原来的", U"所有的数字",
    U"直接对原文",   U"对每一个数字", U"对每个数字", U"每一个数字",
};
constexpr std::array<std::u32string_view, 14> ECHO_FORBID = {
    U"不能对", U"不能把",   U"不能将",   U"不允许",   U"禁止",   U"不得",   U"不可",
    U"不应",   U"没有改变", U"没有更改", U"不会改变", U"不改变", U"不进行", U"进行重写",
};
constexpr std::array<std::u32string_view, 15> ECHO_ACTION = {
    U"合并",     U"拆分",     U"分割", U"重新排列", U"重排", U"分开", U"分界", U"分节",
    U"一句一行", U"两三句话", U"多行", U"拆开",     U"拆散", U"切断", U"删除",
};
constexpr std::array<std::u32string_view, 8> ECHO_PUNC = {
    U"句号", U"感叹号", U"问号", U"结尾符号", U"结尾标点", U"句末标点", U"末尾", U"结尾",
};
constexpr std::array<std::u32string_view, 9> ECHO_OUTPUT = {
    U"完整输出", U"完整地输出", U"完整地呈现", U"中途", U"省略",
    U"截断",     U"不得丢失",   U"原样保留",   U"一段",
};
constexpr std::array<std::u32string_view, 13> RULE_START = {
    U"每个", U"所有", U"任何", U"每一",   U"本段",   U"这些",   U"整个",
    U"全部", U"以上", U"上述", U"改写后", U"修改后", U"原文中",
};
constexpr std::array<std::u32string_view, 30> RULE_FEAT = {
    U"保留", U"输出", U"出现", U"包含", U"不能", U"必须", U"禁止", U"不得", U"完整", U"原样",
    U"段落", U"句子", U"数字", U"结构", U"内容", U"组合", U"组成", U"排列", U"独立", U"空白",
    U"意思", U"原意", U"部分", U"整体", U"标点", U"句号", U"省略", U"缩减", U"压缩", U"缩短",
};

static_assert(detail::all_filled(ECHO_KEYWORDS) && detail::all_filled(ECHO_START) &&
              detail::all_filled(ECHO_FORBID) && detail::all_filled(ECHO_ACTION) &&
              detail::all_filled(ECHO_PUNC) && detail::all_filled(ECHO_OUTPUT) &&
              detail::all_filled(RULE_START) && detail::all_filled(RULE_FEAT));

// Entries that occur in s, each counted once however often it occurs.
template <typename List>
std::size_t count_in(std::u32string_view s, const List& list) {
  std::size_t n = 0;
  for (std::u32string_view w : list) {
    if (s.find(w) != std::u32string_view::npos) ++n;
  }
  return n;
}

template <typename List>
bool any_in(std::u32string_view s, const List& list) {
  for (std::u32string_view w : list) {
    if (s.find(w) != std::u32string_view::npos) return true;
  }
  return false;
}

template <typename List>
bool starts_with_any(std::u32string_view s, const List& list) {
  for (std::u32string_view w : list) {
    if (s.starts_with(w)) return true;
  }
  return false;
}

bool strong_rule_holds(std::u32string_view s) {
  // Instructions about the paragraph's numbers.
  if (s.starts_with(U"数字铁律") &&
      any_in(s, words{U"数字", U"模糊", U"保留", U"原样", U"一半", U"数据", U"说法", U"改写"})) {
    return true;
  }
  if (any_in(s, words{U"数量限制", U"本段共有", U"个数字", U"这一部分要保留", U"密度为",
                      U"冒出的数字", U"本段中冒出"}) &&
      any_in(s, words{U"数字", U"保留", U"省略", U"原版", U"原样", U"修改", U"部分"})) {
    return true;
  }
  if (any_in(s,
             words{U"数字锁定", U"本段包含以下数字", U"本段包含这些数字", U"本段所包含的数据"})) {
    return true;
  }
  // A quantifier opening that piles up rule words.
  if (starts_with_any(s, RULE_START) && count_in(s, RULE_FEAT) >= 3) return true;
  // Numbers next to words of keeping or vagueness.
  if (any_in(s, words{U"数字", U"数据", U"数值"}) &&
      count_in(s, words{U"保留", U"原样", U"模糊", U"大约", U"大概", U"含糊", U"说法", U"代替",
                        U"一半", U"不得", U"不能"}) >= 2) {
    return true;
  }
  // Keeping the division of sentences and paragraphs.
  if (s.find(U"保持原文") != std::u32string_view::npos && any_in(s, ECHO_ACTION)) return true;
  if (s.find(U"句子划分") != std::u32string_view::npos && any_in(s, ECHO_ACTION)) return true;
  const std::size_t features = count_in(s, ECHO_START) + count_in(s, ECHO_FORBID) +
                               count_in(s, ECHO_ACTION) + count_in(s, ECHO_PUNC) +
                               count_in(s, ECHO_OUTPUT);
  if (features >= 4) return true;
  // The role tag written twice.
  static const text::regex role_tag(UR"(用户[，,。！？；]\s*用户)");
  if (s.find(U"用户") != std::u32string_view::npos && role_tag.contains(s)) return true;
  // Writing every sentence, phrase and paragraph out in full.
  if (starts_with_any(s, words{U"每个句子", U"每个段落", U"整个段落", U"所有句子", U"全部句子",
                               U"每一条", U"每一个句子", U"每一段", U"整个正文"})) {
    if (count_in(s, ECHO_PUNC) + count_in(s, ECHO_OUTPUT) >= 2) return true;
    if (any_in(s, words{U"结尾", U"完整", U"保持", U"结束", U"整体", U"输出", U"必须"}) &&
        any_in(s, words{U"句子", U"段落"})) {
      return true;
    }
  }
  if (starts_with_any(s, words{U"段落", U"句子", U"每句", U"每一句", U"每段", U"每一个",
                               U"每个短语", U"每一个短语"}) &&
      any_in(s,
             words{U"完整", U"输出", U"写出", U"中途", U"截断", U"断掉", U"句号", U"结尾", U"结束",
                   U"不能断", U"不能拆", U"不能把", U"不许", U"必须", U"短语", U"小句"})) {
    return true;
  }
  if (any_in(s,
             words{U"每一个短语", U"每个短语", U"短语要", U"不能分割掉", U"段落也要", U"内容都输出",
                   U"所有的内容", U"每句话要", U"完整地写完", U"写完", U"分段断续"}) &&
      any_in(s, words{U"完整", U"输出", U"写出", U"末尾", U"结尾", U"分割", U"中断",
                      U"不能", U"禁止", U"小句", U"断开", U"整体", U"句号", U"感叹号",
                      U"问号", U"结束", U"断续", U"排列", U"整齐", U"打印"})) {
    return true;
  }
  return false;
}

// A sentence about the paragraph, its numbers or keeping them, with a word
// of obligation: dropped unless an ordinary sentence follows it.
bool is_weak_sentence(std::u32string_view s) {
  return any_in(s, words{U"本段", U"数字", U"数据", U"改写", U"修改", U"保留"}) &&
         any_in(s, words{U"保留", U"必须", U"包含", U"为", U"原样", U"不能"});
}

using text::SENTENCE_MARKS;

}  // namespace

bool _is_echo_sentence(std::u32string_view s) {
  if (s.size() < 10 || s.size() > 120) return false;
  const std::size_t hits = count_in(s, ECHO_KEYWORDS);
  if (hits >= 3) return true;
  if (hits == 2) {
    return text::similarity(s.substr(0, 40), FORCE_SAFE_RULES_TEXT.substr(0, 40)) >= 0.35;
  }
  return false;
}

bool _is_echo_sentence_strong(std::u32string_view s) {
  if (s.size() < 10 || s.size() > 160) return false;
  return strong_rule_holds(s);
}

namespace {

std::u32string strip_rules(std::u32string_view text, detail::writers_sentences& writers) {
  std::vector<std::u32string> out_blocks;
  for (const std::u32string& block : text::split(text, U"\n\n")) {
    std::vector<std::u32string> kept;
    std::u32string held;
    bool holding = false;
    for (std::u32string& sentence : text::stripped_pieces(block, SENTENCE_MARKS)) {
      const bool echo = (_is_echo_sentence(sentence) || _is_echo_sentence_strong(sentence)) &&
                        !writers.keeps_echo(sentence, text);
      const bool weak = !echo && is_weak_sentence(sentence) && !writers.holds(sentence);
      if (echo) {
        holding = false;
      } else if (weak && holding) {
        holding = false;
      } else if (weak) {
        held = std::move(sentence);
        holding = true;
      } else {
        if (holding) kept.push_back(std::move(held));
        holding = false;
        kept.push_back(std::move(sentence));
      }
    }
    std::u32string joined = text::strip(text::join(kept, U""));
    if (!joined.empty()) out_blocks.push_back(std::move(joined));
  }
  return text::strip(text::join(out_blocks, U"\n\n"));
}

}  // namespace

namespace {

// Opening clauses end at the first of these (inclusive).
constexpr std::u32string_view WRAPPER_CLAUSE_ENDS = text::OPENING_CLAUSE_CUT;
// Longer than this an opening says more than that an answer follows.
constexpr std::size_t WRAPPER_CLAUSE_MAX = 60;

// A word that makes a clause an announcement of the answer: the rewrite's
// own verbs and the pointers to what follows.
constexpr std::array<std::u32string_view, 17> WRAPPER_ANCHORS = {
    U"改写", U"润色", U"修改", U"重写", U"优化", U"降AI", U"去AI", U"降重", U"改好",
    U"改过", U"以下", U"下面", U"如下", U"请查收", U"供参考", U"请参考", U"调整",
};
// Acknowledgements a chat model opens with.
constexpr std::array<std::u32string_view, 18> WRAPPER_ACKS = {
    U"当然可以", U"没问题", U"好的", U"好嘞", U"好吧", U"当然", U"可以的", U"收到", U"明白了",
    U"明白",     U"了解",   U"嗯嗯", U"嗯",   U"好",   U"可以", U"行",     U"OK",   U"ok",
};
// Everything an announcement is made of; longer entries first, so a word is
// taken whole. What is left once these go is the clause's own content.
constexpr std::array<std::u32string_view, 78> WRAPPER_WORDS = {
    U"降低AI味", U"去除AI味", U"当然可以", U"如下所示", U"根据你的", U"根据您的", U"以下是", U"以下为",
    U"下面是",   U"下面为",   U"这里是",   U"这就是",   U"没问题",   U"请查收",   U"供参考",   U"请参考",
    U"降AI",     U"去AI",     U"AI味",     U"以下",     U"下面",     U"如下",     U"改写",     U"润色",
    U"修改",     U"重写",     U"优化",     U"调整",     U"降重",     U"处理",     U"改好",     U"改过",
    U"好的",     U"好嘞",     U"收到",     U"明白",     U"已经",     U"完成",     U"完毕",     U"之后",
    U"帮你",     U"为你",     U"给你",     U"替你",     U"帮您",     U"为您",     U"给您",     U"你的",
    U"您的",     U"一下",     U"一版",     U"版本",     U"内容",     U"文章",     U"文本",     U"全文",
    U"正文",     U"段落",     U"文字",     U"结果",     U"原文",     U"要求",     U"进行",     U"按照",
    U"根据",     U"这段",     U"这篇",     U"后的",     U"过的",     U"好了",     U"我",       U"你",
    U"您",       U"的",       U"了",       U"后",       U"是",       U"为",
};
// Marks that carry nothing of their own around or inside an announcement.
constexpr std::u32string_view WRAPPER_MARKS = U"，,、：:。！!？?～~*＊#「」“”\"'（）()【】 \t\u3000";
static_assert(detail::all_filled(WRAPPER_ANCHORS) && detail::all_filled(WRAPPER_ACKS) &&
              detail::all_filled(WRAPPER_WORDS));

// What is left of `clause` once its wrapper words and marks go. Single
// characters that often stand in an announcement (这, 把, 来, 将, 对, 它,
// 稿, 版, 篇, 段, 新, 请) go only beside an anchor word, which the caller
// has checked.
std::u32string wrapper_rest(std::u32string_view clause) {
  std::u32string rest;
  for (std::size_t i = 0; i < clause.size();) {
    bool word = false;
    for (std::u32string_view w : WRAPPER_WORDS) {
      if (clause.substr(i).starts_with(w)) {
        i += w.size();
        word = true;
        break;
      }
    }
    if (word) continue;
    const char32_t c = clause[i++];
    if (WRAPPER_MARKS.find(c) != std::u32string_view::npos) continue;
    if (std::u32string_view(U"这把来将对它稿版篇段新请会要再").find(c) != std::u32string_view::npos) continue;
    rest += c;
  }
  return rest;
}

bool holds_any_of(std::u32string_view s, std::span<const std::u32string_view> list) {
  for (std::u32string_view w : list)
    if (s.find(w) != std::u32string_view::npos) return true;
  return false;
}

// The writer's: the source holds it, or a close counterpart of it.
bool writers_words(std::u32string_view piece, std::u32string_view source) {
  const std::u32string bare = text::strip_chars(piece, WRAPPER_MARKS);
  if (source.empty() || bare.empty()) return false;
  return source.find(bare) != std::u32string_view::npos || facts::has_counterpart(piece, source);
}

// The length of the wrapper opening `t` (its marks and white space after it
// included), or 0.
std::size_t opening_wrapper(std::u32string_view t, std::u32string_view source) {
  const std::size_t end = t.find_first_of(WRAPPER_CLAUSE_ENDS);
  const std::size_t len = end == std::u32string_view::npos ? t.size() : end + 1;
  if (len > WRAPPER_CLAUSE_MAX) return 0;
  const std::u32string_view clause = t.substr(0, len);
  std::size_t taken = len;
  // Marks and white space after it go too, never an opening quotation
  // mark or bracket of the rewrite.
  while (taken < t.size() && (text::is_space(t[taken]) ||
                              std::u32string_view(U"：:，,～~*＊#").find(t[taken]) != std::u32string_view::npos))
    ++taken;
  if (!wrapper_rest(clause).empty() || writers_words(clause, source)) return 0;
  if (holds_any_of(clause, WRAPPER_ANCHORS)) return taken;
  // An acknowledgement alone goes only where its line ends with it or an
  // announcement follows: 好，我们出发吧。 and 行。我明天来。 are the writer's.
  const std::u32string bare = text::strip_chars(clause, WRAPPER_MARKS);
  if (std::find(WRAPPER_ACKS.begin(), WRAPPER_ACKS.end(), bare) == WRAPPER_ACKS.end()) return 0;
  const bool own_line = taken >= t.size() || clause.back() == U'\n' ||
                        t.substr(len, taken - len).find(U'\n') != std::u32string_view::npos;
  if (own_line || opening_wrapper(t.substr(taken), source) != 0) return taken;
  return 0;
}

// True when `sentence`, the answer's last, closes the answer to its
// requester: a wish, an offer of more help, a pointer back to the answer.
bool closing_wrapper(std::u32string_view sentence, std::u32string_view source) {
  static const text::regex closers(
      UR"(^(?:(?:希望|但愿)[^。！？\n]{0,24}(?:帮助|帮到|有用|满意|喜欢|需要|要求|用得上|参考)[^。！？\n]{0,8})"
      UR"(|(?:祝|预祝)[^。！？\n]{1,14})"
      UR"(|(?:如果|如需|如有|若|若需|需要|有任何|还有任何|还有什么|如还有|如果还有)[^。！？\n]{0,30})"
      UR"((?:告诉我|跟我说|联系我|找我|随时|我可以|我再|我会|我来|为你|帮你|为您|帮您)[^。！？\n]{0,20})"
      UR"(|以上(?:就)?是[^。！？\n]{0,20}(?:改写|润色|修改|重写|优化|降AI)[^。！？\n]{0,20})"
      UR"(|(?:请查收|请参考|供参考|仅供参考)[^。！？\n]{0,10}))"
      UR"([。！？!?～~：:…\s]*$)");
  return closers.contains(sentence) && !writers_words(sentence, source);
}

}  // namespace

std::u32string strip_chat_wrapper(std::u32string_view answer, std::u32string_view source) {
  if (answer.empty()) return std::u32string(answer);
  std::size_t from = 0;
  for (int k = 0; k < 4; ++k) {
    while (from < answer.size() && text::is_space(answer[from])) ++from;
    const std::size_t n = opening_wrapper(answer.substr(from), source);
    if (n == 0) break;
    from += n;
  }
  std::size_t to = answer.size();
  for (int k = 0; k < 4 && to > from; ++k) {
    const std::u32string kept_text = text::rstrip(answer.substr(from, to - from));
    const std::u32string_view kept = kept_text;
    // The last sentence: after the last end mark or line break before the
    // marks that close it.
    std::size_t end = kept.size();
    while (end > 0 && text::CLOSING_SENTENCE_TAIL.find(kept[end - 1]) != std::u32string_view::npos)
      --end;
    const std::size_t cut = kept.substr(0, end).find_last_of(text::CLOSING_SENTENCE_CUT);
    const std::size_t start = cut == std::u32string_view::npos ? 0 : cut + 1;
    if (start == 0 || !closing_wrapper(text::strip(kept.substr(start)), source)) break;
    to = from + start;
  }
  if (from == 0 && to == answer.size()) return std::u32string(answer);
  return text::rstrip(answer.substr(from, to - from));
}

std::u32string strip_echoed_rules(std::u32string_view text, const facts::fact_guard& guard) {
  if (text.empty()) return std::u32string(text);
  return facts::run_step(guard, std::u32string(text), strip_echoed_rules_step());
}

const facts::text_step& strip_echoed_rules_step() {
  // A sentence the source holds, or whose facts it holds, is never weak
  // (这些内容包含三个部分。 / 数据显示，GDP为1.2万亿元。); an echoed rule goes
  // unless the source holds it or the text writes its source facts nowhere
  // else; and the guard judges what is deleted.
  static const facts::text_step row{"strip_echoed_rules", [](std::u32string_view t, const facts::fact_guard& guard) {
                                      detail::writers_sentences writers(guard);
                                      return strip_rules(t, writers);
                                    }};
  return row;
}

namespace {

std::u32string strip_blocks(std::u32string_view text, detail::writers_sentences& writers) {
  std::vector<std::u32string> out_blocks;
  for (const std::u32string& raw : text::split(text, U"\n\n")) {
    const std::u32string block = text::strip(raw);
    if (block.empty()) continue;
    // Line by line: this also runs over the writer's own article, where a
    // single line break is a paragraph break; joining the kept sentences
    // across it would merge two paragraphs into one.
    std::vector<std::u32string> kept_lines;
    bool all_echo = true;
    for (const std::u32string& line : text::split(block, U"\n")) {
      std::vector<std::u32string> kept;
      for (std::u32string& sentence : text::stripped_pieces(line, SENTENCE_MARKS)) {
        if (_is_echo_sentence_strong(sentence) && !writers.keeps_echo(sentence, text)) continue;
        all_echo = false;
        kept.push_back(std::move(sentence));
      }
      std::u32string joined = text::strip(text::join(kept, U""));
      if (!joined.empty()) kept_lines.push_back(std::move(joined));
    }
    if (all_echo || kept_lines.empty()) continue;
    out_blocks.push_back(text::join(kept_lines, U"\n"));
  }
  return text::join(out_blocks, U"\n\n");
}

}  // namespace

std::u32string strip_echo_blocks(std::u32string_view text, const facts::fact_guard& guard) {
  if (text.empty()) return std::u32string(text);
  return facts::run_step(guard, std::u32string(text), strip_echo_blocks_step());
}

const facts::text_step& strip_echo_blocks_step() {
  // Deletions only: a sentence with a close counterpart in the source is
  // the writer's and stays; the guard judges what is deleted.
  static const facts::text_step row{"strip_echo_blocks", [](std::u32string_view t, const facts::fact_guard& guard) {
                                      detail::writers_sentences writers(guard);
                                      return strip_blocks(t, writers);
                                    }};
  return row;
}

}  // namespace scriv::postprocess
