// The fact reader: one left-to-right scan over the text. Titles and Latin
// runs are taken whole (a number inside them belongs to them); every other
// number is read by value, with the words before it that change what it says
// (第, a sign, 零下, a currency sign, a part of the day) and what it counts
// after it (tail, unit, or measure word and noun).
#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "facts/facts.h"
#include "facts/internal.h"
#include "paragraph/paragraph.h"
#include "platform/work_stop.h"
#include "text/chars.h"
#include "text/cn_numerals.h"
#include "text/vocab.h"
#include "text/words.h"

namespace scriv::facts {
namespace {

using std::u32string;
using std::u32string_view;
constexpr std::size_t npos = u32string::npos;

bool in(char32_t c, u32string_view set) { return set.find(c) != u32string_view::npos; }
bool ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool ascii_alnum(char32_t c) { return ascii_letter(c) || ascii_digit(c); }
bool digit(char32_t c) { return text::is_decimal_digit(c); }

constexpr u32string_view CN_DIGITS = text::CN_DIGIT_RUN_CHARS;
bool cn_char(char32_t c) { return in(c, text::CN_RUN_CHARS); }
bool cn_place(char32_t c) { return in(c, text::CN_PLACE_CHARS); }

bool starts(u32string_view s, std::size_t pos, u32string_view w) {
  return pos <= s.size() && s.substr(pos, w.size()) == w;
}
bool ends_at(u32string_view s, std::size_t end, u32string_view w) {
  return end >= w.size() && s.substr(end - w.size(), w.size()) == w;
}

// The units a 半 after them adds half of: 一倍半 is 1.5倍, 三年半 3.5年.
constexpr std::array<u32string_view, 7> HALF_UNITS = {U"倍", U"年", U"天", U"小时", U"个月",
                                                       U"岁", U"周"};

// The marks of a bound before a number (≥90分 is not 90分), each with the
// form it compares as; two-character forms first.
struct bound_row {
  u32string_view written, key;
};
constexpr std::array<bound_row, 12> BOUNDS = {{
    {U">=", U"≥"}, {U"<=", U"≤"}, {U"≥", U"≥"}, {U"≧", U"≥"}, {U"≤", U"≤"}, {U"≦", U"≤"},
    {U">", U">"}, {U"＞", U">"}, {U"<", U"<"}, {U"＜", U"<"}, {U"±", U"±"}, {U"~", U"~"},
}};
// Between two numbers a range mark joins a range (text::RANGE_MARKS); a ~
// with no number before it is "about".
using text::MEASURE_WORDS;
using text::RANGE_MARKS;

// The measure words and units 首 makes an ordinal of: 首届 is 第一届.
constexpr u32string_view FIRST_MEASURES = U"届次批位家期场轮";
static_assert(text::of_vocabulary(FIRST_MEASURES, text::UNIT_PART | text::MEASURE_PART));

// Characters that end a noun before it starts: particles, conjunctions and
// the small words that follow a counted thing.
constexpr u32string_view NOUN_STOPS =
    U"的之了和与及或都也就还在是为对把被将等中里上下着过地得而并且又从向到至比给让使由于以其这那每"
    U"各该本此共约近超逾仅只才已曾要会能可，。、；：！？…—（）()《》“”‘’\"'";

// The parts of the day before a clock time; the afternoon ones add 12 hours.
bool afternoon(u32string_view part) {
  return std::find(text::AFTERNOON_PARTS.begin(), text::AFTERNOON_PARTS.end(), part) !=
         text::AFTERNOON_PARTS.end();
}

using text::NUMERAL_WORDS;

// The units a lone 一 counts (一年, 一倍); before any other word it is an
// article or part of a word (一个问题, 统一, 一直).
constexpr std::array<u32string_view, 18> ONE_UNITS = {
    U"元", U"岁", U"倍", U"年", U"天", U"小时", U"个小时", U"分钟", U"秒", U"公里",
    U"米", U"公斤", U"吨", U"斤", U"个月", U"个百分点", U"季度", U"个季度"};

// The two lists above pick units of the vocabulary, never words of their own.
static_assert(text::of_vocabulary(HALF_UNITS, text::UNIT_PART) &&
              text::of_vocabulary(ONE_UNITS, text::UNIT_PART));

using value_text::canon;
using value_text::cn_digit_value;
using value_text::int_text;
using value_text::magnitude;
using value_text::positional;
using value_text::unit_at;
using value_text::unit_hit;

// A Chinese numeral run's value; for a vague pair (两三天, 三四万) the
// value of its first bound and `second` that of its second.
struct cn_reading {
  u32string value;
  u32string second;    // empty unless the run is a vague pair that reads as one
  bool vague = false;  // two neighbouring digits that are no number by themselves
};

struct reading {
  std::size_t start = 0, end = 0;  // the whole fact as written
  u32string value;                 // canonical value, with prefix and sign
  u32string unit;                  // what it counts, empty for none
  bool countable = true;           // false: a numeral word, no fact
  bool noun = false;               // the unit ends with the first character of a noun
  u32string value2;                // the second bound of a vague pair (两三天: 3), or empty
};

class reader {
 public:
  static constexpr std::size_t STOP_TEST_STRIDE = 1 << 15;
  explicit reader(u32string_view s) : s_(s) {}

