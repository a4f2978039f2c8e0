// The answer audit: what of its source a paragraph's final text changed.
#include <algorithm>
#include <array>
#include <cctype>
#include <unordered_map>

#include "checks/measures.h"
#include "checks/terms.h"
#include "text/chars.h"
#include "text/sentences.h"
#include "text/utf8.h"
#include "text/vocab.h"
#include "text/words.h"

namespace scriv::checks {
namespace {

using kind = answer_change::kind;

bool starts_at(std::u32string_view s, std::size_t pos, std::u32string_view w) {
  return pos <= s.size() && s.substr(pos, w.size()) == w;
}
bool ends_at(std::u32string_view s, std::size_t pos, std::u32string_view w) {
  return pos >= w.size() && pos <= s.size() && s.substr(pos - w.size(), w.size()) == w;
}

// Words before a number that make it an estimate (近百人, 约30人, 上千家).
constexpr std::array<std::u32string_view, 12> APPROX_BEFORE = {
    U"将近", U"接近", U"大约", U"大概", U"差不多", U"约莫", U"近", U"约", U"上", U"逾", U"数", U"成"};
// 上, 数 and 成 estimate only before a place (上千家, 数百人, 成千上万), so they are
// the audit's own and no approximation word before any number.
static_assert(text::of_vocabulary(APPROX_BEFORE, text::APPROX_PART, {U"上", U"数", U"成"}));
// What an answer may write for 逾 and 余 (逾百家 as 超过一百家).
constexpr std::array<std::u32string_view, 4> MORE_THAN = {U"超过", U"多达", U"不止", U"以上"};
// ... and after it, past its unit or measure word (30人左右, 百余家).
// How far before a number, within its clause, an estimate word may stand.
constexpr std::size_t APPROX_REACH = 10;
constexpr std::array<std::u32string_view, 4> APPROX_AFTER = {U"左右", U"上下", U"开外", U"出头"};
// 开外 (五十开外) is an estimate the audit reads, no word that makes a count.
static_assert(text::of_vocabulary(APPROX_AFTER, text::FOLLOWER_PART, {U"开外"}));
// Words after a number that make it a bound (三年以下, 10人以上).
constexpr std::array<std::pair<std::u32string_view, char32_t>, 8> BOUNDS = {{
    {U"以下", U'下'}, {U"以内", U'下'}, {U"之内", U'下'}, {U"以上", U'上'},
    {U"之上", U'上'}, {U"之下", U'下'}, {U"以外", U'外'}, {U"开外", U'上'}}};
// The part of a period a date or an era names (19世纪中叶, 80年代初, 3月上旬),
// with the part it stands for: 中叶 and 中期 say one thing.
constexpr std::array<std::pair<std::u32string_view, char32_t>, 16> PERIODS = {{
    {U"上半叶", U'前'}, {U"下半叶", U'后'}, {U"中叶", U'中'}, {U"中期", U'中'}, {U"初期", U'初'},
    {U"早期", U'初'}, {U"末期", U'末'}, {U"末年", U'末'}, {U"晚期", U'末'}, {U"上旬", U'上'},
    {U"中旬", U'旬'}, {U"下旬", U'下'}, {U"前期", U'前'}, {U"后期", U'后'}, {U"初", U'初'},
    {U"末", U'末'}}};

// A number of a text as the audit compares it: its value, what it measures
// (a unit of `text::UNIT_WORDS` in the form it compares as; empty for a noun
// or measure word, which a rewording may change: 三次 as 三回), and the
// words around it that say how exact it is.
struct number_reading {
  const facts::fact* f = nullptr;
  std::u32string value, unit;
  std::u32string counted;  // what its key says it counts (次, 组, 年)
  bool approx = false;
  bool source_key = true;  // the source counts what it counts (its noun too)
  char32_t bound = 0, period = 0;
  std::size_t start = 0, end = 0;  // the number with those words
  bool used = false;
};

number_reading read_number(std::u32string_view text, const facts::fact& f, bool answer) {
  number_reading r;
  r.f = &f;
  r.start = f.start;
  // The noun after a measure word is no part of the number's words.
  r.end = f.noun && f.end > f.start ? f.end - 1 : f.end;
  const std::u32string_view value = number_value_of(f.key);
  r.value = std::u32string(value);
  std::u32string_view rest = std::u32string_view(f.key).substr(value.size());
  while (!rest.empty() && text::APPROX_TAILS.find(rest.front()) != std::u32string_view::npos) {
    r.approx = true;
    rest.remove_prefix(1);
  }
  if (const text::unit_word* u = text::unit_word_at(rest, 0); u && u->kinds != text::COUNT)
    r.unit = std::u32string(u->compared());
  if (r.unit == U"周") r.unit = U"星期";  // 两周 is 两个星期
  r.counted = std::u32string(rest);
  for (char32_t c : f.text)
    if (text::APPROX_TAILS.find(c) != std::u32string_view::npos) r.approx = true;
  // An estimate word stands before the number, in its clause (近百人,
  // 大约持续1.5小时), or after it past its noun's first characters (30人左右).
  for (std::size_t back = 0; back <= APPROX_REACH && back <= f.start && !r.approx; ++back) {
    const std::size_t at = f.start - back;
    if (back > 0 && (!text::is_cjk(text[at]))) break;
    for (std::u32string_view w : APPROX_BEFORE) {
      if (!ends_at(text, at, w)) continue;
      // 上, 数 and 成 are estimates only right before a magnitude (上千家,
      // 数万人), never in 楼上3人 or 上3次.
      if (w == U"上" || w == U"数" || w == U"成") {
        if (back > 0 || f.text.empty() || text::MAGNITUDE_CHARS.find(f.text.front()) == std::u32string_view::npos)
          continue;
      }
      // Away from the number it is a word of its own (大约持续1.5小时), not
      // part of one (近期免冠照片4张).
      if (back > 0 && text::words().word_before(text, at) != w) continue;
      r.approx = true;
      if (back == 0) r.start = f.start - w.size();
      break;
    }
  }
  if (answer)
    for (std::size_t back = 0; back <= 2 && back <= f.start && !r.approx; ++back)
      for (std::u32string_view w : MORE_THAN)
        if (ends_at(text, f.start - back, w)) r.approx = true;
  for (std::size_t skip = 0; skip <= 2 && f.end + skip <= text.size(); ++skip) {
    const std::size_t p = f.end + skip;
    bool found = false;
    for (std::u32string_view w : APPROX_AFTER)
      if (starts_at(text, p, w)) {
        r.approx = true;
        r.end = p + w.size();
        found = true;
        break;
      }
    if (found || (p < text.size() && !text::is_cjk(text[p]))) break;
  }
  for (const auto& [w, b] : BOUNDS)
    if (starts_at(text, r.end, w)) {
      r.bound = b;
      r.end += w.size();
      break;
    }
  if (answer && r.bound == U'上') r.approx = true;  // 300万颗以上 for 超过300万颗
  std::size_t p = r.end;
  if (starts_at(text, p, U"代")) ++p;  // 80年代初
  for (const auto& [w, part] : PERIODS)
    if (starts_at(text, p, w)) {
      r.period = part;
      r.end = p + w.size();
      break;
    }
  return r;
}

// `answer`: the text read is the answer, which may say an estimate more
// ways than the source is read by (逾百家 as 超过一百家, 以上).
std::vector<number_reading> read_numbers(std::u32string_view text, const facts::fact_sheet& sheet, bool answer) {
  std::vector<number_reading> out;
  for (const facts::fact& f : sheet.facts)
    if (f.what == facts::fact::kind::number) out.push_back(read_number(text, f, answer));
  return out;
}

// Whether `b` says what `a` says: the same fact, or the same value with no
// other unit (1200米 as 1.2千米 is the reader's own sameness), with the same
// exactness, bound and part of a period.
bool same_value(const number_reading& a, const number_reading& b) {
  // 2个儿子 and 2个女儿 are two facts of the source: the noun tells them
  // apart. A noun the source does not write is a rewording (12条问题 as
  // 12条毛病).
  if (a.f->noun && b.f->noun && a.f->key != b.f->key && a.source_key && b.source_key) return false;
  // An age written the old way (外婆今年五十有二) is said with its unit in a
  // rewording (52岁): the value is the fact, the unit only made plain.
  const bool old_age = a.unit.empty() && a.counted.empty() && a.f->text.find(U'有') != std::u32string::npos &&
                       (b.unit.empty() || b.unit == U"岁");
  return a.value == b.value && (a.f->key == b.f->key || a.unit == b.unit || old_age);
}
// `b` says it as exactly as `a`: an estimate stays one (an exact number
// said as an estimate is a rewording's caution, no change), a bound both
// write stays the same bound (以下 answered 以上), a part of a period stays.
bool as_exact(const number_reading& a, const number_reading& b) {
  return (!a.approx || b.approx) && (!a.bound || !b.bound || a.bound == b.bound) && a.period == b.period;
}
bool same_reading(const number_reading& a, const number_reading& b) { return same_value(a, b) && as_exact(a, b); }

std::u32string words_of(std::u32string_view text, std::size_t start, std::size_t end) {
  return text::strip(text.substr(start, end - start));
}

// Where `text` is cut into pieces: after each mark in `marks`, the
// piece index of each of `readings`.
std::vector<std::size_t> piece_of(std::u32string_view text, const std::vector<number_reading>& readings,
                                  std::u32string_view marks, std::size_t& pieces) {
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i + 1 < text.size(); ++i)
    if (marks.find(text[i]) != std::u32string_view::npos && marks.find(text[i + 1]) == std::u32string_view::npos)
      starts.push_back(i + 1);
  pieces = starts.size();
  std::vector<std::size_t> out;
  for (const number_reading& r : readings)
    out.push_back(std::size_t(std::upper_bound(starts.begin(), starts.end(), r.f->start) - starts.begin()) - 1);
  return out;
}

// Piece `n` of `text` cut after `marks`, as `piece_of` cuts it.
std::u32string_view piece_text(std::u32string_view text, std::u32string_view marks, std::size_t n) {
  std::size_t start = 0, piece = 0;
  for (std::size_t i = 0; i + 1 < text.size(); ++i)
    if (marks.find(text[i]) != std::u32string_view::npos && marks.find(text[i + 1]) == std::u32string_view::npos) {
      if (piece == n) return text.substr(start, i + 1 - start);
      ++piece;
      start = i + 1;
    }
  return piece == n ? text.substr(start) : std::u32string_view();
}

// How many distinct Han characters two pieces share.
std::size_t shared_chars(std::u32string_view a, std::u32string_view b) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (text::is_cjk(a[i]) && a.substr(0, i).find(a[i]) == std::u32string_view::npos &&
        b.find(a[i]) != std::u32string_view::npos)
      ++n;
  return n;
}

