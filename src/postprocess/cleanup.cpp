// Clean-ups after a review: leader words, doubled end marks, the
// sentence-by-sentence tweak, and the overlong-paragraph compression.
#include "postprocess/cleanup.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include "platform/console.h"
#include "postprocess/internal.h"
#include "text/blocks.h"
#include "text/chars.h"
#include "text/matcher.h"
#include "text/regex.h"
#include "text/sentences.h"
#include "text/utf8.h"
#include "text/words.h"
#include "text/vocab.h"

namespace scriv::postprocess {

constexpr std::array<phrase_row, 27> TWEAK_REP = {{
    {U"但是", U"不过"},
    {U"但苹果", U"可苹果"},
    {U"而且", U"并且"},
    {U"或者", U"或是"},
    {U"另一方面", U"同时"},
    {U"一方面", U"一来"},
    {U"现在确实比之前值钱了", U"如今价值相比过去明显上涨"},
    {U"确实比之前值钱了", U"价值相比过去明显上涨"},
    {U"比之前值钱了", U"较过去价值上涨"},
    {U"比之前更值钱", U"比过去更有价值"},
    {U"翻新再卖", U"翻新后二次出售"},
    {U"翻新再出售", U"翻新后再售卖"},
    {U"拆零件用", U"拆解零部件来用"},
    {U"拆零件", U"拆解零件"},
    {U"赚得更多一些", U"收益会更高"},
    {U"赚得更多", U"获利更高"},
    {U"这里有个细节值得琢磨", U"有个细节需要留意"},
    {U"回收价普遍比", U"回收价相比"},
    {U"普遍比iPhone", U"相比iPhone"},
    {U"同样是旗舰机", U"即便是旗舰机"},
    {U"同样是旗舰机型", U"即便是旗舰机型"},
    {U"能抵几千块", U"也能抵扣几千块"},
    {U"价格差异", U"价差"},
    {U"还是我家的设备保值", U"自家设备依旧更保值"},
    {U"你手里那台", U"你那台"},
    {U"你手里的那台", U"你那台"},
    {U"用了两三年", U"使用了两三年"},
}};
static_assert(detail::all_filled(TWEAK_REP));

namespace {

constexpr std::array<std::u32string_view, 9> DEDUP_LEADERS = {
    U"说白了", U"说到底", U"总而言之", U"简单来说", U"话说回来",
    U"其实",   U"然而",   U"说实话",   U"总的说来",
};
constexpr std::array<std::u32string_view, 8> EXTRA_LEADERS = {
    U"说白了", U"说到底", U"总而言之", U"简单来说", U"话说回来", U"说实话", U"总的说来", U"其实",
};
// Longer words that begin with a leader word but in which 其实 is no
// leader: "其实际上" is 其 + 实际上, not the opener 其实. A sentence opening
// with one of them opens with no leader word, so nothing is cut inside it.
// Stems that also open a sentence with the leader (其实现在, 其实用不着,
// 其实属于, 其实体现) are not listed: there 其实 is the leader.
constexpr std::array<std::u32string_view, 10> LEADER_LONGER_WORDS = {
    U"其实际", U"其实质", U"其实力", U"其实施", U"其实验",
    U"其实践", U"其实例", U"其实况", U"其实用性", U"其实效性",
};
static_assert(detail::all_filled(DEDUP_LEADERS) && detail::all_filled(EXTRA_LEADERS) &&
              detail::all_filled(LEADER_LONGER_WORDS));

constexpr std::u32string_view LEADER_SEPARATORS = text::LEADER_CUT;

bool opens_with_leader(std::u32string_view s, std::u32string_view leader) {
  if (!s.starts_with(leader)) return false;
  for (std::u32string_view longer : LEADER_LONGER_WORDS) {
    if (longer.starts_with(leader) && s.starts_with(longer)) return false;
  }
  return true;
}

template <typename List>
std::u32string_view first_leader(std::u32string_view s, const List& leaders) {
  for (std::u32string_view w : leaders) {
    if (opens_with_leader(s, w)) return w;
  }
  return {};
}

std::u32string dedup_paragraph(std::u32string_view paragraph) {
  std::set<std::u32string_view> used;
  std::u32string out;
  for (const std::u32string& sentence : text::stripped_pieces(paragraph, text::SENTENCE_ENDS)) {
    std::u32string_view rest = sentence;
    std::u32string_view first;
    for (std::u32string_view w = first_leader(rest, DEDUP_LEADERS); !w.empty();
         w = first_leader(rest, DEDUP_LEADERS)) {
      if (first.empty()) first = w;
      rest.remove_prefix(w.size());
      while (!rest.empty() && LEADER_SEPARATORS.find(rest.front()) != std::u32string_view::npos) {
        rest.remove_prefix(1);
      }
    }
    if (first.empty()) {
      out += sentence;
    } else if (used.count(first) != 0) {
      out += rest;
    } else {
      used.insert(first);
      out += first;
      out += U"，";
      out += rest;
    }
  }
  return out;
}

std::u32string compress(std::u32string_view rewrited_paragraph, const facts::fact_guard& guard) {
  const std::u32string_view orig_paragraph = guard.source();
  const std::size_t orig_len = text::strip(orig_paragraph).size();
  const std::size_t before = text::strip(rewrited_paragraph).size();
  if (orig_len < 15 || !(static_cast<double>(before) > 1.5 * static_cast<double>(orig_len))) {
    return std::u32string(rewrited_paragraph);
  }
  const std::vector<std::u32string> sentences =
      text::stripped_pieces(rewrited_paragraph, text::SENTENCE_ENDS);
  if (sentences.empty()) return std::u32string(rewrited_paragraph);
  const auto target = static_cast<std::size_t>(1.2 * static_cast<double>(orig_len));

  // A sentence with a close counterpart in the source (its words, or a
  // number, Latin run or title of the source) carries the writer's facts and
  // always stays; only the others are padding to drop. A lone character
  // such as 公 or 部 is no fact, and neither is a name of the source: padding
  // about 上海 (上海是一座国际大都市。) says nothing the source says.
  detail::writers_sentences writers(guard);
  std::vector<bool> holds_fact;
  for (const std::u32string& s : sentences) holds_fact.push_back(writers.holds(s));
  std::u32string result;
  std::size_t total = 0;
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    if (!holds_fact[i]) continue;
    result += sentences[i];
    total += sentences[i].size();
  }
  for (std::size_t i = 0; i < sentences.size() && total < target; ++i) {
    if (holds_fact[i]) continue;
    result += sentences[i];
    total += sentences[i].size();
  }
  if (static_cast<double>(result.size()) < 0.8 * static_cast<double>(orig_len)) {
    const std::size_t keep = std::max<std::size_t>(
        2, static_cast<std::size_t>(0.6 * static_cast<double>(sentences.size())));
    result.clear();
    for (std::size_t i = 0; i < sentences.size(); ++i)
      if (i < keep || holds_fact[i]) result += sentences[i];
  }
  char numbers[160];
  std::snprintf(numbers, sizeof numbers, " orig:%zu before:%zu after:%zu ratio:%.2f", orig_len,
                before, result.size(), static_cast<double>(before) / static_cast<double>(orig_len));
  platform::write_console_line(std::string("[超长压缩]") + numbers);
  return result;
}

}  // namespace