  fact_sheet run(bool whole) {
    fact_sheet sheet;
    std::size_t i = 0;
    std::vector<reading> numbers;  // for the unit a range's first number takes
    std::vector<std::size_t> number_index;
    // A text of megabytes takes its reader a while: a request that stopped
    // meanwhile stops it.
    std::size_t next_stop_test = STOP_TEST_STRIDE;
    while (i < s_.size()) {
      if (i >= next_stop_test) {
        platform::stop_if_unwanted();
        next_stop_test = i + STOP_TEST_STRIDE;
      }
      char32_t c = s_[i];
      if (c == U'《' || c == U'〈') {
        std::size_t e = title_end(i);
        if (e != npos) {
          push(sheet, fact::kind::title, u32string(s_.substr(i, e - i)), i, e);
          i = e;
          continue;
        }
      }
      if (ascii_alnum(c) && (i == 0 || !ascii_alnum(s_[i - 1]))) {
        std::size_t e = latin_end(i);
        if (e != npos) {
          push(sheet, fact::kind::latin, latin_key(s_.substr(i, e - i)), i, e);
          i = e;
          continue;
        }
      }
      // 首届, 首次, 首批: the first (第一届, 第一次, 第一批).
      if (c == U'首' && i + 1 < s_.size() && in(s_[i + 1], FIRST_MEASURES) &&
          (i == 0 || !text::is_cjk(s_[i - 1]) || in(s_[i - 1], NOUN_STOPS))) {
        u32string key = U"第1";
        key.push_back(s_[i + 1]);
        push(sheet, fact::kind::number, std::move(key), i, i + 2);
        i += 2;
        continue;
      }
      if (digit(c) || cn_char(c)) {
        reading r = number_at(i);
        last_end_ = r.end > i ? r.end : last_end_;
        if (r.end > i && digit(c)) {
          // An identifier, read verbatim: a digit run with a leading zero
          // (0527, 007) or of five digits or more (310012, 13800138000) that
          // stands alone, with nothing before it and nothing it counts.
          std::size_t e = i;
          while (e < s_.size() && digit(s_[e])) ++e;
          bool bare = r.start == i && r.end == e && r.unit.empty();
          if (bare && (e - i >= 5 || (e - i >= 2 && *text::digit_value(s_[i]) == 0))) {
            push(sheet, fact::kind::latin, u32string(s_.substr(i, e - i)), i, e);
            i = e;
            continue;
          }
        }
        if (r.end > i) {
          if (r.countable) {
            // A range's first number counts what the second counts: 3到5天.
            number_index.push_back(sheet.facts.size());
            numbers.push_back(r);
            push(sheet, fact::kind::number, r.value + r.unit, r.start, r.end);
            sheet.facts.back().noun = r.noun;
            inherit_range_unit(sheet, numbers, number_index);
            if (!r.value2.empty()) {
              push(sheet, fact::kind::number, r.value2 + r.unit, r.start, r.end);
              sheet.facts.back().noun = r.noun;
            }
          }
          i = r.end;
          continue;
        }
      }
      ++i;
    }
    if (!whole) return sheet;
    std::vector<u32string> paragraphs = paragraph::split_paragraphs(s_);
    sheet.paragraphs = paragraphs.size();
    for (auto& p : paragraphs)
      if (paragraph::_is_heading(p)) sheet.headings.push_back(std::move(p));
    return sheet;
  }

 private:
  u32string_view s_;
  std::size_t last_end_ = npos;  // where the last number read ended