// Two values of one kind that changed places between the pieces the two
// texts share (一号楼28户，二号楼35户 answered 一号楼35户，二号楼28户): each
// stands in the answer where the other stood. Asked only of texts cut into
// as many pieces, first by clauses, else by sentences.
const number_reading* swapped_value(std::u32string_view source, const std::vector<number_reading>& src,
                                    std::u32string_view answer, const std::vector<number_reading>& ans) {
  for (std::u32string_view marks : {text::AUDIT_CLAUSE_CUT, text::SENTENCE_LINE_CUT}) {
    std::size_t sp = 0, ap = 0;
    const std::vector<std::size_t> si = piece_of(source, src, marks, sp), ai = piece_of(answer, ans, marks, ap);
    if (sp != ap || sp < 2) continue;
    auto in_piece = [](const std::vector<number_reading>& rs, const std::vector<std::size_t>& at, std::size_t piece,
                       const number_reading& like) {
      for (std::size_t k = 0; k < rs.size(); ++k)
        if (at[k] == piece && same_value(rs[k], like)) return true;
      return false;
    };
    for (std::size_t x = 0; x < src.size(); ++x) {
      const std::size_t i = si[x];
      if (in_piece(ans, ai, i, src[x])) continue;
      for (std::size_t y = 0; y < ans.size(); ++y) {
        const std::size_t j = ai[y];
        if (j == i || !same_value(src[x], ans[y])) continue;
        // The answer's piece i holds, of the same unit, a value of the
        // source's piece j that the source's piece i lacks.
        // A piece reordered with its words (光绪二十四年，即1898年 answered
        // 1898年，也就是光绪二十四年) is no swap: the answer's piece i reads
        // more like the source's piece i than like its piece j.
        for (std::size_t z = 0; z < ans.size(); ++z) {
          if (ai[z] != i || ans[z].counted != src[x].counted) continue;
          if (!in_piece(src, si, j, ans[z]) || in_piece(src, si, i, ans[z])) continue;
          const std::size_t own = shared_chars(piece_text(answer, marks, i), piece_text(source, marks, i));
          if (own >= 2 && own >= shared_chars(piece_text(answer, marks, i), piece_text(source, marks, j)))
            return &src[x];
        }
      }
    }
    return nullptr;
  }
  return nullptr;
}

