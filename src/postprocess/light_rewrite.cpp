// The engine-free light rewrite: lowers a text's similarity to its source by
// a phrase table, by moving sentence boundaries while the text stays very
// close, and as a last resort by a stock opener.
#include <algorithm>
#include <array>
#include <optional>
#include <cstddef>
#include <string>
#include <vector>

#include "postprocess/internal.h"
#include "postprocess/postprocess.h"
#include "paragraph/paragraph.h"
#include "text/blocks.h"
#include "text/chars.h"
#include "text/matcher.h"
#include "text/regex.h"
#include "text/sentences.h"
#include "text/vocab.h"

namespace scriv::postprocess {

// No row changes what a sentence claims or counts: 普遍 → 大多 (universal is
// no "most") and 明显 → 显著 (a statistical claim in a paper) are gone, and
// so is 权力 → 实权 (实权 says the power is real). A row acts only where its
// result keeps the collocation; the rows that broke one in ordinary text are
// gone, each for its reason:
//   来自 → 来源于   来源于 names an abstract origin: 来自北京的客人
//   掌握 → 握有     握有 takes power or evidence: 掌握技能
//   管理 → 治理     治理 takes a disorder: 治理污染, never 治理公司
//   负责 → 掌管     对结果负责 has no 掌管
//   这块 → 这片     片 measures flat things: 这块蛋糕, 这块业务
//   开始 → 着手     着手 takes a planned task: 开始下雨
//   尤其 → 特别是   特别是 stands before a noun: 尤其重要
//   特别 → 格外     格外 stands before an adjective: 特别提醒
//   接近 → 逼近     逼近 carries a threat, and 接近一半 is a vague quantity
//   越来越 → 日渐   日渐 takes a verb of change: 越来越好
// Rows with a context: 表示 is 称 only where it says (他表示，… / 表示：),
// never in 表示热烈的欢迎; 出现 is 冒出 only before 了 (出现在舞台上 has no
// 冒出在); 增加 and 减少 become the intransitive 增多 and 变少 only at a
// clause end (增加了投入 has no 增多了投入).
constexpr std::u32string_view CLAUSE_END = text::PHRASE_CLAUSE_ENDS;
constexpr std::array<phrase_row, 53> LIGHT_SYN_REP = {{
    {U"真正的权力", U"实权"},
    {U"来自三个东西", U"靠三样东西"},
    {U"来自两个东西", U"靠两样东西"},
    {U"三个东西", U"三样东西"},
    {U"两个东西", U"两样东西"},
    {U"四个东西", U"四样东西"},
    {U"非常", U"相当"},
    {U"但是", U"不过"},
    {U"然而", U"不过"},
    {U"因此", U"所以"},
    {U"所以", U"因此"},
    {U"因为", U"由于"},
    {U"并且", U"而且"},
    {U"认为", U"觉得"},
    {U"表示", U"称", U"，,：:"},
    {U"出现", U"冒出", U"了"},
    {U"大幅度", U"大幅"},
    {U"往往", U"常常"},
    {U"大约", U"大概"},
    {U"上涨", U"走高"},
    {U"下降", U"回落"},
    {U"增加", U"增多", CLAUSE_END},
    {U"减少", U"变少", CLAUSE_END},
    {U"这样一来", U"如此"},
    {U"说白了", U"说到底"},
    {U"说白了", U"归根结底"},
    {U"你会发现", U"不难发现"},
    {U"话说回来", U"说到底"},
    {U"所以你", U"因此你"},
    {U"往深了说", U"从更深处讲"},
    {U"再看", U"再来看看"},
    {U"特别是", U"尤其是"},
    {U"自家产品", U"自己的产品"},
    {U"摆明了", U"明摆着"},
    {U"挖人", U"抢人"},
    {U"门槛一下就降低", U"入门门槛也跟着降低"},
    {U"入门入门门槛", U"入门门槛"},
    {U"格外是是", U"尤其是"},
    {U"格外是", U"尤其是"},
    {U"是是", U"是"},
    {U"抒浑水", U"蹚浑水"},
    {U"趟浑水", U"蹚浑水"},
    {U"坐享其成浑水", U"蹚浑水"},
    {U"老星", U"老将"},
    {U"二格外钟", U"二十分钟"},
    {U"说到底，不过", U"不过"},
    {U"说白了，不过", U"不过"},
    {U"这招", U"这一手"},
    {U"价格差异", U"价格差距"},
    {U"旗舰机", U"旗舰机型"},
    {U"卡得死死的", U"卡得很紧"},
    {U"向来高冷", U"一向高冷"},
    {U"从安卓阵营", U"从安卓用户群"},
}};
static_assert(detail::all_filled(LIGHT_SYN_REP));

namespace {

constexpr std::array<std::u32string_view, 14> OPENER_LEADERS = {
    U"说白了",   U"说到底", U"因此", U"所以",   U"其实", U"可以说", U"总的",
    U"总而言之", U"首先",   U"再说", U"再一个", U"我们", U"可见",   U"由此",
};
static_assert(detail::all_filled(OPENER_LEADERS));

constexpr std::u32string_view END_MARKS = text::SENTENCE_ENDS;
constexpr std::u32string_view STOCK_OPENER = U"说白了，";
constexpr double SENTENCE_STAGE_RATIO = 0.8;
constexpr std::size_t LONG_SENTENCE = 45;
constexpr std::size_t SHORT_SENTENCE = 16;

bool is_comma(char32_t c) { return text::COMMA_CUT.find(c) != std::u32string_view::npos; }

// Marks that close a quotation or a bracket: after an end mark they belong
// to the sentence the mark ends (他说：“我来了。”), never to the next one.
constexpr std::u32string_view CLOSERS = text::CLOSING_MARKS;

// The paragraph cut after every end mark and the closing marks right after
// it; what follows the last cut is a piece too. Pieces keep their white space.
std::vector<std::u32string> cut_sentences(std::u32string_view paragraph) {
  std::vector<std::u32string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < paragraph.size(); ++i) {
    if (END_MARKS.find(paragraph[i]) == std::u32string_view::npos) continue;
    std::size_t end = i + 1;
    while (end < paragraph.size() && (END_MARKS.find(paragraph[end]) != std::u32string_view::npos ||
                                      CLOSERS.find(paragraph[end]) != std::u32string_view::npos))
      ++end;
    out.emplace_back(paragraph.substr(start, end - start));
    start = end;
    i = end - 1;
  }
  if (start < paragraph.size()) out.emplace_back(paragraph.substr(start));
  return out;
}

// A sentence's own end: its last end mark and the closers after it.
std::size_t end_of_words(std::u32string_view s) {
  std::size_t k = s.size();
  while (k > 0 && (END_MARKS.find(s[k - 1]) != std::u32string_view::npos ||
                   CLOSERS.find(s[k - 1]) != std::u32string_view::npos))
    --k;
  return k;
}

// Conjunctions that join a clause to the one before it: a piece that opens
// with one (或每周三下午来反映。) is no sentence of its own.
constexpr std::u32string_view CONJUNCTIONS = U"或和并而但且及与";

// Words that open a clause which needs the clause after it: a condition
// (如果逾期，每天…), a concession (虽然…，…还是…), a cause (由于…，…), a
// time or a frame (当…时, 随着…). A cut right after one leaves a fragment.
constexpr std::array<std::u32string_view, 36> SUBORDINATORS = {
    U"如果", U"假如", U"假若", U"倘若", U"若是", U"若", U"要是", U"只要", U"只有",
    U"除非", U"一旦", U"即使", U"即便", U"哪怕", U"就算", U"虽然", U"虽说", U"尽管",
    U"固然", U"因为", U"由于", U"既然", U"当",   U"无论", U"不论", U"不管", U"为了",
    U"凡是", U"凡",   U"随着", U"等到", U"每当", U"自从", U"对于", U"关于", U"作为",
};
// Endings of a clause that is no sentence on its own: a condition or time
// (…的话, …时, …之后) or a nominal 的 phrase (…造成损害的，要承担…).
constexpr std::array<std::u32string_view, 10> DEPENDENT_ENDINGS = {
    U"的话", U"的时候", U"时", U"之前", U"之后", U"以后", U"以前", U"前提下", U"情况下", U"的",
};
// What marks a clause as the consequence of one before it.
constexpr std::array<std::u32string_view, 13> CONSEQUENCE_WORDS = {
    U"就", U"才", U"便", U"则", U"还是", U"也", U"却", U"都", U"仍", U"依然", U"那么", U"否则", U"还",
};
static_assert(detail::all_filled(SUBORDINATORS) && detail::all_filled(DEPENDENT_ENDINGS) &&
              detail::all_filled(CONSEQUENCE_WORDS));
// A clause this short before a cut is a connective or a frame (此外，
// 据了解，与此同时，): it would stand as a sentence of its own.
constexpr std::size_t SHORT_CLAUSE = 4;

template <typename List>
bool opens_with_any(std::u32string_view s, const List& list) {
  for (std::u32string_view w : list)
    if (s.starts_with(w)) return true;
  return false;
}

// True when i lies inside a quotation or bracket of s.
bool inside_pair(std::u32string_view s, std::size_t i) {
  constexpr std::u32string_view opens = U"“‘「『（(《";
  constexpr std::u32string_view closes = U"”’」』）)》";
  int depth = 0;
  for (std::size_t k = 0; k < i; ++k) {
    if (opens.find(s[k]) != std::u32string_view::npos) ++depth;
    else if (closes.find(s[k]) != std::u32string_view::npos && depth > 0) --depth;
  }
  return depth > 0;
}

// A comma between two digits groups the digits of a number (1,256,000): it
// is no clause mark.
bool is_clause_comma(std::u32string_view s, std::size_t i) {
  if (!is_comma(s[i])) return false;
  return !(i > 0 && i + 1 < s.size() && text::is_decimal_digit(s[i - 1]) &&
           text::is_decimal_digit(s[i + 1]));
}

// The sentence stages work on one paragraph; a text of several lines (a
// whole article) is handled line by line, so its paragraph breaks survive.
template <typename Stage>
std::u32string per_line(std::u32string_view text, Stage stage) {
  if (text.find(U'\n') == std::u32string_view::npos) return stage(text);
  std::vector<std::u32string> lines = text::split(text, U"\n");
  for (std::u32string& line : lines) {
    if (!text::strip(line).empty()) line = stage(line);
  }
  return text::join(lines, U"\n");
}

// Splits `text` into its leading headings (with the blank lines around
// them), the rest, and the trailing headings: head + body + tail == text.
struct heading_split {
  std::u32string_view head, body, tail;
};
heading_split around_headings(std::u32string_view text) {
  auto is_heading_line = [](std::u32string_view line) {
    const std::u32string s = text::strip(line);
    return s.empty() || paragraph::_is_heading(s);
  };
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find(U'\n', start);
    std::size_t next = nl == std::u32string_view::npos ? text.size() : nl + 1;
    if (!is_heading_line(text.substr(start, next - start))) break;
    start = next;
  }
  std::size_t end = text.size();
  while (end > start) {
    std::size_t nl = end >= 2 ? text.rfind(U'\n', end - 2) : std::u32string_view::npos;
    std::size_t line_start = nl == std::u32string_view::npos ? 0 : nl + 1;
    if (line_start < start || !is_heading_line(text.substr(line_start, end - line_start))) break;
    end = line_start;
  }
  // Blank lines alone are no heading: they stay with the body, as before.
  if (text::strip(text.substr(end)).empty()) end = text.size();
  if (text::strip(text.substr(0, start)).empty()) start = 0;
  if (end < start) end = start;
  return {text.substr(0, start), text.substr(start, end - start), text.substr(end)};
}