  void push(fact_sheet& sheet, fact::kind k, u32string key, std::size_t a, std::size_t b) {
    sheet.facts.push_back(fact{k, std::move(key), u32string(s_.substr(a, b - a)), a, b});
  }

  void inherit_range_unit(fact_sheet& sheet, std::vector<reading>& numbers,
                          const std::vector<std::size_t>& index) {
    if (numbers.size() < 2) return;
    reading& first = numbers[numbers.size() - 2];
    const reading& second = numbers.back();
    if (!first.unit.empty() || second.unit.empty()) return;
    std::size_t p = first.end;
    while (p < second.start && text::is_space(s_[p])) ++p;
    if (p >= second.start || !in(s_[p], RANGE_MARKS)) return;
    ++p;
    while (p < second.start && text::is_space(s_[p])) ++p;
    if (p != second.start) return;
    first.unit = second.unit;
    sheet.facts[index[index.size() - 2]].key = first.value + first.unit;
    sheet.facts[index[index.size() - 2]].noun = second.noun;
  }

  // The part of speech of the longest dictionary word that starts at `k`
  // (four characters at most); empty when no word starts there or there is
  // no dictionary.
  std::string_view tag_at(std::size_t k, std::size_t shortest = 1) const {
    const text::word_dictionary& dict = text::words();
    for (std::size_t len = std::min<std::size_t>(4, s_.size() - k); len >= shortest; --len) {
      u32string_view w = s_.substr(k, len);
      if (!std::all_of(w.begin(), w.end(), text::is_cjk)) continue;
      if (dict.frequency(w) > 0) return dict.tag(w);
    }
    return {};
  }

  // A measure word's character that begins a conjunction, adverb,
  // preposition or particle is none: 3,800所以, 30首先, 5对于.
  bool function_word_at(std::size_t k) const {
    if (k + 1 >= s_.size() || !text::is_cjk(s_[k + 1])) return false;
    std::string_view tag = tag_at(k, 2);
    return !tag.empty() && std::string_view("cdpu").find(tag.front()) != std::string_view::npos;
  }

  // What follows a measure word is its noun only where a noun starts there
  // (2个儿子, 5家公司), not a verb, conjunction or adjective (第三次获得,
  // 3,800对但, 第一部以). Without a dictionary word there, it counts.
  bool noun_may_start(std::size_t k) const {
    std::string_view tag = tag_at(k);
    return tag.empty() || tag.front() == 'n';
  }

  std::size_t title_end(std::size_t i) const {
    char32_t close = s_[i] == U'《' ? U'》' : U'〉';
    for (std::size_t j = i + 1; j < s_.size() && j < i + 120; ++j) {
      if (s_[j] == close) return j + 1;
      if (s_[j] == U'\n' || s_[j] == s_[i]) return npos;
    }
    return npos;
  }

  // The end of the Latin run at `i`, or npos when the run is a plain number
  // (digits with at most one decimal point, a clock time or ratio, a
  // fraction, or a range of two numbers), which the number reader takes.
  std::size_t latin_end(std::size_t i) const {
    constexpr u32string_view INNER = U".-_/@:&'+#?=~·";
    std::size_t j = i;
    bool letter = false;
    u32string marks;
    std::size_t parts = 1;
    for (;;) {
      while (j < s_.size() && ascii_alnum(s_[j])) letter |= ascii_letter(s_[j++]);
      std::size_t k = j;
      while (k < s_.size() && in(s_[k], INNER)) ++k;
      if (k > j && k < s_.size() && ascii_alnum(s_[k])) {
        marks.append(s_.substr(j, k - j));
        ++parts;
        j = k;
        continue;
      }
      // One space between two Latin words: iPhone 15 Pro Max, GB/T 7714.
      if (j < s_.size() && s_[j] == U' ' && j + 1 < s_.size() && ascii_alnum(s_[j + 1])) {
        bool next_letter = false;
        for (std::size_t m = j + 1; m < s_.size() && ascii_alnum(s_[m]); ++m)
          next_letter |= ascii_letter(s_[m]);
        if (letter || next_letter) {
          marks.push_back(U' ');
          ++parts;
          j = j + 1;
          continue;
        }
      }
      break;
    }
    // C++, C#: the marks that close a name.
    if (letter)
      while (j < s_.size() && (s_[j] == U'+' || s_[j] == U'#')) ++j;
    if (letter) return j;
    if (marks.empty()) return npos;
    if (marks.size() == 1 && in(marks[0], U".:/")) return npos;
    // -5~-3℃, -10--5度: a range whose second bound has its sign.
    if (marks.size() == 2 && in(marks[0], U"-~") && marks[1] == U'-' && parts == 2) return npos;
    if (marks.size() == 1 && (marks[0] == U'-' || marks[0] == U'~')) {
      // 300-500 is a range; 010-62753333 (a leading zero), long parts and
      // two parts of four digits or more that count nothing (2345-6789) are codes.
      std::size_t dash = s_.find(marks[0], i);
      u32string_view a = s_.substr(i, dash - i), b = s_.substr(dash + 1, j - dash - 1);
      bool counted = unit_at(s_, j).has_value() || (j < s_.size() && in(s_[j], MEASURE_WORDS));
      bool code = a.size() >= 4 && b.size() >= 4 && !counted;
      if (a.size() <= 5 && b.size() <= 5 && a[0] != U'0' && b[0] != U'0' && !code) return npos;
    }
    return j;
  }