// The words right before and after a number (黄芪15克 has 黄芪; 40克玉米油
// has 玉米油): what it is the number of, wherever a rewording puts it.
std::vector<std::u32string_view> neighbours(std::u32string_view text, const number_reading& r) {
  std::vector<std::u32string_view> out;
  for (std::u32string_view w : {text::words().word_before(text, r.f->start), text::words().word_after(text, r.f->end)})
    if (w.size() >= 2) out.push_back(w);
  return out;
}
bool meets(const std::vector<std::u32string_view>& a, const std::vector<std::u32string_view>& b) {
  for (std::u32string_view x : a)
    if (std::find(b.begin(), b.end(), x) != b.end()) return true;
  return false;
}

// Two values of one kind that changed what they count (4个鸡蛋、40克玉米油和
// 50克低筋面粉 answered 50克玉米油、40克低筋面粉): each stands in the answer
// beside the word the other stood beside, and beside none of its own.
const number_reading* swapped_neighbours(std::u32string_view source, const std::vector<number_reading>& src,
                                         std::u32string_view answer, const std::vector<number_reading>& ans) {
  for (std::size_t x = 0; x < src.size(); ++x)
    for (std::size_t y = x + 1; y < src.size(); ++y) {
      if (src[x].counted != src[y].counted || src[x].value == src[y].value) continue;
      const auto nx = neighbours(source, src[x]), ny = neighbours(source, src[y]);
      if (nx.empty() || ny.empty() || meets(nx, ny)) continue;
      bool x_moved = false, y_moved = false;
      for (const number_reading& a : ans) {
        const auto na = neighbours(answer, a);
        if (same_value(a, src[x]) && meets(na, ny) && !meets(na, nx)) x_moved = true;
        if (same_value(a, src[y]) && meets(na, nx) && !meets(na, ny)) y_moved = true;
      }
      if (x_moved && y_moved) return &src[x];
    }
  return nullptr;
}