// The stock opener goes only before ordinary prose: never before a list
// item (1. / 2、/ 一、/ （1）/ ①), a title or a line without a sentence end
// (a heading the paragraph test does not know, such as a long notice title),
// a quotation, a greeting or address (各位来宾，大家好！ / 尊敬的… / 亲爱的…),
// a news dateline (本报讯（记者…） / 新华社北京3月5日电 / 3月15日，…) or a
// label ending in a colon (各位家长： / 活动时间：…); 说白了，各位… and
// 说白了，2。每个人… read as machine-made.
bool takes_opener(std::u32string_view opening) {
  static const text::regex list_item(
      UR"(^(?:[0-9０-９]+[.、．)）]|[一二三四五六七八九十]+[、．]|[（(][0-9０-９一二三四五六七八九十]+[）)]|第[一二三四五六七八九十0-9]+[章节条部分]|[①-⑳⑴-⒇㈠-㈩])|^[《“‘「『"'（(【\[])");
  static const std::u32string within = text::mark_class(text::OPENING_NAME_CUT, true);
  static const text::regex greeting(
      UR"(^(?:各位|诸位|尊敬的|亲爱的|敬爱的|大家好|你好|您好|同学们|朋友们|老师们|家长们|女士们|先生们|同志们|亲们|家人们|嗨|哈喽|[Hh]i\b|[Hh]ello|致)" + within + UR"({1,12}[：:]))");
  static const text::regex dateline(
      UR"(^(?:本报讯|本报|新华社|中新社|中新网|人民网|央视|央广|据)" + within + UR"({0,14}(?:报道|消息|了解|悉)|记者|)" + within + UR"({0,8}[0-9０-９一二三四五六七八九十]{1,3}月[0-9０-９一二三四五六七八九十]{1,3}日(?:电|讯|[，,\s])|[0-9０-９]{4}年[0-9０-９]{1,2}月)|^[0-9０-９])");
  if (list_item.search(opening) || greeting.search(opening) || dateline.search(opening)) return false;
  // A label: a colon before the first clause mark, close to the start.
  const std::size_t colon = opening.find_first_of(U"：:");
  if (colon != std::u32string_view::npos && colon <= 16 &&
      opening.substr(0, colon).find_first_of(text::LABEL_CLAUSE_ENDS) == std::u32string_view::npos)
    return false;
  if (paragraph::_is_heading(text::strip(opening.substr(0, opening.find(U'\n'))))) return false;
  // A bulleted item (- 线上报名：…) opens with its marker, never with words.
  if (opening.size() > 1 && text::BULLET_MARKS.find(opening[0]) != std::u32string_view::npos &&
      text::is_space(opening[1]))
    return false;
  const std::u32string first_line(opening.substr(0, opening.find(U'\n')));
  const std::u32string line = text::rstrip(first_line);
  if (line.empty()) return false;
  return text::OPENING_LINE_ENDS.find(line.back()) != std::u32string_view::npos;
}

// The text with one closing "。", unless it already ends with another end
// mark (真的吗？ stays as it is). The mark goes after the last words, before
// any trailing white space: after a blank line it would stand as a paragraph.
std::u32string closed(std::u32string_view body) {
  const std::u32string words = text::rstrip(body);
  const std::u32string_view trailing = body.substr(words.size());
  const std::u32string core = text::rstrip_chars(words, U"。");
  if (!core.empty() && text::CLOSED_TEXT_ENDS.find(core.back()) != std::u32string_view::npos)
    return core + std::u32string(trailing);
  return core + U"。" + std::u32string(trailing);
}

}  // namespace

