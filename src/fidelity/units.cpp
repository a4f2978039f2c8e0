#include "fidelity/units.h"

#include <cmath>
#include <vector>

#include "fidelity/lock_internal.h"
#include "fidelity/numbers.h"
#include "fidelity/quantities.h"
#include "text/chars.h"
#include "text/cn_numerals.h"
#include "text/numtext.h"
#include "text/regex.h"
#include "text/sentences.h"
#include "text/vocab.h"

namespace scriv::fidelity {

constexpr std::array<hist_unit, 12> HIST_UNITS = {{
    {U"两", {U"白银", U"银子", U"银", U"黄金", U"金"}},
    {U"斛", {U"米", U"大米", U"粮食", U"粟", U"稻", U"稻谷", U"谷", U"麦"}},
    {U"石", {U"米", U"大米", U"粮食", U"稻谷", U"稻"}},
    {U"斗", {U"米", U"粮食", U"麦", U"谷", U"粟"}},
    {U"升", {U"米", U"粮食", U"粟"}},
    {U"锭", {U"银子", U"元宝", U"黄金", U"白银"}},
    {U"贯", {U"钱", U"铜钱", U"制钱"}},
    {U"文", {U"钱", U"铜钱", U"制钱"}},
    {U"匹", {U"马", U"布", U"绸缎", U"绢", U"缎"}},
    {U"顷", {U"田", U"地", U"土地", U"良田", U"耕地"}},
    {U"亩", {U"田", U"地", U"土地", U"良田", U"耕地"}},
    {U"里", {U"两"}},
}};
// 斗, 锭, 贯, 文 and 顷 are old measures and no units of the vocabulary: the
// lock knows them for their nouns alone.
static_assert([] {
  for (const hist_unit& h : HIST_UNITS)
    if (!text::of_vocabulary(std::array{h.unit}, text::UNIT_PART | text::MEASURE_PART,
                             {U"斗", U"锭", U"贯", U"文", U"顷"}))
      return false;
  return true;
}());

namespace {

constexpr double TOLERANCE = 0.02;

constexpr std::u32string_view PUNCT_STOPS = text::UNIT_NOUN_STOPS;
constexpr std::u32string_view FUNCTION_STOPS = U"作为的是了在有和与到之于等";
constexpr std::size_t MAX_NOUN = 4;

bool in(std::u32string_view set, char32_t c) { return set.find(c) != std::u32string_view::npos; }

const hist_unit* find_hist_unit(std::u32string_view unit) {
  for (const auto& h : HIST_UNITS)
    if (h.unit == unit) return &h;
  return nullptr;
}

bool allowed(const hist_unit& h, std::u32string_view noun) {
  if (noun.empty()) return false;
  for (auto n : h.nouns)
    if (!n.empty() && n == noun) return true;
  return false;
}

// The longest listed noun of `h` that `reading` starts with; empty when none.
std::u32string_view listed_prefix(const hist_unit& h, std::u32string_view reading) {
  std::u32string_view best;
  for (auto n : h.nouns)
    if (!n.empty() && n.size() > best.size() && text::starts_with(reading, n)) best = n;
  return best;
}

// A measure word of the rewrite followed, within the next few characters of
// the same phrase, by the source's unit (三千个人 for 3000人, 三千个工人):
// the measure word only counts what the unit names.
bool measure_word_before(std::u32string_view s, std::size_t pos, std::u32string_view unit) {
  for (std::size_t i = pos; i < s.size() && i < pos + 3 && text::is_cjk(s[i]); ++i)
    if (text::starts_with(s.substr(i), unit)) return true;
  return false;
}

// True when a stretch of `reading` that starts it, longer than `noun`, ends
// with `noun`.
bool ends_with_noun(std::u32string_view reading, std::u32string_view noun) {
  for (std::size_t len = noun.size() + 1; len <= reading.size(); ++len)
    if (reading.substr(len - noun.size(), noun.size()) == noun) return true;
  return false;
}

std::u32string lock_hist_unit_seg(std::u32string_view orig, std::u32string_view rewrite) {
  return detail::fix_from_the_last(
      orig, rewrite, [&](std::u32string& out, auto& numbers, std::size_t i) {
        auto& [om, nm, pairing] = numbers;
        std::size_t k = pairing.partner(i);
        if (k == detail::npos) return;
        auto [ou, on_reading] = _hist_unit_noun(orig, om[k].end);
        std::size_t p = nm[i].end;
        auto [nu, nn_reading] = _hist_unit_noun(out, p);
        if (!ou.empty() && !nu.empty() && ou != nu &&
            ((ou == U"两" && nu == U"里") || (ou == U"里" && nu == U"两"))) {
          out.replace(p, nu.size(), ou);
          return;
        }
        if (ou.empty() || nu != ou || nn_reading.empty()) return;
        const hist_unit& h = *find_hist_unit(ou);
        std::u32string_view on = listed_prefix(h, on_reading);
        if (on.empty()) on = on_reading;
        std::size_t noun_at = p + nu.size();
        if (!on.empty()) {
          // A longer noun ending with the source's is the same noun (农田 for 田,
          // 大米 for 米).
          if (ends_with_noun(nn_reading, on)) return;
          std::u32string_view nn = listed_prefix(h, nn_reading);
          if (nn.empty()) nn = std::u32string_view(nn_reading).substr(0, on.size());
          if (nn != on && (!allowed(h, nn) || allowed(h, on))) out.replace(noun_at, nn.size(), on);
          return;
        }
        // The source has no noun: the rewrite's goes only when nothing follows
        // it in its phrase, so no word after it is lost.
        std::size_t after = noun_at + nn_reading.size();
        bool to_stop = after >= out.size() || in(PUNCT_STOPS, out[after]);
        if (!allowed(h, nn_reading) && to_stop) out.erase(noun_at, nn_reading.size());
      });
}

// A Latin unit right after a number (mm, km, GB, mAh) or a unit sign (℃,
// ‰, °): the run of ASCII letters, up to four, that no further letter
// follows, or the one sign; empty text for anything else.
using text::UNIT_SIGNS;
std::u32string_view latin_unit_at(std::u32string_view s, std::size_t pos) {
  auto letter = [](char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'); };
  if (pos >= s.size()) return {};
  if (in(UNIT_SIGNS, s[pos])) return s.substr(pos, 1);
  std::size_t end = pos;
  while (end < s.size() && letter(s[end])) ++end;
  if (end == pos || end - pos > 4) return {};
  return s.substr(pos, end - pos);
}

// Currency signs written before an amount.
using text::CURRENCY_SIGNS;

// A number whose value its source partner holds, but with another Latin unit
// after it (15cm for 15mm) or another currency sign before it ($312.40 for
// ¥312.40): the number keeps its value and takes the source's unit or sign.
// The cleaning keeps such units and signs for this lock to mend, never to
// delete.
std::u32string lock_latin_units_seg(std::u32string_view orig, std::u32string_view rewrite) {
  return detail::fix_from_the_last(
      orig, rewrite, [&](std::u32string& out, auto& numbers, std::size_t i) {
        auto& [om, nm, pairing] = numbers;
        const std::size_t k = pairing.partner(i);
        if (k == detail::npos) return;
        const auto ov = _seg_value(om[k].text), nv = _seg_value(nm[i].text);
        if (!ov || !nv || *ov != *nv) return;
        const std::u32string_view ou = latin_unit_at(orig, om[k].end);
        const std::u32string_view nu = latin_unit_at(out, nm[i].end);
        if (!ou.empty() && !nu.empty() && ou != nu) out.replace(nm[i].end, nu.size(), ou);
        if (om[k].start > 0 && nm[i].start > 0) {
          const char32_t os = orig[om[k].start - 1], ns = out[nm[i].start - 1];
          if (in(CURRENCY_SIGNS, os) && in(CURRENCY_SIGNS, ns) && os != ns) out[nm[i].start - 1] = os;
        }
      });
}

}  // namespace

std::u32string _unit_after(std::u32string_view text, std::size_t pos) {
  if (pos >= text.size()) return U"";
  for (auto u : UNIT_SET)
    if (text::starts_with(text.substr(pos), u)) return std::u32string(u);
  return U"";
}

std::pair<std::u32string, std::u32string> _split_unit(std::u32string_view seg) {
  if (seg.size() > 1 && seg.back() == U'两')
    return {std::u32string(seg.substr(0, seg.size() - 1)), U"两"};
  return {std::u32string(seg), U""};
}

std::u32string _lock_units_seg(std::u32string_view orig, std::u32string_view rewrite) {
  std::u32string out(rewrite);
  std::vector<text::regex_match> om = text::grouped_number_re().finditer(orig);
  std::vector<num_match> nm = _num_matches(rewrite);
  if (om.empty() || om.size() != nm.size()) return out;
  detail::clause_pairing pairing(orig, rewrite, detail::starts_of(om), detail::starts_of(nm));
  {
    std::vector<num_match> source_numbers;
    for (const auto& o : om) source_numbers.push_back({o.group(), o.start(), o.end()});
    detail::follow_reordering(pairing, source_numbers, nm);
    bool alike = true;
    for (std::size_t i = 0; i < nm.size() && alike; ++i)
      alike = pairing.partner(i) == i && om[i].group() == nm[i].text &&
              _unit_after(orig, om[i].end()) == _unit_after(rewrite, nm[i].end);
    detail::pair_by_fact(pairing, orig, rewrite, detail::starts_of(om), detail::starts_of(nm),
                         alike);
  }
  for (std::size_t i = nm.size(); i-- > 0;) {
    std::size_t k = pairing.partner(i);
    if (k == detail::npos) continue;
    const auto& o = om[k];
    const auto& n = nm[i];
    auto [core, split] = _split_unit(n.text);
    auto ov = _seg_value(o.group());
    auto nv = _seg_value(split.empty() ? n.text : core);
    if (!ov || !nv || *ov == 0.0) continue;
    if (std::fabs(*ov - *nv) / std::fabs(*ov) > TOLERANCE) continue;
    std::u32string ou = _unit_after(orig, o.end());
    std::u32string nu = split.empty() ? _unit_after(rewrite, n.end) : split;
    if (ou.empty() || nu.empty() || ou == nu) continue;
    // A measure word that opens a longer unit of the source is no unit alone
    // (written for the rewrite's 天 it left 30个内): with a unit after it (3个小时,
    // 2个月) the two are the unit; with another noun (30个工作日) nothing is
    // written.
    if (ou.size() == 1 && in(QUANT_CHARS, ou[0]) && o.end() + 1 < orig.size() &&
        text::is_cjk(orig[o.end() + 1])) {
      const std::u32string rest = _unit_after(orig, o.end() + 1);
      if (rest.empty()) continue;
      ou += rest;
      if (ou == nu) continue;
    }
    std::size_t unit_end = split.empty() ? n.end + nu.size() : n.end;
    if (split.empty() && in(QUANT_CHARS, nu[0]) && nu.size() == 1 &&
        measure_word_before(rewrite, unit_end, ou))
      continue;
    out.replace(n.start, unit_end - n.start, core + ou);
  }
  return out;
}

std::u32string lock_units(std::u32string_view orig, std::u32string_view rewrite) {
  const std::u32string out = detail::in_point_frame(orig, rewrite, _lock_units_seg);
  return detail::in_point_frame(orig, out, lock_latin_units_seg);
}

std::pair<std::u32string, std::u32string> _hist_unit_noun(std::u32string_view text,
                                                          std::size_t pos) {
  if (pos >= text.size()) return {};
  for (const auto& h : HIST_UNITS) {
    if (!text::starts_with(text.substr(pos), h.unit)) continue;
    std::u32string noun;
    for (std::size_t i = pos + h.unit.size(); i < text.size(); ++i) {
      char32_t c = text[i];
      if (in(text::CN_RUN_CHARS, c) || in(PUNCT_STOPS, c)) break;
      if (in(FUNCTION_STOPS, c) && !noun.empty()) break;
      noun.push_back(c);
      if (noun.size() == MAX_NOUN) break;
    }
    return {std::u32string(h.unit), noun};
  }
  return {};
}

std::u32string lock_hist_unit(std::u32string_view orig, std::u32string_view rewrite) {
  return detail::in_sentence_frame(orig, rewrite, lock_hist_unit_seg);
}

}  // namespace scriv::fidelity
