#include "fidelity/quantities.h"

#include <array>
#include <vector>

#include "fidelity/lock_internal.h"
#include "fidelity/numbers.h"
#include "text/chars.h"
#include "text/cn_numerals.h"
#include "text/numtext.h"
#include "text/regex.h"
#include "text/words.h"
#include "text/vocab.h"

namespace scriv::fidelity {

namespace {

const text::regex& VAGUE_RE() { return text::cn_vague_count_re(true); }
constexpr std::u32string_view VAGUE_UNIT = U"万亿千百十两元块斤趟倍个石斛天年次分度";
// 十 is no word of the vocabulary but a numeral's place a range may end in (几十).
static_assert(text::of_vocabulary(VAGUE_UNIT,
                                  text::UNIT_PART | text::MEASURE_PART | text::MAGNITUDE_PART,
                                  {U"十"}));
const text::regex& RANK_RE() {
  static const text::regex re(U"[从正][" + std::u32string(text::CN_DIGIT_CHARS.substr(1)) +
                              U"]品");
  return re;
}
// What the write-backs swallow before an anchor, beside digits.
bool small_numeral(char32_t c) {
  return text::CN_ZERO_DIGIT_CHARS.find(c) != std::u32string_view::npos || c == U'十';
}
using text::RANGE_WORDS;
constexpr std::u32string_view GRADE_PREFIXES = U"从正";

const text::regex& percent_word_re() {
  // Only a 百分比 followed by its number is a percentage written out.
  static const text::regex re(U"百分比\\s*(" + std::u32string(text::NUMBER_TOKEN) +
                              U"|[" + std::u32string(text::CN_COUNT_CHARS) +
                              U"]{2,}(?:\\.\\d+)?)\\s*[%％]?");
  return re;
}
const text::regex& percent_numeral_re() {
  // The numeral is read whole, with its decimals after "." or 点 (百分之十二点五).
  static const text::regex re(U"百分之([0-9" + std::u32string(text::CN_RUN_CHARS) +
                              U"]+(?:\\.\\d+|点[" + std::u32string(text::CN_ZERO_DIGIT_CHARS) + U"]+)?)");
  return re;
}

const text::regex& TAIL_RE() {
  static const text::regex re(U"(?:\\d+|[" + std::u32string(text::CN_COUNT_CHARS) + U"]+)[多几余]");
  return re;
}
constexpr std::u32string_view TAIL_NUMERALS = text::CN_COUNT_CHARS;
constexpr std::u32string_view TAILS = U"多几余";
static_assert(text::of_vocabulary(TAILS, text::APPROX_PART));

const text::regex& MAG_RE() {
  static const text::regex re(
      U"(?:好?[几数]|上)(?:十|百|千|万|亿)+(?:万亿|万|亿)?|数十|数百|数千|数万");
  return re;
}

bool contains(std::u32string_view set, char32_t c) { return set.find(c) != std::u32string_view::npos; }

// A tail match: number part and tail, with positions.
struct tail_match {
  std::u32string text;
  std::size_t start, end;
};

std::vector<tail_match> _tail_matches(std::u32string_view text) {
  std::vector<tail_match> out;
  for (const auto& m : TAIL_RE().finditer(text)) {
    std::u32string t = m.group();
    if (t.size() == 2 && contains(text::CN_DIGIT_CHARS, t[0])) continue;
    out.push_back({std::move(t), m.start(), m.end()});
  }
  return out;
}

// True when text[start, end) holds a whole number: digits not touching
// other digits or a point, Chinese numerals not touching other numerals.
bool whole_at(std::u32string_view text, std::size_t start, std::size_t end) {
  if (start == end) return false;
  if (text::is_decimal_digit(text[start])) return detail::whole_number_at(text, start, end);
  if (start > 0 && contains(TAIL_NUMERALS, text[start - 1])) return false;
  if (end < text.size() && contains(TAIL_NUMERALS, text[end])) return false;
  return true;
}

// A number part of a tail match as a whole number: its number followed by
// its tail, or (for `last`) the number alone.
bool holds_whole_seg(std::u32string_view text, std::u32string_view seg) {
  for (std::size_t p = text.find(seg); p != detail::npos; p = text.find(seg, p + 1))
    if (whole_at(text, p, p + seg.size() - 1)) return true;
  return false;
}
std::size_t rfind_whole_num(std::u32string_view text, std::u32string_view num) {
  return detail::rfind_if(text, num,
                          [&](std::size_t p) { return whole_at(text, p, p + num.size()); });
}

// The first characters of the currencies written X元 (美元, 港元, 日元, 加元).
constexpr std::u32string_view FOREIGN_YUAN = U"美港日欧韩台澳新加";
// True when a currency word starts right after a number ending at `end`, or
// one character later (3亿 美元).
bool currency_after(std::u32string_view s, std::size_t end) {
  for (std::size_t at = end; at < s.size() && at <= end + 1; ++at)
    // Any currency word, each a synonym of another (美元 and 美金, 港元 and
    // 港币, 元 and 块钱); 角 is no currency of its own, an amount in 角 no
    // synonym of one in 元.
    if (text::unit_word_at(s, at, text::CURRENCY)) return true;
  return false;
}

std::u32string lock_yuan_seg(std::u32string_view orig, std::u32string_view rewrite) {
  // The rewrite's added currency: 人民币, or a 元 of its own (the 元 of 美元
  // or 港元 names another currency, and taking it away would leave 美).
  auto tail_of = [&](std::u32string_view s, std::size_t end) -> std::u32string_view {
    if (text::contains(s.substr(end, 3), U"人民币")) return U"人民币";
    std::size_t yuan = s.substr(end, 2).find(U'元');
    if (yuan == detail::npos || (yuan == 1 && contains(FOREIGN_YUAN, s[end]))) return {};
    // A 元 that opens a word the source writes (12项元分析, 元数据) is the
    // word's, no currency.
    const std::size_t at = end + yuan;
    if (at + 1 < s.size() && text::is_cjk(s[at + 1]) && text::contains(orig, s.substr(at, 2)))
      return {};
    return U"元";
  };
  return detail::fix_from_the_last(orig, rewrite,
                                   [&](std::u32string& out, auto& numbers, std::size_t i) {
                                     auto& [om, nm, pairing] = numbers;
                                     std::u32string_view n_tail = tail_of(out, nm[i].end);
                                     if (n_tail.empty()) return;
                                     std::size_t k = pairing.partner(i);
                                     // A source amount in any currency word (美金, 港币, 块钱)
                                     // keeps the rewrite's synonym of it.
                                     if (k == detail::npos || currency_after(orig, om[k].end)) return;
                                     // A yuan sign before the source's amount (¥312.40) is
                                     // the same currency as the 元 after the rewrite's.
                                     if (om[k].start > 0 && (orig[om[k].start - 1] == U'¥' ||
                                                             orig[om[k].start - 1] == U'￥'))
                                       return;
                                     if (n_tail == U"人民币") {
                                       out.erase(nm[i].end, 3);
                                     } else {
                                       out.erase(out.find(U'元', nm[i].end), 1);
                                     }
                                   });
}

std::u32string lock_tail_seg(std::u32string_view orig, std::u32string_view rewrite) {
  return detail::fix_from_the_last(orig, rewrite,
                                   [&](std::u32string& out, auto& numbers, std::size_t i) {
                                     auto& [om, nm, pairing] = numbers;
                                     if (_tail_after(out, nm[i].end).empty()) return;
                                     std::size_t k = pairing.partner(i);
                                     if (k != detail::npos && _tail_after(orig, om[k].end).empty())
                                       out.erase(nm[i].end, 1);
                                   });
}

std::u32string lock_magnitude_seg(std::u32string_view orig, std::u32string_view rewrite) {
  std::u32string out(rewrite);
  std::vector<text::regex_match> om = MAG_RE().finditer(orig), nm = MAG_RE().finditer(rewrite);
  if (om.empty() || om.size() != nm.size()) return out;
  auto glued = [](std::u32string_view s, std::size_t start) {
    return start > 0 &&
           (contains(text::CN_NUMERAL_CHARS, s[start - 1]) || text::is_decimal_digit(s[start - 1]));
  };
  detail::clause_pairing pairing(orig, rewrite, detail::starts_of(om), detail::starts_of(nm));
  for (std::size_t i = nm.size(); i-- > 0;) {
    if (glued(rewrite, nm[i].start())) continue;
    std::size_t k = pairing.partner(i);
    if (k == detail::npos || glued(orig, om[k].start())) continue;
    std::u32string src = om[k].group();
    if (src != nm[i].group()) out.replace(nm[i].start(), nm[i].end() - nm[i].start(), src);
  }
  return out;
}

std::u32string lock_quantifier_seg(std::u32string_view orig, std::u32string_view rewrite) {
  return detail::fix_from_the_last(orig, rewrite,
                                   [&](std::u32string& out, auto& numbers, std::size_t i) {
                                     auto& [om, nm, pairing] = numbers;
                                     std::u32string nq = _quant_after(out, nm[i].end);
                                     if (nq.empty()) return;
                                     std::size_t k = pairing.partner(i);
                                     if (k == detail::npos) return;
                                     std::u32string oq = _quant_after(orig, om[k].end);
                                     if (!oq.empty() && oq != nq) out[nm[i].end] = oq[0];
                                   });
}

// True when `text` writes the range `word` (两三, 四到六) with its unit: as
// the source does, or with the same two ends joined by 到 or 至, or by
// nothing (两到三天 and 两三天 are one range).
bool same_range_written(std::u32string_view text, std::u32string_view word,
                        std::u32string_view unit) {
  const std::u32string ends[2] = {std::u32string(1, word.front()), std::u32string(1, word.back())};
  for (std::u32string_view joiner : {U"", U"到", U"至"}) {
    std::u32string form = ends[0] + std::u32string(joiner) + ends[1] + std::u32string(unit);
    if (text::contains(text, form)) return true;
  }
  return false;
}

// A vague pair is two different digits standing as a word of their own
// (一两天, 三五成群, 二三十人): never a whole numeral (二十 of 十到二十度), nor a
// digit that ends a word and the next one (统一六国, 唯一三个).
bool vague_pair(std::u32string_view orig, std::size_t start, std::u32string_view word) {
  if (word.back() == U'十' || word.front() == word.back()) return false;
  if (start == 0) return true;
  const text::word_dictionary& dict = text::words();
  for (std::size_t len = 1; len <= 2 && len <= start; ++len) {
    std::u32string w(orig.substr(start - len, len));
    w.push_back(word.front());
    if (dict.frequency(w) > 0) return false;
  }
  return true;
}

}  // namespace

std::u32string _backfill(std::u32string_view rewrite, std::u32string_view seg,
                         std::u32string_view anchor, std::size_t near) {
  std::u32string out(rewrite);
  if (anchor.empty()) return out;
  std::size_t idx =
      near == detail::npos ? rewrite.rfind(anchor) : detail::nearest_occurrence(rewrite, anchor, near);
  if (idx == detail::npos || idx == 0) return out;
  std::size_t start = idx;
  while (start > 0) {
    char32_t c = rewrite[start - 1];
    if (!text::is_unicode_digit(c) && !small_numeral(c) && !contains(RANGE_WORDS, c) && c != U'两')
      break;
    --start;
  }
  out.replace(start, idx + anchor.size() - start, seg);
  return out;
}

std::u32string lock_vague(std::u32string_view orig, std::u32string_view rewrite) {
  std::u32string out(rewrite);
  for (const auto& m : VAGUE_RE().finditer(orig)) {
    std::u32string word = m.group();
    if (!vague_pair(orig, m.start(), word)) continue;
    std::u32string unit;
    for (std::size_t i = m.end(); i < orig.size() && unit.size() < 2 && contains(VAGUE_UNIT, orig[i]);
         ++i)
      unit.push_back(orig[i]);
    if (same_range_written(out, word, unit)) continue;
    std::u32string anchor = unit.empty() ? word.substr(word.size() - 1) : unit;
    std::size_t anchor_at = unit.empty() ? m.end() - 1 : m.end();
    out = _backfill(out, word + unit, anchor, detail::aligned_position(orig, out, anchor_at));
  }

  std::vector<std::u32string> titles = RANK_RE().findall(orig);
  for (const auto& m : RANK_RE().finditer(orig)) {
    std::u32string word = m.group();
    if (text::contains(out, word)) continue;
    // Each title goes where the rewrite wrote the corresponding 品; a 品 that
    // already carries one of the source's titles is not taken.
    std::size_t near = detail::aligned_position(orig, out, m.start() + 2);
    std::size_t idx = detail::npos, best_dist = detail::npos;
    for (std::size_t p = out.find(U'品'); p != detail::npos; p = out.find(U'品', p + 1)) {
      if (p == 0) continue;
      bool titled = false;
      for (const auto& t : titles)
        titled = titled || (p >= 2 && std::u32string_view(out).substr(p - 2, 3) == t);
      if (titled) continue;
      std::size_t dist = p > near ? p - near : near - p;
      if (idx == detail::npos || dist <= best_dist) {
        idx = p;
        best_dist = dist;
      }
    }
    if (idx == detail::npos) continue;
    std::size_t start = idx;
    while (start > 0) {
      char32_t c = out[start - 1];
      if (!contains(GRADE_PREFIXES, c) && !small_numeral(c) && !text::is_unicode_digit(c)) break;
      --start;
    }
    out.replace(start, idx + 1 - start, word);
  }
  return out;
}

std::u32string lock_yuan(std::u32string_view orig, std::u32string_view rewrite) {
  return detail::in_point_frame(orig, rewrite, lock_yuan_seg);
}

std::u32string lock_currency(std::u32string_view orig, std::u32string_view rewrite) {
  std::u32string out(rewrite);
  bool usd = text::contains(orig, U"美元"), usd_word = text::contains(orig, U"美金");
  if ((usd || usd_word) && !text::contains(orig, U"人民币") && text::contains(out, U"人民币"))
    out = text::replace_all(out, U"人民币", usd ? U"美元" : U"美金");
  return out;
}

std::u32string lock_percent(std::u32string_view orig, std::u32string_view rewrite) {
  std::u32string out(rewrite);
  if (!text::contains(orig, U"%")) return out;
  if (!text::contains(out, U"百分之") && !text::contains(out, U"百分比")) return out;
  // A form the source writes itself is its own wording, not the rewrite's.
  auto to_sign = [&](const text::regex_match& m) {
    std::u32string whole = m.group();
    return text::contains(orig, whole) ? whole : m.group(1) + U"%";
  };
  out = percent_word_re().sub(to_sign, out);
  return percent_numeral_re().sub(to_sign, out);
}

namespace {

// 多 and 余 after a number say the same "and some more" (60多人, 60余人), so
// one written for the other is no damage; 几 is kept apart.
bool same_tail(char32_t a, char32_t b) {
  return a == b || (a != U'几' && b != U'几' && contains(TAILS, a) && contains(TAILS, b));
}

}  // namespace

std::u32string _tail_after(std::u32string_view text, std::size_t pos) {
  if (pos < text.size() && contains(TAILS, text[pos])) return std::u32string(1, text[pos]);
  return U"";
}

std::u32string lock_tail(std::u32string_view orig, std::u32string_view rewrite) {
  std::u32string out(rewrite);
  for (const auto& m : _tail_matches(orig)) {
    if (holds_whole_seg(out, m.text)) continue;
    std::u32string_view num = std::u32string_view(m.text).substr(0, m.text.size() - 1);
    std::size_t p = rfind_whole_num(out, num);
    if (p == detail::npos) continue;
    p += num.size();
    if (p < out.size() && contains(TAILS, out[p]) && !same_tail(out[p], m.text.back()))
      out[p] = m.text.back();
  }
  return detail::in_sentence_frame(orig, out, lock_tail_seg);
}

std::u32string lock_magnitude(std::u32string_view orig, std::u32string_view rewrite) {
  return detail::in_sentence_frame(orig, rewrite, lock_magnitude_seg);
}

std::u32string _quant_after(std::u32string_view text, std::size_t pos) {
  if (pos < text.size() && contains(QUANT_CHARS, text[pos])) return std::u32string(1, text[pos]);
  return U"";
}

std::u32string lock_quantifier(std::u32string_view orig, std::u32string_view rewrite) {
  return detail::in_sentence_frame(orig, rewrite, lock_quantifier_seg);
}

}  // namespace scriv::fidelity
