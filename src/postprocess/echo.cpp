// Echo sentences: the engine sometimes answers a rewrite prompt by repeating
// its instructions. Two tests decide one sentence; the strippers apply them
// to every sentence of a text made of "\n\n" blocks.
#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "postprocess/internal.h"
#include "postprocess/postprocess.h"
#include "text/blocks.h"
#include "text/chars.h"
#include "text/matcher.h"
#include "text/regex.h"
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

std::u32string strip_echoed_rules(std::u32string_view text, std::u32string_view source) {
  if (text.empty()) return std::u32string(text);
  // A sentence the source holds, or whose facts it holds, is never weak
  // (这些内容包含三个部分。 / 数据显示，GDP为1.2万亿元。); an echoed rule goes
  // unless the source holds it or the text writes its source facts nowhere
  // else; and the guard judges what is deleted.
  std::optional<facts::fact_guard> slot;
  return facts::run_step(detail::guard_of(detail::guard_for(source, slot)), std::u32string(text),
                         strip_echoed_rules_step());
}

std::u32string strip_echoed_rules(std::u32string_view text, const facts::fact_guard& guard) {
  if (text.empty()) return std::u32string(text);
  return facts::run_step(guard, std::u32string(text), strip_echoed_rules_step());
}

const facts::text_step& strip_echoed_rules_step() {
  static const facts::text_step row{"strip_echoed_rules", [](std::u32string_view t, const facts::fact_guard& guard) {
                                      detail::writers_sentences writers(detail::ptr_of(guard));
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

std::u32string strip_echo_blocks(std::u32string_view text, std::u32string_view source) {
  if (text.empty()) return std::u32string(text);
  std::optional<facts::fact_guard> slot;
  return detail::echo_blocks(text, detail::guard_for(source, slot));
}

std::u32string strip_echo_blocks(std::u32string_view text, const facts::fact_guard& guard) {
  return detail::echo_blocks(text, detail::ptr_of(guard));
}

std::u32string detail::echo_blocks(std::u32string_view text, guard_ptr guard) {
  if (text.empty()) return std::u32string(text);
  return facts::run_step(guard_of(guard), std::u32string(text), strip_echo_blocks_step());
}

const facts::text_step& strip_echo_blocks_step() {
  // Deletions only: a sentence with a close counterpart in the source is
  // the writer's and stays; the guard judges what is deleted.
  static const facts::text_step row{"strip_echo_blocks", [](std::u32string_view t, const facts::fact_guard& guard) {
                                      detail::writers_sentences writers(detail::ptr_of(guard));
                                      return strip_blocks(t, writers);
                                    }};
  return row;
}

}  // namespace scriv::postprocess
