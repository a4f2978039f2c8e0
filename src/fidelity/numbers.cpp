#include "fidelity/numbers.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "fidelity/lock_internal.h"
#include "text/blocks.h"
#include "text/chars.h"
#include "text/cn_numerals.h"
#include "text/needles.h"
#include "text/numtext.h"
#include "text/regex.h"
#include "text/sentences.h"
#include "text/vocab.h"

namespace scriv::fidelity {

namespace {

using detail::npos;

// A Chinese numeral run: digits (〇 among them: 二〇一九), place characters,
// 两 where a place character follows it (两百, 三万两千; a 两 after a number
// is a tael), and a decimal part after 点 (十二点五, 零点五万) whose digits no
// 十, 百 or 千 follows (三点五十分 is a time) and no further 点 (一点一点 is
// "little by little").
const text::regex& NUM_RE() {
  static const std::u32string digits = std::u32string(text::CN_DIGIT_CHARS) + U"〇";
  static const text::regex re(std::u32string(text::GROUPED_NUMBER_TOKEN) +
                              U"\\s*(万|亿|千|百)?|(?:[" + digits +
                              std::u32string(text::CN_PLACE_CHARS) + U"]|两(?=[百千万亿]))+(?:点[" +
                              digits + U"]+(?![十百千点])[万亿]?)?");
  return re;
}
const text::regex& source_segment_re() {
  static const text::regex re(std::u32string(text::GROUPED_NUMBER_TOKEN) +
                              U"\\s*(多|余)?\\s*(万|亿|千|百)?");
  return re;
}
const text::regex& NUM_UNIT_RE() {
  static const text::regex re(U"(" + std::u32string(text::GROUPED_NUMBER_TOKEN) +
                              U")([％%]|岁|年|欧元|欧|元|万|亿|千|百|公里|个|人|次|倍)");
  return re;
}
const text::regex& range_re() {
  static const std::u32string number = U"(" + std::u32string(text::NUMBER_TOKEN) + U")";
  static const text::regex re(number + U"\\s*([到至\\-–~～])\\s*" + number);
  return re;
}

// The value of the integer part of a Chinese numeral run (before any 点).
std::int64_t numeral_integer(std::u32string_view run) {
  return text::cn_run_value(run.substr(0, run.find(U'点')));
}

// The value of a Chinese numeral run with its decimals (十二点五 is 12.5).
double numeral_value(std::u32string_view run) {
  double v = static_cast<double>(numeral_integer(run));
  std::size_t point = run.find(U'点');
  if (point == std::u32string_view::npos) return v;
  double place = 0.1;
  for (char32_t c : run.substr(point + 1)) {
    int d = c == U'〇' ? 0 : text::CN_DIGITS(c);
    if (d < 0) break;
    v += d * place;
    place /= 10;
  }
  return v;
}

// What may follow a numeral word (十一, 千万) or a lone place character (十,
// 百) that makes it a count: every unit of two characters or more (a word of
// its own: 十分钟, 十公顷), the one-character units and measure words that
// seldom begin a word after a numeral, and the 时 of a clock (十一时). Left
// out: 分 (十分可爱), 期 (十一期间), 成 (一成不变), 代 (千代), 周, 秒 and most
// measure words, which there begin a word more often than they count.
constexpr std::u32string_view COUNT_CHARS =
    U"元块斤岁年月天日时次倍人个石斛两位台辆只件头匹条张把根支艘架套本份家所座回趟部名户米里亩"
    U"号点度级层届页章节%％";

static_assert(text::of_vocabulary(COUNT_CHARS, text::UNIT_PART | text::MEASURE_PART, {U"时"}),
              "a count word outside the vocabulary");

bool count_word_at(std::u32string_view text, std::size_t pos) {
  if (pos >= text.size()) return false;
  if (COUNT_CHARS.find(text[pos]) != std::u32string_view::npos) return true;
  const text::unit_word* u = text::unit_word_at(text, pos);
  return u && u->written.size() >= 2;
}

// A numeral run that is a word where it stands (第十一章 is a number).
bool numeral_word(std::u32string_view text, std::size_t start, std::size_t end) {
  std::u32string_view run = text.substr(start, end - start);
  bool listed = false;
  for (auto w : text::NUMERAL_WORDS) listed = listed || run == w;
  if (!listed) return false;
  if (start > 0 && text[start - 1] == U'第') return false;
  return !count_word_at(text, end);
}

// What 千 makes a unit word with: 千瓦, 千米, 千克, 千卡, 千伏, 千帕, 千焦, 千赫.
constexpr std::u32string_view KILO_UNITS = U"瓦米克卡伏帕焦赫";

// Two-character words that hold a unit at one end: a unit inside such a
// word (今年, 人们) belongs to the word, and a number put before it would
// make nonsense (今2020年).
const std::unordered_set<std::u32string>& bound_words() {
  static const std::unordered_set<std::u32string> words = [] {
    const char32_t* list[] = {
        U"今年", U"去年", U"明年", U"前年", U"后年", U"当年", U"每年", U"近年", U"往年", U"新年",
        U"同年", U"全年", U"青年", U"少年", U"老年", U"中年", U"成年", U"童年", U"晚年", U"早年",
        U"历年", U"常年", U"多年", U"那年", U"这年", U"哪年", U"某年", U"来年", U"翌年", U"元年",
        U"末年", U"周年", U"年轻", U"年代", U"年龄", U"年纪", U"年度", U"年底", U"年初", U"年终",
        U"年间", U"年份", U"年华", U"年头", U"年级", U"年会", U"年薪", U"年货", U"年夜", U"万岁",
        U"守岁", U"岁月", U"岁数", U"岁末", U"美元", U"欧元", U"日元", U"港元", U"韩元", U"公元",
        U"单元", U"纪元", U"状元", U"多元", U"元旦", U"元素", U"元首", U"元宵", U"元气", U"元件",
        U"元老", U"元帅", U"元月", U"欧洲", U"欧盟", U"欧美", U"欧式", U"西欧", U"东欧", U"北欧",
        U"南欧", U"万物", U"万分", U"万般", U"万能", U"万象", U"万众", U"万里", U"上万", U"成万",
        U"亿万", U"上亿", U"千秋", U"千古", U"千里", U"成千", U"上千", U"千克", U"千米", U"千瓦",
        U"百姓", U"百货", U"百科", U"百般", U"百合", U"百分", U"上百", U"数百", U"数千", U"数万",
        U"数亿", U"几百", U"几千", U"几万", U"几亿", U"这个", U"那个", U"哪个", U"每个", U"某个",
        U"各个", U"整个", U"个人", U"个别", U"个体", U"个性", U"个子", U"个头", U"工人", U"老人",
        U"别人", U"他人", U"本人", U"病人", U"家人", U"客人", U"主人", U"敌人", U"商人", U"男人",
        U"女人", U"诗人", U"军人", U"夫人", U"大人", U"成人", U"众人", U"世人", U"友人", U"人们",
        U"人民", U"人口", U"人员", U"人生", U"人类", U"人才", U"人物", U"人工", U"人间", U"人士",
        U"人心", U"人家", U"人性", U"人格", U"人情", U"人数", U"这次", U"那次", U"每次", U"其次",
        U"再次", U"首次", U"多次", U"屡次", U"依次", U"档次", U"层次", U"名次", U"次要", U"次日",
        U"次年", U"次序", U"次数", U"上次", U"下次", U"加倍", U"倍感", U"倍增", U"倍数"};
    return std::unordered_set<std::u32string>(std::begin(list), std::end(list));
  }();
  return words;
}

// A lone 十, 百, 千, 万 or 亿 that is part of a word (十分可爱, 老百姓, the 百
// of 百分之五) rather than a number: only one that a unit or measure word
// follows counts (十个, 万人), and not where the two make a word (千米 is a
// unit of its own, 百年 is counted).
bool lone_place_word(std::u32string_view text, std::size_t start, std::size_t end) {
  if (end != start + 1 || text::CN_PLACE_CHARS.find(text[start]) == std::u32string_view::npos)
    return false;
  if (!count_word_at(text, end)) return true;
  return bound_words().count(std::u32string{text[start], text[end]}) > 0;
}

// A unit at `idx` that a lost number may be put before: no digit or Chinese
// numeral before it (it would belong to that number) and not part of a word.
bool free_unit(std::u32string_view text, std::size_t idx, std::size_t len) {
  auto numeral = [&](char32_t c) {
    return text::is_unicode_digit(c) || text::CN_NUMERAL_CHARS.find(c) != std::u32string_view::npos;
  };
  if (idx > 0) {
    char32_t before = text[idx - 1];
    if (numeral(before)) return false;
    // A number's approximate tail before it (两百多人): the unit is that number's.
    if (idx > 1 && text::APPROX_TAILS.find(before) != std::u32string_view::npos &&
        numeral(text[idx - 2]))
      return false;
    if (bound_words().count(std::u32string{before, text[idx]})) return false;
  }
  std::size_t last = idx + len - 1;
  if (last + 1 < text.size() && bound_words().count(std::u32string{text[last], text[last + 1]}))
    return false;
  return true;
}

// The integer digits of a number token (before its point), any script.
std::u32string integer_digits(std::u32string_view token) {
  return text::ungrouped(token.substr(0, token.find(U'.')));
}

// True when `text` writes `digits` (an integer of any length) in Chinese
// numerals: its loose reading, its full reading, or any numeral run of that
// value (两百 for 200).
bool present_in_numerals(std::u32string_view text, std::u32string_view digits,
                         const std::vector<text::regex_match>& runs) {
  std::u32string loose = text::num_to_cn_digits(digits);
  if (loose.empty()) return false;
  if (text::contains(text, loose)) return true;
  std::size_t first = digits.find_first_not_of(U'0');
  if (first == std::u32string_view::npos) return text::contains(text, U"零");
  std::u32string_view significant = digits.substr(first);
  if (significant.size() > 18) return false;  // beyond any numeral reading compared here
  std::int64_t value = 0;
  for (char32_t c : significant) value = value * 10 + *text::digit_value(c);
  if (text::contains(text, text::num_to_cn_full(value))) return true;
  for (const auto& run : runs)
    if (numeral_integer(run.group()) == value) return true;
  return false;
}

}  // namespace

std::vector<std::u32string> _split_sents(std::u32string_view text) {
  return text::cut_after(text, text::SENTENCE_MARKS_ASCII, true);
}

std::vector<num_match> _num_matches(std::u32string_view text) {
  std::vector<num_match> out;
  for (const auto& m : NUM_RE().finditer(text)) {
    std::u32string t = m.group();
    std::size_t end = m.end();
    // A place character that begins a unit word (the 千 of 千瓦, 千米) is
    // that word's, not the run's: 二千五百万千瓦 counts 二千五百万.
    if (t.size() >= 2 && t.back() == U'千' && end < text.size() &&
        KILO_UNITS.find(text[end]) != std::u32string_view::npos) {
      t.pop_back();
      --end;
    }
    std::u32string stripped = text::strip(t);
    if (stripped.size() == 1 && stripped[0] != U'零' &&
        text::CN_DIGIT_CHARS.find(stripped[0]) != std::u32string_view::npos)
      continue;
    if (numeral_word(text, m.start(), end) || lone_place_word(text, m.start(), end)) continue;
    out.push_back({std::move(t), m.start(), end});
  }
  return out;
}

std::optional<double> _seg_value(std::u32string_view grouped) {
  const std::u32string seg = text::ungrouped(grouped);
  if (auto m = text::scaled_number_re().match(seg)) {
    auto v = text::read_number(m->group(1));
    if (!v) return std::nullopt;
    return *v * text::cn_place_factor(m->group(2));
  }
  return numeral_value(seg);
}

namespace {

// Both segments read and their values agree (up to rounding of decimals).
bool same_value(std::u32string_view a, std::u32string_view b) {
  std::optional<double> va = _seg_value(a), vb = _seg_value(b);
  if (!va || !vb) return false;
  return std::fabs(*va - *vb) <= 1e-9 * std::max({1.0, std::fabs(*va), std::fabs(*vb)});
}

// A source value (integer part times its 万, 亿, 千 or 百) with the first
// segment that writes it.
using source_value = std::pair<double, std::u32string>;

// The non-zero values of the source's digit numbers, in source order.
std::vector<source_value> source_values(std::u32string_view orig) {
  std::vector<source_value> values;
  std::unordered_set<double> known;
  for (const auto& m : source_segment_re().finditer(orig)) {
    std::u32string seg = text::strip(m.group());
    auto token = text::grouped_number_re().search(seg);
    if (!token) continue;
    auto n = text::read_grouped_number(token->group());
    if (!n) continue;
    double value = std::trunc(*n) * text::cn_place_factor(m.group(2));
    if (!std::isfinite(value) || value == 0.0) continue;
    if (known.insert(value).second) values.emplace_back(value, std::move(seg));
  }
  return values;
}

// Every numeral run of the rewrite worth more than 3 times or less than
// 0.33 times the nearest source value takes that value's text; the source's
// own runs and numeral words stay.
void replace_far_off_runs(std::u32string_view orig, const std::vector<source_value>& values,
                          std::u32string& out) {
  std::unordered_set<std::u32string> source_runs;
  for (auto& run : text::cn_numeral_run_re().findall(orig)) source_runs.insert(std::move(run));
  const std::u32string before = out;
  std::vector<text::regex_match> runs = text::cn_numeral_run_re().finditer(before);
  // The values in order, each with its place in `values`: the nearest one
  // is looked up, not searched for among all of them per run.
  std::map<double, std::size_t> by_value;
  for (std::size_t k = 0; k < values.size(); ++k) by_value.emplace(values[k].first, k);
  for (std::size_t i = runs.size(); i-- > 0;) {
    const auto& run = runs[i];
    std::size_t len = run.end() - run.start();
    if (len < 2) continue;
    std::u32string t = run.group();
    // The source's own numerals and numeral words are facts of the text.
    if (source_runs.count(t) || numeral_word(before, run.start(), run.end())) continue;
    std::int64_t v = numeral_integer(t);
    if (v == 0) continue;
    // The nearest value; of two as near, the one the source writes first.
    const double want = static_cast<double>(v);
    const auto above = by_value.lower_bound(want);
    std::size_t nearest = above == by_value.end() ? std::prev(above)->second : above->second;
    if (above != by_value.begin()) {
      const auto below = std::prev(above);
      const double d_below = std::fabs(below->first - want);
      const double d_above = above == by_value.end() ? d_below + 1 : std::fabs(above->first - want);
      if (d_below < d_above || (d_below == d_above && below->second < above->second)) nearest = below->second;
    }
    const source_value* best = &values[nearest];
    double ratio = static_cast<double>(v) / best->first;
    if (ratio > 3.0 || ratio < 0.33) out.replace(run.start(), len, best->second);
  }
}

// Whether a source number is lost from the rewrite: neither its text nor
// any Chinese numeral reading of it stands there. The rewrite's numeral
// runs are found again only after a change.
class lost_test {
 public:
  // `numbers`: every number text it will be asked, whose presence in `out`
  // is read in one pass (again after each change), not once per number.
  lost_test(const std::u32string& out, std::vector<std::u32string> numbers) : out_(out) {
    for (std::u32string& n : numbers) {
      std::u32string bare = text::ungrouped(n);
      needles_.push_back(std::move(n));
      needles_.push_back(std::move(bare));
    }
  }
  bool operator()(std::u32string_view n) {
    if (written(n)) return false;
    std::u32string digits = integer_digits(n);
    if (text::num_to_cn_digits(digits).empty()) return false;
    if (!current_) {
      runs_ = text::cn_numeral_run_re().finditer(out_);
      current_ = true;
    }
    return !present_in_numerals(out_, digits, runs_);
  }
  void changed() { current_ = held_current_ = false; }

