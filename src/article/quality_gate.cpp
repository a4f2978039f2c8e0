// The whole-article quality gate: cheap tests first, the similarity ratio
// (the costly one) last and at most once.
#include <cstdio>
#include <set>
#include <string>
#include <unordered_set>

#include "article/block_match.h"
#include "article/whole_article.h"
#include "checks/measures.h"
#include "facts/facts.h"
#include "paragraph/paragraph.h"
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

// The source's numbers the draft no longer holds, read by the fact reader:
// by value and what they count, in any form (2000 and 两千, 5% and 百分之五,
// 15:00 and 下午3点 are one number). A number whose noun the draft words
// differently still counts as kept when the draft holds its value.
number_count numbers_lost(std::u32string_view orig, std::u32string_view out) {
  number_count n;
  facts::fact_sheet sheet = facts::read_facts(orig);
  std::erase_if(sheet.facts, [](const facts::fact& f) { return f.what != facts::fact::kind::number; });
  n.source = sheet.facts.size();
  if (n.source > 0) n.missing = n.source - checks::facts_kept(sheet, orig, out);
  return n;
}

bool numbers_kept(std::u32string_view out, const number_count& n) {
  if (n.missing == 0) return true;
  bool has_numeral = out.find_first_of(CHINESE_NUMERALS) != std::u32string_view::npos;
  return has_numeral && static_cast<double>(n.missing) / static_cast<double>(n.source) < MISSING_SHARE;
}

std::string share_text(double x) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", x);
  return buf;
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

quality_verdict full_quality_verdict(std::u32string_view orig, std::u32string_view out) {
  quality_verdict v;
  v.numbers = numbers_lost(orig, out);
  if (!numbers_kept(out, v.numbers)) {
    v.failed = "numbers";
    return v;
  }
  v.source_blocks = detail::blocks_of(orig).size();
  v.draft_blocks = detail::blocks_of(out).size();
  v.source_paragraphs = paragraph::split_paragraphs(orig).size();
  v.draft_paragraphs = paragraph::split_paragraphs(out).size();
  if (v.source_blocks > 1 && v.draft_blocks + 1 < v.source_blocks) {
    v.failed = "blocks";
    return v;
  }
  v.length_share = orig.empty() ? 1.0 : static_cast<double>(out.size()) / static_cast<double>(orig.size());
  if (static_cast<double>(out.size()) < LENGTH_SHARE * static_cast<double>(orig.size())) {
    v.failed = "length";
    return v;
  }
  if (_detect_time_misread(orig, out)) {
    v.failed = "clock time";
    return v;
  }
  v.similarity = text::copy_similarity(orig, out);
  if (v.similarity > COPY_BOUND) v.failed = "similarity";
  return v;
}

std::string quality_verdict::line() const {
  if (ok()) return {};
  std::string s = "[gate] 全文质检未通过(" + std::string(failed) + "): 数字缺失 " +
                  std::to_string(numbers.missing) + "/" + std::to_string(numbers.source);
  if (failed == "numbers") return s;
  s += " · 段落 " + std::to_string(draft_paragraphs) + "/" + std::to_string(source_paragraphs);
  if (failed == "blocks") return s;
  s += " · 长度 " + share_text(length_share);
  if (failed == "length" || failed == "clock time") return s;
  return s + " · 相似度 " + share_text(similarity) + " > " + share_text(COPY_BOUND);
}

bool _full_quality_ok(std::u32string_view orig, std::u32string_view out) {
  return full_quality_verdict(orig, out).ok();
}

}  // namespace scriv::article