double _sim(std::u32string_view a, std::u32string_view b) { return text::similarity(a, b); }

std::u32string _split_long_sentence(std::u32string_view paragraph) {
  std::u32string out;
  for (const std::u32string& piece : cut_sentences(paragraph)) {
    const std::u32string s = text::strip(piece);
    // The second clause comma, or a later one where the second part would
    // open with a conjunction at the second (or the comma stands inside a
    // quotation): the cut never leaves a fragment as a sentence.
    std::size_t cut = std::u32string::npos;
    if (s.size() >= LONG_SENTENCE) {
      std::size_t commas = 0;
      std::size_t clause_start = 0;
      bool dependent_open = false;  // a clause before the cut waits for its consequence
      for (std::size_t i = 0; i < s.size(); ++i) {
        if (!is_clause_comma(s, i)) continue;
        const std::u32string clause = text::strip(std::u32string_view(s).substr(clause_start, i - clause_start));
        clause_start = i + 1;
        const bool dependent = opens_with_any(clause, SUBORDINATORS) ||
                               std::ranges::any_of(DEPENDENT_ENDINGS, [&](auto e) { return clause.ends_with(e); });
        dependent_open = dependent_open || dependent;
        if (++commas < 2) continue;
        const std::u32string rest = text::lstrip(std::u32string_view(s).substr(i + 1));
        const std::u32string next_clause(std::u32string_view(rest).substr(0, rest.find_first_of(text::COMMA_CUT)));
        const bool consequence =
            dependent_open && std::ranges::any_of(CONSEQUENCE_WORDS, [&](auto w) {
              const std::size_t at = next_clause.find(w);
              return at != std::u32string::npos && at <= 4;
            });
        if (rest.empty() || CONJUNCTIONS.find(rest.front()) != std::u32string_view::npos ||
            inside_pair(s, i) || end_of_words(rest) == 0 || dependent || clause.size() <= SHORT_CLAUSE ||
            consequence || opens_with_any(rest, CONSEQUENCE_WORDS))
          continue;
        cut = i;
        break;
      }
    }
    if (cut == std::u32string::npos) {
      out += s;
      continue;
    }
    out += text::rstrip(std::u32string_view(s).substr(0, cut));
    out += U"。";
    out += text::lstrip(std::u32string_view(s).substr(cut + 1));
  }
  return out;
}