  static u32string latin_key(u32string_view run) {
    u32string out;
    for (char32_t c : run) {
      if (text::is_space(c)) {
        if (!out.empty() && out.back() != U' ') out.push_back(U' ');
      } else {
        out.push_back(c);
      }
    }
    return out;
  }

  // What stands before a number and changes what it says: a sign (-5, 负5,
  // 零下5), a currency sign, 第 and a part of the day. Returns the new start.
  std::size_t prefixes(std::size_t start, u32string& prefix, bool& negative,
                       u32string_view& day_part) const {
    std::size_t p = start;
    // A dash is a sign only where no number or unit stands before it
    // (为-5℃, 气温-3℃, but 10%-15% and 3元-5元 are ranges).
    const bool after_number = last_end_ != npos && p >= 1 && last_end_ == p - 1;
    if (p > 0 && in(s_[p - 1], U"-－−") &&
        (p == 1 || text::is_space(s_[p - 2]) ||
         in(s_[p - 2], U"（(，,：:、；;=为至到是约达~～“\"「-－−") ||
         (text::is_cjk(s_[p - 2]) && !after_number))) {
      negative = true;
      --p;
    } else if (p > 0 && s_[p - 1] == U'负') {
      negative = true;
      --p;
    } else if (ends_at(s_, p, U"零下")) {
      negative = true;
      p -= 2;
    }
    if (p > 0 && in(s_[p - 1], text::CURRENCY_SIGNS)) {
      prefix = u32string(1, text::half_width_currency(s_[p - 1]));
      --p;
    }
    if (p > 0 && s_[p - 1] == U'第') {
      prefix = U"第" + prefix;
      --p;
    }
    // A bound: ≥90分, <0.05, ±0.5, ~20% (a ~ right after a number is a range).
    for (const auto& b : BOUNDS) {
      if (!ends_at(s_, p, b.written)) continue;
      if (b.key == U"~" && last_end_ != npos && last_end_ + 1 == p) break;
      prefix = u32string(b.key) + prefix;
      p -= b.written.size();
      break;
    }
    std::size_t q = p;
    while (q > 0 && s_[q - 1] == U' ') --q;
    for (auto part : text::DAY_PARTS)
      if (ends_at(s_, q, part)) {
        day_part = part;
        break;
      }
    return p;
  }

  // Reads a run of Chinese numerals at `i` (两 and 〇 included); returns
  // its end.
  std::size_t cn_run_end(std::size_t i) const {
    std::size_t j = i;
    while (j < s_.size() && cn_char(s_[j])) ++j;
    return j;
  }

  // Where the first two neighbouring digits stand that make a run a vague
  // pair (三四万, 两三: no number by themselves), or npos.
  static std::size_t vague_pair_at(u32string_view run) {
    if (run.size() != 2 && std::none_of(run.begin(), run.end(), cn_place)) return npos;
    for (std::size_t k = 0; k + 1 < run.size(); ++k)
      if (in(run[k], text::CN_COUNTING_DIGITS) && in(run[k + 1], text::CN_COUNTING_DIGITS)) return k;
    return npos;
  }