// Negations and prohibitions: what turns a statement into its opposite.
// The longer words first, so 不许 counts once.
constexpr std::array<std::u32string_view, 22> NEGATIONS = {
    U"禁止", U"严禁", U"不得", U"不许", U"不准", U"谢绝", U"切勿", U"请勿", U"没有", U"毫无", U"并非",
    U"不", U"没", U"未", U"无", U"非", U"勿", U"别", U"莫", U"禁", U"否", U"休"};
// Words that hold a negation character and negate nothing (不少 is many,
// 无论 is whatever, 非常 is very, 特别 is especially), and the bounds a
// number takes (不超过 is 最多, 不少于 is 至少).
constexpr std::array<std::u32string_view, 74> NOT_NEGATIONS = {
    U"不小于", U"不少于", U"不超过", U"不低于", U"不大于", U"不多于", U"不高于", U"不足", U"不到", U"不及",
    U"差不多", U"不一定",
    U"不少", U"不仅", U"不但", U"不断", U"不过", U"不久", U"不管", U"不论", U"不禁", U"不免", U"不妨",
    U"不料", U"不时", U"不只", U"不光", U"不外", U"不已", U"不停", U"不一", U"不同", U"不错", U"不住",
    U"无论", U"无数", U"无比", U"无疑", U"无非", U"无限", U"无线", U"无人机", U"无锡", U"毫无疑问",
    U"非常", U"非遗", U"除非", U"是非", U"莫过于", U"莫名", U"未来", U"否则", U"是否", U"能否", U"可否",
    U"与否", U"休息", U"休闲", U"退休", U"休假", U"特别", U"分别", U"区别", U"级别", U"类别", U"告别",
    U"离别", U"差别", U"识别", U"个别", U"性别", U"别人", U"别的", U"鉴别"};

// The comparisons a negation turns into a bound.
constexpr std::array<std::u32string_view, 8> COMPARISONS = {U"低于", U"少于", U"高于", U"多于",
                                                           U"大于", U"小于", U"超过", U"超出"};

