// The closing chain every finished article passes, and its two own stages:
// stock-phrase replacement and full-stop thinning.
#include "postprocess/postprocess.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "postprocess/internal.h"
#include "postprocess/punctuation.h"
#include "paragraph/paragraph.h"
#include "text/chars.h"
#include "text/cn_numerals.h"
#include "text/numtext.h"
#include "text/regex.h"
#include "text/sentences.h"
#include "text/words.h"
#include "text/vocab.h"

namespace scriv::postprocess {

// Stock phrases of generated Chinese and plainer spoken ones, none of which
// changes what a sentence says (很多人 is no 大部分人: that row is gone). A longer phrase
// stands before a shorter one it starts with; the ellipses are literal text.
// The rows that turn "adjective + 的 + noun" into another adjective phrase
// never act after a degree word: 越来越重要的作用 would become 越来越关键作用.
constexpr std::array<phrase_row, 49> hard_replacements = {{
    {U"你是否遇到过这样的情况：", U"你有没有碰过这种事："},
    {U"你是否遇到过这样的情况？", U"你有没有碰过这种事？"},
    {U"你是否遇到过这样的", U"你有没有碰过这样的"},
    {U"你是否遇到过", U"你有没有碰到过"},
    {U"你是否有过这样的经历", U"你有没有过这种经历"},
    {U"在当今社会", U"现在"},
    {U"随着社会的发展", U"这些年"},
    {U"众所周知", U"大家都知道"},
    {U"不可否认的是", U"得承认"},
    {U"也就是说", U"说白了"},
    {U"换句话说", U"换个说法"},
    {U"总而言之", U"总的来讲"},
    {U"综上所述", U"总结一下"},
    {U"由此可见", U"这么看"},
    {U"不难看出", U"看得出来"},
    {U"值得一提的是", U"还得说一句"},
    {U"需要指出的是", U"要注意的是"},
    {U"在此之后", U"这之后"},
    {U"在这之中", U"这里面"},
    {U"在此基础上", U"在这个基础上"},
    {U"并不是真的……而是……", U"不是真的……其实是……"},
    {U"并不是……而是……", U"不是……其实是……"},
    {U"不仅仅……而且……", U"不光……还……"},
    {U"充分的准备", U"足够的准备", {}, true},
    {U"重要的作用", U"关键作用", {}, true},
    {U"重要的意义", U"很重要的意义", {}, true},
    {U"严重的问题", U"大问题", {}, true},
    {U"巨大的挑战", U"很大的挑战", {}, true},
    {U"极高的", U"特别高的", {}, true},
    {U"极强的", U"特别强的", {}, true},
    {U"如果你真的相信她的话，那么她就会认为", U"你要是真信了，她就会觉得"},
    {U"如果你真的", U"你要是真的"},
    {U"如果……那么……", U"如果……就……"},
    {U"我们可以看出", U"能看出来"},
    {U"我们可以发现", U"能发现"},
    {U"人们往往会", U"人一般会"},
    {U"进行沟通", U"聊聊"},
    {U"进行处理", U"处理"},
    {U"进行分析", U"分析"},
    {U"进行思考", U"想一想"},
    {U"进行选择", U"选"},
    {U"加以利用", U"利用"},
    {U"给予帮助", U"帮忙"},
    {U"给予支持", U"支持"},
    {U"产生共鸣", U"有共鸣"},
    {U"产生矛盾", U"闹矛盾"},
    {U"产生冲突", U"起冲突"},
    {U"真正的爱人会懂得她的意思，能够看出她的讽刺", U"真正爱你的人，不用你说也懂你想要什么"},
    {U"以表达对你的关心与期望", U"来表达她的关心和期待"},
}};
static_assert(detail::all_filled(hard_replacements));

namespace {

using text::regex;
using text::regex_match;

bool is_heading_like(std::u32string_view stripped) {
  static const regex latin_numbered(UR"(^[A-Za-z0-9]+[、．.])");
  static const regex chinese_numbered(UR"(^[一二三四五六七八九十]+[、．])");
  for (std::u32string_view p : {U"标题：", U"标题:", U"===", U"== ", U"【"}) {
    if (stripped.starts_with(p)) return true;
  }
  return latin_numbered.match(stripped).has_value() || chinese_numbered.match(stripped).has_value();
}

std::u32string thin_line(const std::u32string& line) {
  const std::u32string stripped = text::strip(line);
  if (stripped.empty() || is_heading_like(stripped)) return line;
  const std::size_t k = stripped.size() <= 60 ? 2 : 3;
  std::size_t total = 0;
  for (char32_t c : stripped) total += c == U'。' ? 1 : 0;
  if (total <= k) return line;
  std::u32string out = stripped;
  std::size_t seen = 0;
  for (char32_t& c : out) {
    if (c != U'。') continue;
    ++seen;
    if (seen >= k && seen < total) c = U'，';
  }
  return out;
}

// The stripped line of `s` that ends at `end` / starts at `start`.
std::u32string line_ending_at(std::u32string_view s, std::size_t end) {
  const std::size_t nl = end == 0 ? std::u32string_view::npos : s.rfind(U'\n', end - 1);
  const std::size_t start = nl == std::u32string_view::npos ? 0 : nl + 1;
  return text::strip(s.substr(start, end - start));
}
std::u32string line_starting_at(std::u32string_view s, std::size_t start) {
  const std::size_t nl = s.find(U'\n', start);
  return text::strip(s.substr(start, (nl == std::u32string_view::npos ? s.size() : nl) - start));
}

// White space between two Chinese characters goes (the engine breaks lines
// inside sentences), except a paragraph break: a blank line, a break after a
// heading, or a break next to a line the source has as a paragraph of its
// own (a long title, a list item without an end mark).
//
// A space inside a heading line stays too (第三章 走进新时代): there it
// parts the number from the title; so does one the source writes between
// the same two characters (第二条 电动自行车应当…). And where the text has no more lines
// than the source has paragraphs, every line is one of the writer's
// paragraphs (list items without end marks, one a line).
std::u32string join_chinese_runs(std::u32string_view s, std::u32string_view source) {
  static const regex gap(UR"(([一-鿿])\s+([一-鿿]))");
  static const regex heading_start(U"^\\s*(?:#+\\s*|" + std::u32string(text::CHAPTER_SHAPE) + U"|" +
                                   std::u32string(text::NUMBERED_SHAPE) + U")");
  const std::vector<std::u32string> source_paragraphs =
      source.empty() ? std::vector<std::u32string>{} : paragraph::split_paragraphs(source);
  auto in_source = [&source_paragraphs](const std::u32string& line) {
    return !line.empty() && std::ranges::find(source_paragraphs, line) != source_paragraphs.end();
  };
  const bool lines_are_paragraphs =
      !source_paragraphs.empty() && paragraph::split_paragraphs(s).size() <= source_paragraphs.size();
  return gap.sub(
      [&](const regex_match& m) -> std::u32string {
        const std::u32string_view subj = m.subject();
        const std::u32string_view run = subj.substr(m.start() + 1, m.end() - m.start() - 2);
        const std::size_t breaks = static_cast<std::size_t>(std::ranges::count(run, U'\n'));
        if (breaks >= 2) return m.group(0);
        if (breaks == 0) {
          // The writer's own space (第二条 电动自行车…): the source has it
          // between the same two characters.
          if (text::contains(source, m.group(0))) return m.group(0);
          const std::u32string line = line_ending_at(subj, m.start() + 1) + line_starting_at(subj, m.start() + 1);
          if (heading_start.search(line) && paragraph::_is_heading(text::strip(line))) return m.group(0);
          if (in_source(text::strip(std::u32string(line_ending_at(subj, m.start() + 1)) +
                                    std::u32string(run) + line_starting_at(subj, m.end() - 1))))
            return m.group(0);
        }
        if (breaks == 1 && lines_are_paragraphs) return m.group(0);
        if (breaks == 1) {
          const std::u32string before = line_ending_at(subj, m.start() + 1);
          if (paragraph::_is_heading(before) || in_source(before) ||
              in_source(line_starting_at(subj, m.end() - 1)))
            return m.group(0);
        }
        return m.group(1) + m.group(2);
      },
      s);
}

// 当…时 is a when-frame only where 当 opens it as a word of its own and 时
// closes it as one: not 当地, 当天, 当年, 应当, 相当, nor 小时, 同时, 及时,
// nor a clock time (3时, 三时).
bool is_when_frame(const regex_match& m) {
  const text::word_dictionary& words = text::words();
  const std::u32string_view subj = m.subject();
  const std::size_t open = m.start(), close = m.end(1);
  if (!words.ok() || words.word_after(subj, open) != U"当") return false;
  if (words.word_before(subj, close + 1) != U"时") return false;
  const char32_t before = subj[close - 1];
  return !text::is_decimal_digit(before) && !text::cn_numeral_value(before);
}

// A number's doubled unit (5元元) keeps one, unless the second begins a word
// with what follows (36个个体户, 5个个人账户): there it is no doubling.
std::u32string drop_doubled_units(std::u32string_view s, const regex& doubled_unit) {
  const text::word_dictionary& words = text::words();
  if (!words.ok()) return std::u32string(s);
  return doubled_unit.sub(
      [&words](const regex_match& m) -> std::u32string {
        const std::u32string_view subj = m.subject();
        const std::size_t second = m.start(2) + 1;
        const char32_t unit = subj[second];
        // A word of more units alone (元元) is the doubling itself.
        for (std::size_t n = 2; n <= 8 && second + n <= subj.size(); ++n) {
          const std::u32string_view w = subj.substr(second, n);
          if (w.find_first_not_of(unit) != std::u32string_view::npos && words.frequency(w) > 0)
            return m.group(0);
        }
        return m.group(1) + m.group(2);
      },
      s);
}

// 首先/其次/再次 with their comma are stock markers of generated text, in
// the machine's own 首先…其次…最后 as anywhere else: they go, and what they
// introduced stands as its own clause.
std::u32string drop_stock_markers(std::u32string_view s) {
  static const regex markers(UR"((?:首先|其次|再次)[，。])");
  return markers.sub(U"", s);
}

// Underscores are markdown or placeholder leftovers, except one inside a
// Latin word (snake_case, file_name), which the punctuation step kept too.
std::u32string drop_underscores(std::u32string_view s, const regex& underscores) {
  auto latin = [](char32_t c) {
    return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
  };
  return underscores.sub(
      [&latin](const regex_match& m) -> std::u32string {
        const std::u32string_view subj = m.subject();
        if (m.start() > 0 && m.end() < subj.size() && latin(subj[m.start() - 1]) &&
            latin(subj[m.end()]))
          return std::u32string(m.group(0));
        return U"";
      },
      s);
}

// Tildes are markdown leftovers, except one that joins the bounds of a range
// (10%~20%, 3k~5k, 5天~7天): a number, with its sign or a unit of up to two
// characters, before it and a digit after it.
std::u32string drop_tildes(std::u32string_view s, const regex& tildes) {
  return tildes.sub(
      [](const regex_match& m) -> std::u32string {
        const std::u32string_view subj = m.subject();
        std::size_t after = m.end();
        while (after < subj.size() && subj[after] == U' ') ++after;
        if (after < subj.size() && (subj[after] == U'-' || subj[after] == U'−')) ++after;
        if (after >= subj.size() || !text::is_decimal_digit(subj[after])) return U"";
        std::size_t k = m.start();
        while (k > 0 && subj[k - 1] == U' ') --k;
        for (std::size_t unit = 0; unit <= 2 && k > 0; ++unit, --k) {
          if (text::is_decimal_digit(subj[k - 1])) return std::u32string(m.group(0));
          if (text::is_space(subj[k - 1]) ||
              text::RANGE_UNIT_STOPS.find(subj[k - 1]) != std::u32string_view::npos)
            break;
        }
        return U"";
      },
      s);
}

// The light rewrite's stock opener stands at most once in an article: on
// every paragraph it is itself the machine-written pattern. Only where the
// source opens no paragraph with it (nor with 也就是说, which the phrase
// table turns into it), so the writer's own openers stay.
std::u32string drop_repeated_openers(std::u32string_view s, std::u32string_view source) {
  std::atomic<bool> seen{false};
  return keep_one_stock_opener(s, source, seen);
}

// A speaker tag is the engine's role label, unless the writer wrote 用户 as
// a subject there (用户这两年增长很快): the source holds 用户 with the same
// word after it.
std::function<std::u32string(const regex_match&)> keep_writers_subject(std::u32string_view source) {
  return [source](const regex_match& m) -> std::u32string {
    constexpr std::u32string_view TAG = U"用户";
    const std::u32string_view subj = m.subject();
    std::u32string probe(TAG);
    if (m.start() + TAG.size() < subj.size()) probe += subj[m.start() + TAG.size()];
    return text::contains(source, probe) ? m.group(0) : std::u32string();
  };
}

// A greeting or self-introduction at the start is the engine's, unless the
// source opens the same way or holds its words (我是一名退休教师。), or the
// sentence rewords one of the source's (我是昨天下午到的。 for 我昨天下午到的。),
// and never when what follows it goes on with a comma: then it is the
// subject of a clause (我是张三，来自北京。), and removing it would leave
// "，来自北京。". Any other opening 我是… sentence goes (我是第一次来。).
bool writers_opener(const regex& opener, const regex_match& m, std::u32string_view source) {
  const std::u32string_view rest = m.subject().substr(m.end());
  if (rest.starts_with(U"，") || rest.starts_with(U",")) return true;
  if (opener.match(source)) return true;
  const std::u32string words = text::strip(m.group(0));
  return !source.empty() && (text::contains(source, words) || facts::has_counterpart(words, source));
}

}  // namespace

std::u32string keep_one_stock_opener(std::u32string_view text, std::u32string_view source,
                                     std::atomic<bool>& opener_seen) {
  constexpr std::u32string_view opener = U"说白了，";
  if (!text::contains(text, opener)) return std::u32string(text);
  for (const std::u32string& p : paragraph::split_paragraphs(source)) {
    if (p.starts_with(U"说白了") || p.starts_with(U"也就是说")) return std::u32string(text);
  }
  std::vector<std::u32string> lines = text::split(text, U"\n");
  for (std::u32string& line : lines) {
    const std::size_t lead = line.size() - text::lstrip(line).size();
    if (std::u32string_view(line).substr(lead).starts_with(opener) && opener_seen.exchange(true))
      line.erase(lead, opener.size());
  }
  return text::join(lines, U"\n");
}

namespace detail {

namespace {

using facts::text_step;
using text::contains;

// A row that runs only when `literal` occurs in the text at all.
std::function<bool(std::u32string_view)> holding(std::u32string_view literal) {
  return [literal](std::u32string_view t) { return contains(t, literal); };
}
std::function<bool(std::u32string_view)> holding_any(std::u32string_view chars) {
  return [chars](std::u32string_view t) { return holds_any(t, chars); };
}

// The chain's first stage: the stock-phrase table, then the patterns, each a
// row of its own outside what the source writes verbatim (a quotation, a
// heading), each run only when its literal part occurs at all.
std::vector<text_step> hard_replace_steps() {
  static const regex not_really(UR"(并不是真的([^，。]+)，而是([^，。]+))");
  static const regex by_way_of(UR"(通过([^，。]{2,20})的方式来)");
  static const regex in_course_of(UR"(在([^，。]{2,15})的过程中)");
  static const regex doubled_plainly(UR"((说白了)[，。]?\s*\1)");
  static const regex when_clause(UR"(当([^，。]{3,30})时([，。]))");
  auto pattern = [](std::string_view name, std::u32string_view literal, const regex& re,
                    std::u32string_view repl) -> text_step {
    return {name, of_text([&re, repl](std::u32string_view part) { return re.sub(repl, part); }), true,
            holding(literal)};
  };
  // A frame pattern rewrites only its frame's own words (当…时, 在…的过程中):
  // what stands inside the frame is carried over as its groups hold it, so a
  // number or a Latin run the source writes may stand there (当气温超过35度时)
  // and stays verbatim. A frame word inside a protected span stays.
  using rewrite_fn = std::function<std::u32string(const regex_match&)>;
  auto frame = [](std::string_view name, std::u32string_view literal, const regex& re,
                  rewrite_fn rewrite) -> text_step {
    return {name,
            [&re, rewrite](std::u32string_view t, const facts::fact_guard& g) {
              const std::vector<facts::span> spans =
                  g.source().empty() ? std::vector<facts::span>{} : g.protected_spans(t);
              auto touches_span = [&spans](std::size_t a, std::size_t b) {
                auto it = std::lower_bound(spans.begin(), spans.end(), a,
                                           [](const facts::span& sp, std::size_t at) { return sp.end <= at; });
                return a < b && it != spans.end() && it->start < b;
              };
              return re.sub(
                  [&](const regex_match& m) -> std::u32string {
                    std::size_t at = m.start();
                    for (std::size_t k = 1; k <= m.group_count(); ++k) {
                      if (!m.matched(k)) continue;
                      if (touches_span(at, m.start(k))) return m.group(0);
                      at = m.end(k);
                    }
                    return touches_span(at, m.end()) ? m.group(0) : rewrite(m);
                  },
                  t);
            },
            false, holding(literal)};
  };
  auto template_of = [](std::u32string_view templ) -> rewrite_fn {
    return [templ](const regex_match& m) { return m.expand(templ); };
  };
  return {
      phrase_table_step("hard_replacements", hard_replacements),
      frame("reduce_ai_hard_replace 并不是真的…而是", U"并不是真的", not_really,
            template_of(UR"(不是真的\1，其实是\2)")),
      frame("reduce_ai_hard_replace 通过…的方式来", U"通过", by_way_of, template_of(UR"(用\1来)")),
      frame("reduce_ai_hard_replace 在…的过程中", U"的过程中", in_course_of, template_of(UR"(在\1的时候)")),
      pattern("reduce_ai_hard_replace 说白了说白了", U"说白了", doubled_plainly, UR"(\1)"),
      frame("reduce_ai_hard_replace 当…时", U"当", when_clause, [](const regex_match& m) -> std::u32string {
        return is_when_frame(m) ? m.group(1) + U"的时候" + m.group(2) : m.group(0);
      }),
      {"reduce_ai_hard_replace 首先/其次/再次", of_text(drop_stock_markers), false,
       [](std::u32string_view t) { return contains(t, U"首先") || contains(t, U"其次") || contains(t, U"再次"); }},
  };
}

text_step thinning_step() {
  return {"reduce_ai_stage4_visual", of_text([](std::u32string_view t) {
            std::vector<std::u32string> lines = text::split(t, U"\n");
            for (std::u32string& line : lines) line = thin_line(line);
            return text::join(lines, U"\n");
          })};
}

// The generation leftovers, each a row, run only when their literal part
// occurs at all.
void add_leftover_steps(std::vector<text_step>& rows) {
  static const regex heading_marks(UR"(^#{1,6}\s*)", regex::multiline);
  static const regex underscores(UR"(_{1,3})");
  static const regex tildes(UR"(~{1,2})");
  static const regex placeholders(UR"([｛{_【\[\s]*NUM[_]?\d+[｝}_】\]\s]*)");
  static const regex braces(UR"([{｛｝}])");
  // A comma after the tag goes with it: a clause never starts with "，".
  static const regex speaker_at_line(UR"(^用户(?:[，,]|(?=[。！？\s]|说实话|有一次|我|他|她|你|这|那)))",
                                     regex::multiline);
  static const regex speaker_after_end(UR"((?<=。|！|？)用户(?=说实话|有一次|我|他|她|你|这|那))");
  static const regex edit_note(
      UR"((^|\n)\s*(?:修改说明|改稿说明|改写说明|精简说明|写作说明)[：:][^\n]*)");
  static const regex length_note(
      UR"((^|\n)\s*(?:已?精简至|已?压缩至|本文已精简)[0-9０-９]{2,6}\s*字[^\n]*)");
  static const regex leftover_note(UR"((^|\n)\s*有时候还会出现这种[^\n]*)");
  static const regex greeting_intro(
      UR"(^\s*(?:[Hh]i|[Hh]ello|嗨|哈喽|大家好|各位朋友|朋友们|你好)[，,。．.!！：:\s]{0,4}[^\n]{0,20}?我是([^\n，。！？]{1,12})(?:[。．！]|$)\s*)");
  // The light rewrite's stock opener may stand before it (说白了，我是第一次来。):
  // it goes with the sentence it was put before.
  static const regex self_intro(UR"(^\s*(?:说白了，)?我是([^\n，。！？]{1,12})(?:[。．！]|$)\s*)");
  static const regex letter_opening(
      UR"(^\s*(?:亲爱的|尊敬的|敬爱的)[^，,。．！!]{0,15}[，,。．！!]\s*(?:大家好|各位好|你们好)?[，,。．！!\s]{0,4}(?:公历)?[0-9０-９]{4}年?[^\n。！]{0,25}[。．]?\s*)");
  static const regex audience_greeting(
      UR"(^\s*(?:大家好|各位朋友|朋友们|亲爱的读者|观众朋友们|家人们)[，,。．！!]{1,3}[^\n。！]{0,30}[。．]?\s*)");
  static const regex doubled_unit(U"(" + std::u32string(text::NUMBER_TOKEN) +
                                  UR"()([两元块斤斛石个])\2)");

  rows.push_back({"heading_marks",
                  [](std::u32string_view t, const facts::fact_guard& g) {
                    const bool keep = !g.source().empty() && source_has_heading_marks(g.source());
                    return drop_heading_marks(t, heading_marks, keep);
                  },
                  false, holding_any(U"#")});
  rows.push_back({"drop_underscores", of_text([](std::u32string_view t) { return drop_underscores(t, underscores); }),
                  false, holding_any(U"_")});
  rows.push_back({"drop_tildes", of_text([](std::u32string_view t) { return drop_tildes(t, tildes); }), false,
                  holding_any(U"~")});
  rows.push_back({"number_placeholders", of_text([](std::u32string_view t) { return placeholders.sub(U"", t); }),
                  true, holding(U"NUM")});
  rows.push_back({"braces", of_text([](std::u32string_view t) { return braces.sub(U"", t); }), true,
                  holding_any(U"{｛｝}")});
  rows.push_back({"speaker_tags",
                  [](std::u32string_view t, const facts::fact_guard& g) {
                    const std::u32string_view source = g.source();
                    return speaker_after_end.sub(keep_writers_subject(source),
                                                 speaker_at_line.sub(keep_writers_subject(source), t));
                  },
                  false, holding(U"用户")});
  // Each kind of note a row of its own, under the one name.
  const std::pair<std::function<bool(std::u32string_view)>, const regex*> notes[] = {
      {holding(U"说明"), &edit_note},
      {[](std::u32string_view t) { return contains(t, U"精简") || contains(t, U"压缩至"); }, &length_note},
      {holding(U"有时候还会出现这种"), &leftover_note},
  };
  for (const auto& [when, note] : notes)
    rows.push_back({"edit_notes", of_text([note](std::u32string_view t) { return note->sub(U"\n", t); }), false,
                    when});
  // Each kind of opening a row of its own, under the one name.
  for (const regex* opener : {&greeting_intro, &self_intro, &letter_opening, &audience_greeting}) {
    rows.push_back({"openers", [opener](std::u32string_view t, const facts::fact_guard& g) {
                      std::u32string out(t);
                      if (const auto m = opener->match(t); m && !writers_opener(*opener, *m, g.source()))
                        out.erase(0, m->end());
                      return out;
                    }});
  }
  rows.push_back({"drop_repeated_openers",
                  [](std::u32string_view t, const facts::fact_guard& g) {
                    // Without a source nothing tells the writer's openers.
                    return g.source().empty() ? std::u32string(t) : drop_repeated_openers(t, g.source());
                  },
                  false, holding(U"说白了，")});
  rows.push_back({"drop_doubled_units",
                  of_text([](std::u32string_view t) { return drop_doubled_units(t, doubled_unit); }), false,
                  holding_any(U"两元块斤斛石个")});
  rows.push_back({"join_chinese_runs",
                  [](std::u32string_view t, const facts::fact_guard& g) { return join_chinese_runs(t, g.source()); },
                  false, [](std::u32string_view t) { return std::ranges::any_of(t, text::is_space); }});
}

}  // namespace

}  // namespace detail

std::u32string reduce_ai_hard_replace(std::u32string_view text) {
  if (text.empty()) return std::u32string(text);
  return facts::run_steps(facts::no_guard(), text, detail::hard_replace_steps());
}

std::u32string reduce_ai_stage4_visual(std::u32string_view text, const facts::fact_guard& guard) {
  if (text.empty()) return std::u32string(text);
  const facts::text_step rows[] = {
      detail::punctuation_step(std::make_shared<const detail::punctuation_evidence>(guard.source())),
      detail::thinning_step()};
  return facts::run_steps(guard, text, rows);
}

std::u32string reduce_ai_post_process(std::u32string_view text, const facts::fact_guard& guard) {
  if (text.empty()) return std::u32string(text);
  // The normalisation runs before the echo-block removal and again before
  // the thinning, which needs its full stops.
  const facts::text_step punctuate =
      detail::punctuation_step(std::make_shared<const detail::punctuation_evidence>(guard.source()));
  std::vector<facts::text_step> rows = detail::hard_replace_steps();
  rows.push_back(punctuate);
  rows.push_back(strip_echo_blocks_step());
  rows.push_back(punctuate);
  rows.push_back(detail::thinning_step());
  detail::add_leftover_steps(rows);
  rows.push_back(cn_percent_to_arabic_step());
  return facts::run_steps(guard, text, rows);
}

const facts::text_step& reduce_ai_post_process_step() {
  static const facts::text_step row{.name = "reduce_ai_post_process",
                                    .run = [](std::u32string_view t, const facts::fact_guard& guard) {
                                      return reduce_ai_post_process(t, guard);
                                    },
                                    .judges_itself = true};
  return row;
}

}  // namespace scriv::postprocess