  // The value of a Chinese numeral run, vague for 三四万, 五六十 (two
  // neighbouring digits that are no number by themselves).
  cn_reading cn_value(u32string_view run) const {
    cn_reading out;
    bool place = std::any_of(run.begin(), run.end(), cn_place);
    if (const std::size_t k = vague_pair_at(run); k != npos) {
      out.vague = true;
      // 两三天 is 2 to 3 days, 三四万 30,000 to 40,000, 十五六 15 to 16: the
      // run without its second digit, then without its first. A run with a
      // second pair (一二一二万) is no such range and stays as written: asked
      // before reading either bound, since trying every pair in turn would
      // double the work with each digit of a long run.
      u32string low(run), high(run);
      low.erase(k + 1, 1);
      high.erase(k, 1);
      if (vague_pair_at(low) == npos && vague_pair_at(high) == npos) {
        out.value = cn_value(low).value;
        out.second = cn_value(high).value;
        return out;
      }
      out.value = u32string(run);
      return out;
    }
    if (!place) {
      out.value = run.size() == 1 ? int_text(cn_digit_value(run[0])) : positional(run);
    } else if (run == U"两") {
      out.value = U"2";
    } else {
      // 两 at the very start counts as 2 before any place character; 〇 is 零.
      u32string r(run);
      if (r[0] == U'两') r[0] = U'二';
      out.value = int_text(text::cn_run_value(r));
    }
    return out;
  }

  // A clock time "h:mm" after the hour `hour` read at `p` (the position
  // after the hour's numerals), or nothing.
  bool clock_after(std::size_t& p, long long hour, u32string_view day_part, u32string& out) const {
    std::size_t q = p;
    bool by_point = starts(s_, q, U"点"), by_hour = starts(s_, q, U"时");
    bool colon = !by_point && !by_hour && q < s_.size() && in(s_[q], U":∶：") && q + 1 < s_.size() &&
                 digit(s_[q + 1]);
    if (!by_point && !by_hour && !colon) return false;
    if (by_hour && q + 1 < s_.size() && in(s_[q + 1], U"间候期代光节段辰刻")) return false;
    ++q;
    long long minute = -1;
    std::size_t m = q;
    if (starts(s_, q, U"半")) {
      minute = 30;
      m = q + 1;
    } else if (starts(s_, q, U"整") || (by_point && starts(s_, q, U"钟"))) {
      minute = 0;
      m = q + 1;
    } else {
      std::size_t e = q;
      while (e < s_.size() && digit(s_[e])) ++e;
      if (e > q && e - q <= 2) {
        minute = 0;
        for (std::size_t k = q; k < e; ++k) minute = minute * 10 + *text::digit_value(s_[k]);
        m = e;
      } else {
        e = cn_run_end(q);
        if (e > q && e - q <= 3) {
          cn_reading v = cn_value(s_.substr(q, e - q));
          if (!v.vague) {
            minute = std::stoll(std::string(v.value.begin(), v.value.end()));
            m = e;
          }
        }
      }
      // 这一点十分重要: a 十分 before more words is "very", not ten past.
      if (minute >= 0 && (starts(s_, q, U"十分") || starts(s_, q, U"万分")) && q + 2 < s_.size() &&
          text::is_cjk(s_[q + 2]) && !starts(s_, q + 2, U"钟"))
        minute = -1, m = q;
      if (minute >= 0 && !colon) {
        if (starts(s_, m, U"分钟")) return false;  // 3点5分钟 is no clock time
        if (starts(s_, m, U"分")) ++m;
        else if (!by_point || day_part.empty()) minute = -1;  // 三点五 is a decimal
      }
    }
    if (colon && minute < 0) return false;
    if (minute < 0) {
      // 下午3点, 15时: the full hour. A 点 without a part of the day counts.
      if (by_point && day_part.empty()) return false;
      minute = 0;
      m = q;
    }
    if (minute > 59 && !colon) return false;
    if (colon && (m - q != 2 || hour > 24 || minute > 59)) return false;  // a ratio
    if (!day_part.empty() && afternoon(day_part) && hour < 12) hour += 12;
    if (day_part == U"中午" && hour < 6) hour += 12;
    u32string mm = int_text(minute);
    if (mm.size() < 2) mm = U"0" + mm;
    out = int_text(hour) + U":" + mm;
    p = m;
    return true;
  }

  // A number as written at a place, before what surrounds it is read.
  struct core {
    std::size_t end = 0;
    bool cn = false;  // written in numerals
    cn_reading value;
    u32string run;  // the numeral run, empty for digits
  };

