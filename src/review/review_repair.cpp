#include "review/review_repair.h"

#include <set>
#include <vector>

#include "text/chars.h"
#include "text/regex.h"

namespace scriv::review {

namespace {


constexpr std::u32string_view ALLOWED_DOUBLES = U"渐明纷往常仅刚默悄缓迫繁新清深高高远远长长大小好好早早";

// The garble patterns that need no look at the source, in the order tested.
const std::vector<text::regex>& plain_garble() {
  static const std::vector<text::regex> patterns = [] {
    std::vector<text::regex> v;
    v.emplace_back(U"比(低|高|贵|便宜|少|多|差|强|弱|大|小)[。！？]");
    v.emplace_back(U"(低于|高于|贵于|多于|少于|优于|差于)[。，！？]");
    return v;
  }();
  return patterns;
}
const text::regex& doubled_numeral() {
  static const text::regex re(U"两一|([一两二三])\\1");
  return re;
}
const text::regex& stray_space() {
  static const text::regex re(U"[一-鿿] [一-鿿，。！？、；：]");
  return re;
}
const text::regex& doubled_ideograph() {
  static const text::regex re(U"([一-鿿])\\1");
  return re;
}
const text::regex& latin_term() {
  static const text::regex re(U"[A-Za-z][A-Za-z0-9.]{1,}");
  return re;
}

// A doubled character is garble only where the source does not hold it.
bool foreign_match(const text::regex& re, std::u32string_view text, std::u32string_view orig,
                   bool (*allowed)(char32_t)) {
  for (const text::regex_match& m : re.finditer(text)) {
    const std::u32string found = m.group();
    if (allowed && allowed(found[0])) continue;
    if (!orig.empty() && text::contains(orig, found)) continue;
    return true;
  }
  return false;
}

bool allowed_double(char32_t c) { return ALLOWED_DOUBLES.find(c) != std::u32string_view::npos; }

}  // namespace

bool _has_garble(std::u32string_view text, std::u32string_view orig) {
  if (text.empty()) return false;
  for (const text::regex& re : plain_garble())
    if (re.contains(text)) return true;
  if (foreign_match(doubled_numeral(), text, orig, nullptr)) return true;
  if (stray_space().contains(text)) return true;
  return foreign_match(doubled_ideograph(), text, orig, allowed_double);
}

bool _en_missing(std::u32string_view orig, std::u32string_view text) {
  std::set<std::u32string> terms;
  for (std::u32string& t : latin_term().findall(orig)) terms.insert(std::move(t));
  for (const std::u32string& t : terms)
    if (!text::contains(text, t)) return true;
  return false;
}

}  // namespace scriv::review