// The negations of `text`, each word once, in text order.
std::vector<std::u32string_view> negations_in(std::u32string_view text) {
  std::vector<std::u32string_view> n;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t skip = 0;
    for (std::u32string_view w : NOT_NEGATIONS)
      if (w.size() > skip && starts_at(text, i, w)) skip = w.size();
    // 特别 and 分别 hold 别 at their end.
    if (skip == 0 && i > 0)
      for (std::u32string_view w : NOT_NEGATIONS)
        if (w.size() == 2 && w[1] == text[i] && text[i - 1] == w[0]) skip = 1;
    // 不到 bounds a number (不到5%); before anything else it negates
    // (看不到拖影).
    if (skip == 2 && starts_at(text, i, U"不到") &&
        !(i + 2 < text.size() && (text::is_decimal_digit(text[i + 2]) ||
                                  std::u32string_view(U"一二两三四五六七八九十百千万半").find(text[i + 2]) !=
                                      std::u32string_view::npos)))
      skip = 0;
    if (skip > 0) {
      i += skip;
      continue;
    }
    std::size_t len = 0;
    for (std::u32string_view w : NEGATIONS)
      if (starts_at(text, i, w)) {
        len = w.size();
        break;
      }
    // A negated comparison bounds a number (不能低于85%, 不得大于15°):
    // a rewording may say it as 至少 or 最多.
    bool bound = false;
    for (std::u32string_view w : COMPARISONS)
      for (std::size_t gap = 0; gap <= 1 && !bound; ++gap) bound = starts_at(text, i + len + gap, w);
    if (len > 0 && !bound) {
      n.push_back(text.substr(i, len));
      i += len;
    } else {
      ++i;
    }
  }
  return n;
}

// The direction of a change: up (上涨, 增加, 提高, 扩大, 盈利) or down.
constexpr std::array<std::u32string_view, 20> UP_WORDS = {
    U"上涨", U"上升", U"上扬", U"走高", U"攀升", U"回升", U"增长", U"增加", U"增多", U"提高", U"提升",
    U"升高", U"扩大", U"盈利", U"盈余", U"涨", U"升", U"增", U"多了", U"高了"};
constexpr std::array<std::u32string_view, 20> DOWN_WORDS = {
    U"下跌", U"下降", U"下滑", U"走低", U"回落", U"降低", U"减少", U"下调", U"减小", U"缩小", U"缩减",
    U"亏损", U"亏本", U"跌", U"降", U"减", U"少了", U"低了", U"萎缩", U"缩水"};

// The words of each direction in `text`, in text order.
struct directions {
  std::vector<std::u32string_view> up, down;
};
directions directions_in(std::u32string_view text) {
  directions d;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    bool is_up = false;
    for (std::u32string_view w : UP_WORDS)
      if (w.size() > len && starts_at(text, i, w)) len = w.size(), is_up = true;
    for (std::u32string_view w : DOWN_WORDS)
      if (w.size() > len && starts_at(text, i, w)) len = w.size(), is_up = false;
    if (len == 0) {
      ++i;
      continue;
    }
    (is_up ? d.up : d.down).push_back(text.substr(i, len));
    i += len;
  }
  return d;
}

// How often `w` stands in `t`.
std::size_t count_of(std::u32string_view t, std::u32string_view w) {
  std::size_t n = 0;
  for (std::size_t p = t.find(w); p != std::u32string_view::npos; p = t.find(w, p + 1)) ++n;
  return n;
}

// A word the source repeats that the answer writes with one character
// changed wherever it stood, as the name restoration reads a garbled name:
// its first characters stand and the last differs, or its last ones stand
// and the first differs (张伟明 as 张薇明). The new character is one the
// source never writes, the old one the answer never writes, and the two it
// changed are no dictionary word (建成 as 建好 is a rewording).
bool garbled_in(std::u32string_view term, std::u32string_view source, std::u32string_view answer) {
  const std::size_t n = term.size();
  if (n < 2 || answer.size() < n) return false;
  for (std::size_t i = 0; i + n <= answer.size(); ++i) {
    const std::u32string_view v = answer.substr(i, n);
    // A person's name the dictionary knows (李建国) is a name wherever a
    // character of it changed, and whatever word the change makes.
    const bool person = text::words().tag(term) == "nr";
    std::size_t diff = 0, where = 0;
    for (std::size_t k = 0; k < n; ++k)
      if (v[k] != term[k]) ++diff, where = k;
    if (diff != 1 || (!person && where != 0 && where != n - 1)) continue;
    const bool head = where == n - 1;
    const char32_t changed = v[where], was = term[where];
    if (!text::is_cjk(changed) || STOP_CHARS.find(changed) != std::u32string_view::npos) continue;
    if (source.find(changed) != std::u32string_view::npos || answer.find(was) != std::u32string_view::npos) continue;
    const std::u32string_view pair = head ? v.substr(n - 2) : v.substr(0, 2);
    if (!person && text::words().frequency(pair) > 0 && text::words().tag(pair) != "nr") continue;
    if (count_of(answer, v) < count_of(source, term)) continue;
    return true;
  }
  return false;
}