std::u32string _merge_short_sentences(std::u32string_view paragraph) {
  std::vector<std::u32string> sentences;
  for (const std::u32string& piece : cut_sentences(paragraph)) {
    std::u32string s = text::strip(piece);
    if (!s.empty()) sentences.push_back(std::move(s));
  }
  std::u32string out;
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    const std::u32string& cur = sentences[i];
    // A question or an exclamation keeps its mark: as a clause before "，"
    // it would lose it. So does a sentence that ends a quotation: the mark
    // stands inside the closing quotation mark.
    const bool asks = cur.back() == U'？' || cur.back() == U'！';
    const bool closes_quote = CLOSERS.find(cur.back()) != std::u32string_view::npos;
    if (!asks && !closes_quote && cur.size() <= SHORT_SENTENCE && i + 1 < sentences.size() &&
        sentences[i + 1].size() <= SHORT_SENTENCE) {
      out += text::rstrip_chars(cur, END_MARKS);
      out += U"，";
      out += sentences[i + 1];
      ++i;
    } else {
      out += cur;
    }
  }
  return out;
}

namespace {

// The stock opener before the first paragraph that is no heading, and the
// closing mark only after a last paragraph that is no heading (说白了，一、概况
// is no heading any more); the text as it is where no opener fits.
std::u32string with_opener(std::u32string_view text) {
  const auto [head, body, tail] = around_headings(text);
  if (body.empty()) return std::u32string(text);
  const std::u32string opening = text::lstrip(body);
  for (std::u32string_view leader : OPENER_LEADERS) {
    if (opening.starts_with(leader)) return std::u32string(text);
  }
  if (!takes_opener(opening)) return std::u32string(text);
  std::u32string out(head);
  out += STOCK_OPENER;
  out += tail.empty() ? closed(body) : std::u32string(body);
  out += tail;
  return out;
}

}  // namespace

