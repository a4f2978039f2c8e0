// The whole-article quality gate: cheap tests first, the similarity ratio
// (the costly one) last and at most once.
#include <set>
#include <string>
#include <unordered_set>

#include "article/block_match.h"
#include "article/whole_article.h"
#include "text/blocks.h"
#include "text/chars.h"
#include "text/cn_numerals.h"
#include "text/matcher.h"
#include "text/regex.h"

namespace scriv::article {

namespace {

constexpr double MISSING_SHARE = 0.3;
constexpr double LENGTH_SHARE = 0.55;
constexpr std::u32string_view CHINESE_NUMERALS = text::CN_NUMERAL_CHARS;

const text::regex& clock_time_re() {
  static const text::regex re(
      U"(?:到|凌晨|早晨|早上|中午|下午|晚上|夜里|深夜)((?:[0-9]|1[0-2]|[一二三四五六七八九十]){1,2}"
      U")点");
  return re;
}
const text::regex& duration_re() {
  static const text::regex re(U"([0-9]{1,3})(?:个)?小时");
  return re;
}

std::u32string hour_digits(const std::u32string& written) {
  static const std::pair<std::u32string_view, std::u32string_view> table[] = {
      {U"一", U"1"}, {U"二", U"2"},  {U"三", U"3"},    {U"四", U"4"},
      {U"五", U"5"}, {U"六", U"6"},  {U"七", U"7"},    {U"八", U"8"},
      {U"九", U"9"}, {U"十", U"10"}, {U"十一", U"11"}, {U"十二", U"12"}};
  for (const auto& [cn, digits] : table)
    if (written == cn) return std::u32string(digits);
  return written;
}

bool numbers_kept(std::u32string_view orig, std::u32string_view out) {
  std::vector<std::u32string> source_tokens = text::number_tokens(orig);
  if (source_tokens.empty()) return true;
  std::unordered_set<std::u32string> kept;
  for (auto& t : text::number_tokens(out)) kept.insert(std::move(t));
  std::size_t missing = 0;
  for (const auto& t : source_tokens)
    if (!kept.count(t)) ++missing;
  if (missing == 0) return true;
  bool has_numeral = out.find_first_of(CHINESE_NUMERALS) != std::u32string_view::npos;
  return has_numeral &&
         static_cast<double>(missing) / static_cast<double>(source_tokens.size()) < MISSING_SHARE;
}

}  // namespace

bool _detect_time_misread(std::u32string_view orig, std::u32string_view out) {
  std::set<std::u32string> clock_hours;
  for (const auto& m : clock_time_re().finditer(orig)) clock_hours.insert(hour_digits(m.group(1)));
  if (clock_hours.empty()) return false;
  for (const auto& m : duration_re().finditer(out)) {
    std::u32string hours = m.group(1);
    if (clock_hours.count(hours) && !text::contains(out, hours + U"点")) return true;
  }
  return false;
}

bool _full_quality_ok(std::u32string_view orig, std::u32string_view out) {
  if (!numbers_kept(orig, out)) return false;
  std::size_t source_blocks = detail::blocks_of(orig).size();
  std::size_t draft_blocks = detail::blocks_of(out).size();
  if (source_blocks > 1 && draft_blocks + 1 < source_blocks) return false;
  if (static_cast<double>(out.size()) < LENGTH_SHARE * static_cast<double>(orig.size()))
    return false;
  if (_detect_time_misread(orig, out)) return false;
  return text::similarity(orig, out) <= COPY_BOUND;
}

}  // namespace scriv::article