// Whether `answer` holds the Latin run `key` verbatim, or each of its
// space-separated parts as a whole (维生素D 400IU as 400IU维生素D): no
// part inside a longer run (H2O is not held by H2O2).
bool holds_run(std::u32string_view key, std::u32string_view answer) {
  auto latin = [](char32_t c) { return c < 0x80 && (std::isalnum(static_cast<int>(c)) != 0); };
  auto holds_part = [&](std::u32string_view part) {
    for (std::size_t p = answer.find(part); p != std::u32string_view::npos; p = answer.find(part, p + 1)) {
      const bool open = p == 0 || !latin(answer[p - 1]);
      const bool close = p + part.size() >= answer.size() || !latin(answer[p + part.size()]);
      if (open && close) return true;
    }
    return false;
  };
  std::size_t start = 0;
  while (start <= key.size()) {
    std::size_t cut = key.find(U' ', start);
    if (cut == std::u32string_view::npos) cut = key.size();
    if (cut > start && !holds_part(key.substr(start, cut - start))) return false;
    start = cut + 1;
  }
  return true;
}

// Whether `answer` holds some of the words of the phrase `key`, not all.
bool partly_held(std::u32string_view key, std::u32string_view answer) {
  std::size_t words = 0, held = 0, start = 0;
  while (start <= key.size()) {
    std::size_t cut = key.find(U' ', start);
    if (cut == std::u32string_view::npos) cut = key.size();
    std::u32string_view w = key.substr(start, cut - start);
    while (!w.empty() && !std::isalpha(static_cast<int>(w.back() < 0x80 ? w.back() : 0))) w.remove_suffix(1);
    if (!w.empty()) {
      ++words;
      held += holds_run(w, answer);
    }
    start = cut + 1;
  }
  return held > 0 && held < words;
}

}  // namespace