std::u32string _dedup_leaders(std::u32string_view text) {
  if (text.empty()) return std::u32string(text);
  std::vector<std::u32string> paragraphs;
  for (const std::u32string& block : text::split(text, U"\n\n")) {
    // A single line break is a paragraph break of the writer's article (the
    // review route runs this over a whole article): it stays, and each line
    // has its own set of openers. A line left empty goes.
    std::vector<std::u32string> lines;
    for (const std::u32string& line : text::split(block, U"\n")) {
      std::u32string kept = dedup_paragraph(line);
      if (!text::strip(kept).empty()) lines.push_back(std::move(kept));
    }
    if (!lines.empty()) paragraphs.push_back(text::join(lines, U"\n"));
  }
  return text::join(paragraphs, U"\n\n");
}

std::u32string _strip_extra_leaders(std::u32string_view text, std::u32string_view orig) {
  if (text.empty() || orig.empty()) return std::u32string(text);
  const std::u32string t = text::strip(text);
  const std::u32string o = text::strip(orig);
  for (std::u32string_view w : EXTRA_LEADERS) {
    if (opens_with_leader(t, w) && !opens_with_leader(o, w)) {
      return text::lstrip_chars(std::u32string_view(t).substr(w.size()), LEADER_SEPARATORS);
    }
  }
  return std::u32string(text);
}

std::u32string _clean_punct_overlap(std::u32string_view text) {
  if (text.empty()) return std::u32string(text);
  static const text::regex question_stop(U"([？！])。");
  static const text::regex comma_stop(U"[，；]。");
  return comma_stop.sub(U"。", question_stop.sub(UR"(\1)", text));
}

std::u32string _tweak_sentence(std::u32string_view s) {
  return detail::apply_phrase_rows(s, TWEAK_REP);
}

std::u32string _post_structure_tweak(std::u32string_view text, std::u32string_view orig) {
  if (text.empty() || orig.empty()) return std::u32string(text);
  constexpr std::u32string_view marks = text::SENTENCE_MARKS;
  constexpr std::size_t min_len = 8;
  std::vector<std::u32string> source;
  for (const std::u32string& piece : text::cut_after(orig, marks)) {
    std::u32string s = text::strip(piece);
    if (s.size() >= min_len) source.push_back(std::move(s));
  }
  const std::vector<std::u32string> pieces = text::cut_after(text, marks);
  std::size_t aligned = 0;
  for (const std::u32string& piece : pieces)
    aligned += text::strip(piece).size() >= min_len ? 1 : 0;
  if (aligned != source.size() || aligned == 0) return std::u32string(text);

  // Short pieces ("对。") align with nothing but stay where they stood.
  std::u32string out;
  std::size_t k = 0;
  for (const std::u32string& piece : pieces) {
    const std::u32string s = text::strip(piece);
    if (s.size() < min_len) {
      out += piece;
      continue;
    }
    out += text::similarity(source[k++], s) > 0.88 ? _tweak_sentence(s) : piece;
  }
  return out;
}

const facts::text_step& clean_punct_overlap_step() {
  static const facts::text_step row{"_clean_punct_overlap", detail::of_text(_clean_punct_overlap)};
  return row;
}

const facts::text_step& compress_overlong_segment_step() {
  static const facts::text_step row{"_compress_overlong_segment",
                                    [](std::u32string_view t, const facts::fact_guard& guard) {
                                      return compress(t, guard);
                                    }};
  return row;
}

std::u32string _compress_overlong_segment(std::u32string_view rewrited_paragraph,
                                          const facts::fact_guard& guard) {
  try {
    return facts::run_step(guard, std::u32string(rewrited_paragraph), compress_overlong_segment_step());
  } catch (const std::exception&) {
    return std::u32string(rewrited_paragraph);
  }
}

}  // namespace scriv::postprocess