  // The value of a number (digits or numerals) at `p`.
  core core_at(std::size_t p) const {
    core out;
    if (digit(s_[p])) {
      u32string ip, fp;
      std::size_t j = p;
      while (j < s_.size() && digit(s_[j])) ip.push_back(U'0' + *text::digit_value(s_[j++]));
      // Digit groups: 1,200 and 1,256,000 (a group is exactly three digits).
      if (ip.size() <= 3)
        while (j + 3 < s_.size() && s_[j] == U',' && digit(s_[j + 1]) && digit(s_[j + 2]) &&
               digit(s_[j + 3]) && (j + 4 >= s_.size() || !digit(s_[j + 4]))) {
          for (std::size_t k = j + 1; k <= j + 3; ++k)
            ip.push_back(U'0' + *text::digit_value(s_[k]));
          j += 4;
        }
      if (j + 1 < s_.size() && in(s_[j], U".．") && digit(s_[j + 1])) {
        ++j;
        while (j < s_.size() && digit(s_[j])) fp.push_back(U'0' + *text::digit_value(s_[j++]));
      }
      // 18万, 1.5亿, 3千: the magnitudes after digits (white space between allowed).
      std::size_t k = j;
      while (k < s_.size() && s_[k] == U' ') ++k;
      int shift = 0;
      std::size_t mk = k;
      while (mk < s_.size() && magnitude(s_[mk]) >= 2) shift += magnitude(s_[mk++]);
      if (shift > 0) j = mk;
      out.end = j;
      out.value.value = canon(ip, fp, shift);
      return out;
    }
    out.cn = true;
    std::size_t j = cn_run_end(p);
    // 三十两银子: a 两 that closes a run is the unit of weight.
    // 一两个人 is one or two people.
    if (j > p + 1 && s_[j - 1] == U'两' &&
        !(j < s_.size() && (in(s_[j], MEASURE_WORDS) || unit_at(s_, j))))
      --j;
    out.run = u32string(s_.substr(p, j - p));
    out.end = j;
    // 八十有三, 十有五: the classical 有 joins tens and units (83, 15).
    if (out.run.back() == U'十' && starts(s_, j, U"有") && j + 1 < s_.size() &&
        in(s_[j + 1], U"一二三四五六七八九") && (j + 2 >= s_.size() || !cn_char(s_[j + 2]))) {
      out.value = cn_value(out.run + s_[j + 1]);
      out.end = j + 2;
      out.run = u32string(s_.substr(p, out.end - p));
      return out;
    }
    out.value = cn_value(out.run);
    return out;
  }

  // What stands before a number and changes what it says.
  struct lead {
    u32string prefix;  // 第, a bound, a currency sign
    bool negative = false;
    u32string_view day_part;
    u32string sign() const { return prefix + (negative ? U"-" : U""); }
  };

  // A fraction or a percent after the number `n` read at `i`: 三分之一,
  // 百分之五, 1/3. Fills `r` and returns true when one stands there.
  bool fraction(const core& n, const lead& before, reading& r) const {
    const std::size_t p = n.end;
    if (starts(s_, p, U"分之") && p + 2 < s_.size() && (digit(s_[p + 2]) || cn_char(s_[p + 2]))) {
      const core d = core_at(p + 2);
      std::size_t e = d.end;
      u32string num = d.value.value;
      u32string num2 = d.value.vague ? d.value.second : u32string();
      if (d.cn && starts(s_, e, U"点") && e + 1 < s_.size() && in(s_[e + 1], CN_DIGITS)) {
        std::size_t f = e + 1;
        while (f < s_.size() && in(s_[f], CN_DIGITS)) ++f;
        num = canon(num, positional(s_.substr(e + 1, f - e - 1)), 0);
        e = f;
      }
      r.end = e;
      const u32string& value = n.value.value;
      if (value == U"100") r.value = num, r.unit = U"%";
      else if (value == U"1000") r.value = num, r.unit = U"‰";
      else r.value = num + U"/" + value, num2 = num2.empty() ? num2 : num2 + U"/" + value;
      r.value = before.sign() + r.value;
      if (!num2.empty()) r.value2 = before.sign() + num2;
      return true;
    }
    if (!n.cn && p + 1 < s_.size() && s_[p] == U'/' && ascii_digit(s_[p + 1])) {
      std::size_t e = p + 1;
      while (e < s_.size() && ascii_digit(s_[e])) ++e;
      r.end = e;
      r.value = before.sign() + n.value.value + U"/" +
                canon(u32string(s_.substr(p + 1, e - p - 1)), U"", 0);
      return true;
    }
    return false;
  }