 private:
  // Whether `out` holds `n` as written or ungrouped.
  bool written(std::u32string_view n) {
    if (!held_current_) {
      const std::vector<bool> found = text::occurring(needles_, out_);
      held_.clear();
      for (std::size_t i = 0; i < needles_.size(); ++i) held_[needles_[i]] = held_[needles_[i]] || found[i];
      held_current_ = true;
    }
    auto it = held_.find(std::u32string(n));
    if (it == held_.end()) return text::contains(out_, n) || text::contains(out_, text::ungrouped(n));
    auto bare = held_.find(text::ungrouped(n));
    return it->second || (bare != held_.end() && bare->second);
  }

  const std::u32string& out_;
  std::vector<std::u32string> needles_;
  std::unordered_map<std::u32string, bool> held_;
  bool held_current_ = false;
  std::vector<text::regex_match> runs_;
  bool current_ = false;
};

// A lost number the engine wrote as a vague word (搭载RTX 不少的 for
// 搭载RTX 4060的) goes back in its place: where the vague word stands
// between the two characters before the number in the source and the two
// after it.
void write_back_over_vague_words(std::u32string_view orig, std::u32string& out, lost_test& lost) {
  for (const auto& m : text::grouped_number_re().finditer(orig)) {
    if (!lost(m.group())) continue;
    std::size_t from = m.start() >= 2 ? m.start() - 2 : 0;
    std::u32string_view before = orig.substr(from, m.start() - from);
    std::u32string_view after = orig.substr(m.end(), 2);
    if (before.empty() || after.empty()) continue;
    bool written = false;
    for (std::u32string_view word : text::VAGUE_NUMBER_WORDS) {
      for (std::size_t p = out.find(word); p != npos && !written; p = out.find(word, p + 1)) {
        if (p < before.size() || out.compare(p - before.size(), before.size(), before) != 0 ||
            out.compare(p + word.size(), after.size(), after) != 0)
          continue;
        out.replace(p, word.size(), m.group());
        written = true;
        lost.changed();
      }
      if (written) break;
    }
  }
}

// A lost source number with its unit goes back before the first occurrence
// of that unit, when that unit stands free.
void write_back_before_units(std::u32string_view orig, std::u32string& out, lost_test& lost) {
  for (const auto& m : NUM_UNIT_RE().finditer(orig)) {
    std::u32string n = m.group(1), unit = m.group(2);
    // Digits joined to Latin letters name something (PM2.5年均浓度, G1234次):
    // they are no quantity of the unit after them.
    const std::size_t at = m.start(1);
    if (at > 0 && ((orig[at - 1] >= U'A' && orig[at - 1] <= U'Z') ||
                   (orig[at - 1] >= U'a' && orig[at - 1] <= U'z')))
      continue;
    if (!lost(n)) continue;
    std::size_t idx = out.find(unit);
    if (idx == npos || !free_unit(out, idx, unit.size())) continue;
    out.insert(idx, n);
    lost.changed();
  }
}

}  // namespace

std::u32string restore_numbers(std::u32string_view orig_in, std::u32string_view rewrite) {
  const std::u32string orig = detail::normalise_points(orig_in, false);
  std::u32string out = detail::normalise_points(rewrite, false);
  const std::vector<source_value> values = source_values(orig);
  if (!values.empty()) replace_far_off_runs(orig, values, out);
  std::vector<std::u32string> asked = text::grouped_number_re().findall(orig);
  for (const auto& m : NUM_UNIT_RE().finditer(orig)) asked.push_back(m.group(1));
  lost_test lost(out, std::move(asked));
  write_back_over_vague_words(orig, out, lost);
  write_back_before_units(orig, out, lost);
  return out;
}

namespace {

bool latin_joined(std::u32string_view s, const num_match& m) {
  auto letter = [](char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'); };
  return (m.start > 0 && letter(s[m.start - 1])) || (m.end < s.size() && letter(s[m.end]));
}

// The unit of measure at `pos`, one a rewrite may convert into another
// (1.2千米 for 1200米, 5000米 for 5公里, 180分钟 for 3个小时); empty for none.
std::u32string_view measure_unit_at(std::u32string_view text, std::size_t pos) {
  const text::unit_word* u = text::unit_word_at(text, pos, text::MEASURE_KINDS);
  return u ? u->written : std::u32string_view();
}

// How often each value stands among numbers (by their texts).
template <typename Numbers>
std::unordered_map<double, std::size_t> value_counts(const Numbers& numbers) {
  std::unordered_map<double, std::size_t> out;
  for (const auto& n : numbers)
    if (auto v = _seg_value(n.text)) ++out[*v];
  return out;
}

// The Han characters of the clause before a number, nearest first: at most
// six of them, within forty characters.
std::u32string clause_before(std::u32string_view s, std::size_t start) {
  std::u32string out;
  for (std::size_t p = start; p-- > 0 && start - p <= 40 && out.size() < 6;) {
    if (text::CLAUSE_BEFORE_NUMBER_CUT.find(s[p]) != std::u32string_view::npos) break;
    if (text::is_cjk(s[p])) out.push_back(s[p]);
  }
  return out;
}

// How like the place of the number starting at `a` in `sa` is the place of
// the one at `b` in `sb`: the characters of its clause before it that the
// other's holds, and of the two right before it once more (多了250 and
// 多了250 are one place, 甲厂有 and 乙厂有 two).
std::size_t place_like(std::u32string_view sa, std::size_t a, std::u32string_view sb, std::size_t b) {
  const std::u32string ca = clause_before(sa, a), cb = clause_before(sb, b);
  std::size_t n = 0;
  for (char32_t c : ca) n += cb.find(c) != std::u32string::npos;
  for (std::size_t k = 0; k < 2 && k < ca.size(); ++k) n += cb.substr(0, 2).find(ca[k]) != std::u32string::npos;
  return n;
}

}  // namespace

// The value of a numeral that 有 joins to its units (五十有二: 52), or none.
template <typename Match>
std::optional<double> tens_and_units(std::u32string_view s, const Match& n) {
  if (n.text.empty() || (n.text.back() != U'十' && n.text.back() != U'百') || n.end + 1 >= s.size() ||
      s[n.end] != U'有')
    return std::nullopt;
  std::u32string whole = n.text;
  for (std::size_t p = n.end + 1; p < s.size() && text::CN_DIGIT_CHARS.find(s[p]) != std::u32string_view::npos; ++p)
    whole.push_back(s[p]);
  if (whole.size() == n.text.size()) return std::nullopt;
  return static_cast<double>(text::cn_to_int(whole));
}

// The lock of one sentence; `keep_permutations`: a number whose value the
// source holds as often as the sentence does, standing where the source
// has another value the sentence also holds, is left (the values are only
// in another order).
std::u32string lock_numbers_pass(std::u32string_view orig, std::u32string_view rewrite, bool keep_permutations) {
  std::optional<std::vector<detail::clock_fix>> clock;  // read once, when a number would change
  // The values each side holds, read once, when a number would change.
  std::optional<std::pair<std::unordered_map<double, std::size_t>, std::unordered_map<double, std::size_t>>> held;
  return detail::fix_from_the_last(
      orig, rewrite, [&](std::u32string& out, auto& numbers, std::size_t i) {
        auto& [om, nm, pairing] = numbers;
        std::size_t k = pairing.partner(i);
        if (k == detail::npos) return;
        // Digits joined to Latin letters name something (E17, CA1501, PM2.5):
        // they and a plain number are no pair, whatever their places.
        if (latin_joined(orig, om[k]) != latin_joined(rewrite, nm[i])) return;
        if (!clock) clock = detail::clock_fixes(orig, rewrite, om, nm, pairing);
        const detail::clock_fix& time = (*clock)[i];
        if (time.replace) out.replace(time.start, time.end - time.start, time.text);
        if (time.clock || om[k].text == nm[i].text) return;
        // A number of the same value in another form (18万 for 十八万, 200 for
        // 两百) is a faithful rewrite, not damage: it keeps the rewrite's form.
        // After 百分之 the percent lock turns it into a sign, which takes the
        // source's form (30%, not 三十%).
        bool percent = nm[i].start >= 3 && rewrite.substr(nm[i].start - 3, 3) == U"百分之";
        if (!percent && same_value(om[k].text, nm[i].text)) return;
        // 有 joins tens and units in a written age or count (五十有二 is 52,
        // 八十有三 83): the rewrite's 52 is that value, and the tens alone
        // written over another value would be neither text's.
        if (tens_and_units(orig, om[k])) return;
        // A rewrite that moved a clause pairs numbers of other clauses: where
        // the sentence holds the source's value as often as the source, and
        // the rewrite's number is a source value it holds no more often, the
        // number stands in its own place when that place is at least as like
        // the place of the source number with its value as its partner's:
        // writing over it would move a value (多了1200人，达到250人). Values
        // swapped between parallel clauses (甲厂有50人，乙厂有30人) stay damage:
        // there the partner's place is the more like one.
        if (!same_value(om[k].text, nm[i].text)) {
          if (!held) held.emplace(value_counts(om), value_counts(nm));
          auto& [in_source, in_rewrite] = *held;
          const std::optional<double> want = _seg_value(om[k].text), have = _seg_value(nm[i].text);
          if (want && have && in_rewrite[*want] >= in_source[*want] && in_source.count(*have) &&
              in_rewrite[*have] <= in_source[*have]) {
            // A "sentence" of very many numbers is no prose to weigh place by place.
            if (om.size() > 64 || keep_permutations) return;
            const std::size_t partner = place_like(rewrite, nm[i].start, orig, om[k].start);
            for (std::size_t j = 0; j < om.size(); ++j)
              if (j != k && same_value(om[j].text, nm[i].text) &&
                  place_like(rewrite, nm[i].start, orig, om[j].start) >= partner)
                return;
          }
        }
        // Another number in another unit (a conversion, or both changed): the
        // source's number alone would stand in the rewrite's unit (1200千米), so
        // the source's quantity goes back whole.
        const std::u32string_view source_unit = measure_unit_at(orig, om[k].end);
        const std::u32string_view rewrite_unit = measure_unit_at(rewrite, nm[i].end);
        if (!source_unit.empty() && !rewrite_unit.empty() && source_unit != rewrite_unit) {
          out.replace(nm[i].start, nm[i].end + rewrite_unit.size() - nm[i].start,
                      om[k].text + std::u32string(source_unit));
          return;
        }
        // The source's exact value in place of the rewrite's approximation
        // (近百人 for 98人) takes the place of its approximation word too:
        // 近98人 holds neither text's fact.
        std::size_t from = nm[i].start;
        if (!text::approx_word_before(orig, om[k].start)) from -= text::approx_word_before(out, from);
        out.replace(from, nm[i].end - from, om[k].text);
      });
}

std::u32string _lock_numbers_seg(std::u32string_view orig, std::u32string_view rewrite) {
  std::u32string out = lock_numbers_pass(orig, rewrite, false);
  if (out == rewrite) return out;
  // A swapped pair is put back whole or left: an edit that loses a value
  // both the source and the rewrite hold (按3:1 for 按1:3 made 按1:1) wrote
  // one of the pair only, and the sentence is locked again leaving values
  // that are only in another order.
  auto paired = detail::pair_numbers(orig, out);
  auto before = detail::pair_numbers(orig, rewrite);
  if (!paired || !before) return out;
  const auto in_source = value_counts(paired->orig), in_rewrite = value_counts(before->rewrite);
  auto in_out = value_counts(paired->rewrite);
  for (const auto& [value, n] : in_source) {
    auto r = in_rewrite.find(value);
    if (r != in_rewrite.end() && in_out[value] < std::min(n, r->second))
      return lock_numbers_pass(orig, rewrite, true);
  }
  return out;
}

std::u32string lock_numbers(std::u32string_view orig, std::u32string_view rewrite) {
  return detail::in_point_frame(orig, rewrite, _lock_numbers_seg);
}

std::u32string lock_adhesion(std::u32string_view orig, std::u32string_view rewrite) {
  std::u32string out(rewrite);
  // What stands right after a number: a word character, or nothing (the end,
  // white space, punctuation).
  auto follower = [](std::u32string_view s, std::size_t pos) -> char32_t {
    if (pos >= s.size()) return 0;
    char32_t c = s[pos];
    if (text::is_cjk(c) || c == U'%' || c == U'％' || (c < 128 && std::isalnum(int(c)))) return c;
    return 0;
  };
  // Whole numbers are the maximal runs of digits and points; a glued
  // candidate must be one of them.
  std::unordered_set<std::u32string> source_numbers;
  for (auto [a, b] : detail::whole_number_spans(orig))
    source_numbers.emplace(orig.substr(a, b - a));
  auto spans = detail::whole_number_spans(out);
  for (const auto& m : range_re().finditer(orig)) {
    const std::u32string x = m.group(1), y = m.group(3);
    const std::u32string sep = m.group(2) == U"到" ? U"到" : U"至";
    const char32_t after_range = follower(orig, m.end());
    for (std::size_t dx = 0; dx <= 2; ++dx) {
      for (std::size_t dy = 0; dy <= 2; ++dy) {
        if (dx >= x.size() || dy >= y.size()) continue;
        std::u32string px = x.substr(0, x.size() - dx), py = y.substr(0, y.size() - dy);
        std::u32string combined = px + py;
        // A number the source writes itself is no glued range.
        if (source_numbers.count(combined)) continue;
        for (std::size_t k = 0; k < spans.size(); ++k) {
          auto [a, b] = spans[k];
          if (b - a != combined.size() || out.compare(a, b - a, combined) != 0) continue;
          if (follower(out, b) != after_range) continue;
          out.replace(a, b - a, px + sep + py);
          // The glued number is now two, and everything after it moved on
          // by the range word.
          spans[k] = {a, a + px.size()};
          for (std::size_t l = k + 1; l < spans.size(); ++l) {
            spans[l].first += sep.size();
            spans[l].second += sep.size();
          }
          spans.insert(spans.begin() + static_cast<std::ptrdiff_t>(k) + 1,
                       {a + px.size() + sep.size(), b + sep.size()});
          break;
        }
      }
    }
  }
  return out;
}

}  // namespace scriv::fidelity