namespace {

std::u32string light_rewrite_from(std::u32string_view text, const facts::fact_guard& guard, bool may_open) {
  using detail::phrase_table_step;
  // An empty or blank text has nothing to de-copy; an opener alone would
  // invent text.
  if (text::strip(text).empty()) return std::u32string(text);
  // A text that opens with the stock opener the source does not have came
  // through this transform before: the opener is its own, and a second run
  // leaves it as it is (the phrase table would make it 说到底, a second
  // stock opener of the article).
  const std::size_t lead = text.size() - text::lstrip(text).size();
  if (!guard.source().empty() && text.substr(lead).starts_with(STOCK_OPENER) &&
      !text::contains(guard.source(), U"说白了")) {
    const std::size_t cut = lead + STOCK_OPENER.size();
    return std::u32string(text.substr(0, cut)) + light_rewrite_from(text.substr(cut), guard, false);
  }
  // Each stage (each row of the phrase stage) runs under the guard; without
  // a source only the phrase stage runs.
  const facts::text_step phrases = phrase_table_step("LIGHT_SYN_REP", LIGHT_SYN_REP, true);
  if (guard.source().empty()) return facts::run_step(facts::no_guard(), std::u32string(text), phrases);
  const std::u32string_view orig = guard.source();

  // The ratio over a whole article is the costly part: it is measured again
  // only when a stage changed the text.
  double ratio = 0;
  std::optional<std::u32string> measured;
  auto still_close = [&](std::u32string_view t) {
    if (!measured || *measured != t) {
      measured.emplace(t);
      ratio = _sim(t, orig);
    }
    return ratio > SENTENCE_STAGE_RATIO;
  };
  const facts::text_step rows[] = {
      phrases,
      {"_split_long_sentence", detail::of_text([](std::u32string_view t) {
         return per_line(t, [](std::u32string_view p) { return _split_long_sentence(p); });
       }),
       false, still_close},
      {"_merge_short_sentences", detail::of_text([](std::u32string_view t) {
         return per_line(t, [](std::u32string_view p) { return _merge_short_sentences(p); });
       }),
       false, still_close},
      // The opener only where nothing else changed the text.
      {"light_opener", detail::of_text(with_opener), false,
       [text, may_open](std::u32string_view t) { return may_open && t == text; }},
  };
  return facts::run_steps(guard, text, rows);
}

}  // namespace

std::u32string _light_postprocess(std::u32string_view text, const facts::fact_guard& guard) {
  return light_rewrite_from(text, guard, true);
}

const facts::text_step& light_postprocess_step() {
  static const facts::text_step row{.name = "_light_postprocess",
                                    .run = [](std::u32string_view t, const facts::fact_guard& guard) {
                                      return _light_postprocess(t, guard);
                                    },
                                    .judges_itself = true};
  return row;
}

}  // namespace scriv::postprocess