  // A clock time or a ratio after the number `n` read at `i`: 15:30,
  // 下午3点半, 15时30分, 3:1, 1∶200, 3比1. Fills `r` and returns true when one
  // stands there.
  bool clock_or_ratio(std::size_t i, const core& n, const lead& before, reading& r) const {
    const std::size_t p = n.end;
    const u32string& value = n.value.value;
    // A lone 一 before 时 is a moment (一时), not one o'clock.
    bool moment = n.cn && n.run.size() == 1 && before.day_part.empty() && starts(s_, p, U"时");
    // So is a value after a relation sign: 当x=1时 is "when", not one o'clock.
    if (before.day_part.empty() && starts(s_, p, U"时") && i > 0 && in(s_[i - 1], U"=＝<>≈≤≥≠"))
      moment = true;
    if (!n.value.vague && !moment && value.find(U'.') == npos && value.size() <= 2) {
      std::size_t q = p;
      u32string clock;
      long long hour = std::stoll(std::string(value.begin(), value.end()));
      if (clock_after(q, hour, before.day_part, clock)) {
        r.end = q;
        r.value = before.prefix + clock;
        return true;
      }
    }
    if (!n.cn && p + 1 < s_.size() && in(s_[p], U":∶：") && digit(s_[p + 1])) {
      std::size_t e = p + 1;
      u32string b;
      while (e < s_.size() && digit(s_[e])) b.push_back(U'0' + *text::digit_value(s_[e++]));
      r.end = e;
      r.value = before.prefix + value + U":" + canon(b, U"", 0);
      return true;
    }
    if (starts(s_, p, U"比") && p + 1 < s_.size() && digit(s_[p + 1]) == digit(s_[i]) &&
        (digit(s_[p + 1]) || cn_char(s_[p + 1]))) {
      const core b = core_at(p + 1);
      if (b.end > p + 1 && !unit_at(s_, b.end)) {
        r.end = b.end;
        r.value = before.prefix + value + U":" + b.value.value;
        return true;
      }
    }
    return false;
  }

  // A decimal in numerals after the run `n`: 三点五 (not 三点五分, a clock
  // time read before). Moves `p` past it and returns true when one stands there.
  bool cn_decimal(core& n, std::size_t& p) const {
    if (!n.cn || n.value.vague || !starts(s_, p, U"点") || p + 1 >= s_.size() ||
        !in(s_[p + 1], CN_DIGITS))
      return false;
    u32string& value = n.value.value;
    std::size_t f = p + 1;
    while (f < s_.size() && in(s_[f], CN_DIGITS)) ++f;
    int shift = 0;
    while (f < s_.size() && magnitude(s_[f]) >= 4) shift += magnitude(s_[f++]);
    value = canon(value, positional(s_.substr(p + 1, f - p - 1)), 0);
    if (shift > 0) {
      std::size_t dot = value.find(U'.');
      u32string ip = dot == npos ? value : value.substr(0, dot);
      u32string fp = dot == npos ? U"" : value.substr(dot + 1);
      value = canon(ip, fp, shift);
    }
    p = f;
    return true;
  }

  // What the number ending at `p` counts: a tail (30多), then a unit or a
  // measure word and noun; sets `r`'s end, unit and noun. Returns the unit,
  // or the measure word with its noun's first character, without the tail;
  // empty when nothing is counted.
  u32string counted_after(core& n, std::size_t p, bool& decimal, reading& r) const {
    std::size_t q = p;
    u32string tail;
    if (q < s_.size() && in(s_[q], text::APPROX_TAILS)) {
      tail = s_[q] == U'余' ? U"多" : u32string(1, s_[q]);
      ++q;
    }
    std::size_t u = q;
    if (!n.cn)
      while (u < s_.size() && s_[u] == U' ') ++u;
    u32string unit;
    std::size_t unit_end = npos;
    if (auto hit = unit_at(s_, u); hit && !starts(s_, u, U"分之")) {
      unit = hit->key;
      unit_end = hit->end;
    } else if (u < s_.size() && in(s_[u], MEASURE_WORDS) && !function_word_at(u)) {
      unit = u32string(1, s_[u]);
      unit_end = u + 1;
      if (unit_end < s_.size() && text::is_cjk(s_[unit_end]) && !in(s_[unit_end], NOUN_STOPS) &&
          !cn_char(s_[unit_end]) && noun_may_start(unit_end)) {
        unit.push_back(s_[unit_end]);
        r.noun = true;
        ++unit_end;
      }
    }
    const bool counted = unit_end != npos;
    // 一倍半, 三年半: half a unit more.
    u32string& value = n.value.value;
    if (counted && tail.empty() && value.find(U'.') == npos && unit_end < s_.size() &&
        s_[unit_end] == U'半' &&
        std::find(HALF_UNITS.begin(), HALF_UNITS.end(), u32string_view(unit)) != HALF_UNITS.end()) {
      value += U".5";
      ++unit_end;
      decimal = true;
    }
    if (counted) {
      r.end = unit_end;
      r.unit = tail + unit;
    } else if (!tail.empty()) {
      r.end = q;
      r.unit = tail;
    }
    return counted ? unit : u32string();
  }