std::vector<answer_change> audit_answer(std::u32string_view source, std::u32string_view answer) {
  std::vector<answer_change> out;
  if (text::strip(answer).empty()) return out;
  const facts::fact_sheet src_sheet = facts::read_facts(source);
  const facts::fact_sheet ans_sheet = facts::read_facts(answer);

  // Values: each source number held by one of the answer's, read alike.
  std::vector<number_reading> src = read_numbers(source, src_sheet, false);
  std::vector<number_reading> ans = read_numbers(answer, ans_sheet, true);
  for (number_reading& a : ans)
    a.source_key = std::any_of(src.begin(), src.end(), [&](const number_reading& s) { return s.counted == a.counted; });
  std::vector<const number_reading*> unmatched;
  for (number_reading& s : src) {
    number_reading* hit = nullptr;
    for (number_reading& a : ans)
      if (!a.used && same_reading(s, a)) {
        hit = &a;
        break;
      }
    if (hit) {
      hit->used = s.used = true;
      continue;
    }
    unmatched.push_back(&s);
  }
  // A value the source writes twice (以上 and 以上) may stand once.
  for (const number_reading* s : unmatched) {
    bool held = false, approx_only = false, period_only = false;
    for (const number_reading& a : ans) {
      if (!same_value(*s, a)) continue;
      if (as_exact(*s, a)) {
        held = true;
        break;
      }
      if (s->approx && !a.approx) approx_only = true;
      if (a.period != s->period) period_only = true;
    }
    if (held) continue;
    const kind k = approx_only ? kind::approximation : period_only ? kind::period : kind::value;
    out.push_back({k, words_of(source, s->start, s->end)});
  }
  if (out.empty()) {
    const number_reading* moved = swapped_value(source, src, answer, ans);
    if (!moved) moved = swapped_neighbours(source, src, answer, ans);
    if (moved) out.push_back({kind::value, words_of(source, moved->start, moved->end)});
  }
  // A number the answer writes that no source number says (一个半小时 read
  // as nothing, answered 一个小时): a value of its own.
  // Only a measure counts so (一个半小时 answered 一个小时): 每年 as 一年,
  // 首个 as 第一个 and 二人 as 两人 are rewordings.
  // A value the source's changed one became is that change, not another.
  const bool changed_value = !out.empty();
  for (const number_reading& a : ans) {
    if (changed_value) break;
    if (a.used || a.unit.empty() || a.value == U"1" || a.value.starts_with(U"第")) continue;
    bool known = false;
    for (const number_reading& s : src) known = known || same_value(s, a);
    if (!known) out.push_back({kind::foreign_value, words_of(answer, a.start, a.end)});
  }

  // Codes, Latin-and-digit names and titles: verbatim.
  std::unordered_map<std::u32string, int> ans_keys;
  for (const facts::fact& f : ans_sheet.facts)
    if (f.what != facts::fact::kind::number) ++ans_keys[f.key];
  for (const facts::fact& f : src_sheet.facts) {
    if (f.what == facts::fact::kind::number) continue;
    auto it = ans_keys.find(f.key);
    if (it != ans_keys.end() && it->second > 0) {
      --it->second;
      continue;
    }
    if (it != ans_keys.end()) continue;
    if (f.what == facts::fact::kind::latin) {
      // A phrase of English words (He said) a writer may put in Chinese
      // whole; one whose words stand in part is changed (never too late to
      // learn answered never too late to start). A code or a name is one
      // run, or holds a digit or a mark inside.
      const bool phrase = f.key.find(U' ') != std::u32string::npos &&
                          std::all_of(f.key.begin(), f.key.end(), [](char32_t c) {
                            return (c < 0x80 && std::isalpha(static_cast<int>(c))) || c == U' ' || c == U'\'' ||
                                   c == U',' || c == U'.' || c == U'!' || c == U'?';
                          });
      if (!phrase ? !holds_run(f.key, answer) : partly_held(f.key, answer)) out.push_back({kind::code, f.text});
      continue;
    }
    // A title in another script (《岳陽樓記》 as 《岳阳楼记》) keeps its length.
    const bool same_length = std::any_of(ans_sheet.facts.begin(), ans_sheet.facts.end(), [&](const facts::fact& g) {
      return g.what == facts::fact::kind::title && g.key.size() == f.key.size();
    });
    if (!same_length) out.push_back({kind::code, f.text});
  }

  // Names: the source's recurring words, as the name restoration reads them,
  // that the answer writes with one character changed.
  for (const std::u32string& term : extract_key_terms(source, answer, 2)) {
    // A window across two words (成住 of 建成住宅) is no name.
    const std::size_t at = source.find(term);
    if (term.size() < 2 || !text::words().stands_as_words(source, at, at + term.size())) continue;
    if (garbled_in(term, source, answer)) out.push_back({kind::name, term});
  }

  // Negations and prohibitions.
  // One the answer lacks turns a statement around (不许钓鱼 answered
  // 可以钓鱼); one it adds is mostly a rewording (低于 as 不到, 停止 as 不再).
  // The source's first one the answer lacks names the change.
  const auto src_neg = negations_in(source), ans_neg = negations_in(answer);
  if (src_neg.size() > ans_neg.size()) {
    std::u32string_view named = src_neg.front();
    for (std::u32string_view w : src_neg)
      if (std::find(ans_neg.begin(), ans_neg.end(), w) == ans_neg.end()) {
        named = w;
        break;
      }
    out.push_back({kind::negation, std::u32string(named)});
  }

  // The direction of a change: the answer says the other one where the
  // source said one (上涨 answered 下跌); a direction left out is a rewording.
  const directions sd = directions_in(source), ad = directions_in(answer);
  if (sd.up.size() > ad.up.size() && ad.down.size() > sd.down.size())
    out.push_back({kind::direction, std::u32string(sd.up.front())});
  else if (sd.down.size() > ad.down.size() && ad.up.size() > sd.up.size())
    out.push_back({kind::direction, std::u32string(sd.down.front())});
  return out;
}

std::string change_said(const std::vector<answer_change>& changes) {
  if (changes.empty()) return {};
  std::u32string out = changes.front().what == kind::foreign_value ? U"写进了原文没有的" : U"改动了原文的";
  for (std::size_t n = 0; n < changes.size() && n < 3; ++n) out += (n ? U"、「" : U"「") + changes[n].source + U"」";
  return text::to_utf8(out);
}

coverage_gap find_answer_faults(std::u32string_view source, std::u32string_view candidate) {
  coverage_gap gap = find_coverage_gap(source, candidate);
  gap.changed = audit_answer(source, candidate);
  return gap;
}

}  // namespace scriv::checks