  // Numeral words and lone numerals are no facts unless they count
  // something: 十分重要, 统一, 一个问题, 两者. `unit` is what counted_after
  // found (empty: nothing), `head_ordinal` a 头一 read as 第一.
  bool numeral_counts(std::size_t i, const u32string& run, const u32string& unit,
                      bool head_ordinal, const reading& r) const {
    const bool counted = !unit.empty();
    if (run.size() == 1) {
      const char32_t c = run[0];
      bool countable = counted;
      if (c == U'零' || c == U'〇') countable = false;
      else if (c == U'一')
        countable = head_ordinal ||
                    (counted && std::find(ONE_UNITS.begin(), ONE_UNITS.end(), unit) != ONE_UNITS.end());
      // 那一年, 这一天, 每一年, 同一天: after a demonstrative 一 picks one
      // out, it counts nothing (那年 says the same).
      if (c == U'一' && r.start == i && i > 0 && in(s_[i - 1], U"那这哪每同某")) countable = false;
      // 一到两个人: the first bound of a range counts what the second counts.
      if (!counted && r.end + 1 < s_.size() && in(s_[r.end], U"到至") &&
          (digit(s_[r.end + 1]) || cn_char(s_[r.end + 1])))
        countable = true;
      // 十分重要, 万分感谢: an adverb, not ten points.
      if ((c == U'十' || c == U'万') && unit == U"分" && r.end < s_.size() && text::is_cjk(s_[r.end]))
        countable = false;
      return countable;
    }
    if (std::find(NUMERAL_WORDS.begin(), NUMERAL_WORDS.end(), u32string_view(run)) !=
        NUMERAL_WORDS.end())
      return counted;
    if (!std::any_of(run.begin(), run.end(), cn_place) && run.find_first_of(U"〇零") == npos)
      return counted;  // 略知一二, 五四运动 count nothing
    return true;
  }

  // The number at `i`: what stands before it, its value, then what follows
  // it (a fraction, a clock time or ratio, a decimal in numerals, what it
  // counts), and whether a numeral word counts anything at all.
  reading number_at(std::size_t i) {
    reading r;
    lead before;
    r.start = prefixes(i, before.prefix, before.negative, before.day_part);
    const bool head_ordinal = r.start == i && i > 0 && s_[i - 1] == U'头' && s_[i] == U'一' &&
                              (i + 1 >= s_.size() || !cn_char(s_[i + 1]));
    if (head_ordinal) r.start = i - 1;
    core n = core_at(i);
    r.end = n.end;
    if (fraction(n, before, r) || clock_or_ratio(i, n, before, r)) return r;

    std::size_t p = n.end;
    bool decimal = cn_decimal(n, p);
    r.end = p;
    const u32string unit = counted_after(n, p, decimal, r);
    if (n.cn && !decimal && before.prefix.find(U'第') == npos && !before.negative)
      r.countable = numeral_counts(i, n.run, unit, head_ordinal, r);

    u32string& prefix = before.prefix;
    // 一季度 is the first quarter (第一季度).
    if (r.unit == U"季度" && prefix.find(U'第') == npos) prefix = U"第" + prefix;
    // 头一回 is 第一次.
    if (head_ordinal) {
      prefix = U"第" + prefix;
      if (r.unit == U"回") r.unit = U"次";
    }
    r.value = before.sign() + n.value.value;
    if (n.value.vague && !n.value.second.empty()) r.value2 = before.sign() + n.value.second;
    return r;
  }
};

}  // namespace

fact_sheet read_facts(std::u32string_view text) { return reader(text).run(true); }

std::vector<fact> read_facts_only(std::u32string_view text) {
  return std::move(reader(text).run(false).facts);
}

}  // namespace scriv::facts
