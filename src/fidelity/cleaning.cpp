// Generated-text cleaning.
#include "fidelity/cleaning.h"

#include <cctype>
#include <unordered_set>

#include "facts/facts.h"
#include "facts/steps.h"
#include "fidelity/halluc.h"
#include "fidelity/lock_chain.h"
#include "fidelity/lock_internal.h"
#include "fidelity/simplified.h"
#include "paragraph/paragraph.h"
#include "text/chars.h"
#include "text/cn_numerals.h"
#include "text/regex.h"
#include "text/vocab.h"

namespace scriv::fidelity {
namespace {

constexpr std::u32string_view EXTRA_CHARS = U"，。！？、；：·…—《》%年月日时分秒公里千克元角分只个百十千万亿";

// Marks that join two numbers into one fact (3.5, 10:30, 1∶200, 2024-05-01,
// 1/3, 3~5, 25±2, 1920×1080) and would glue them into a new number if
// dropped.
constexpr std::u32string_view NUMBER_JOINERS = U".:∶/-~．～–－／−±×+";
// Range marks may also follow a percent sign or a unit (5%-10%, 3万~5万).
constexpr std::u32string_view RANGE_MARKS = text::RANGE_SIGNS;
constexpr std::u32string_view RANGE_LEFT = U"%万亿千百十年月日号元";
// 十 is no word of the vocabulary but a numeral's place (二十~三十).
static_assert(text::of_vocabulary(RANGE_LEFT, text::UNIT_PART | text::MAGNITUDE_PART, {U"十"}));
// The longest run of Latin letters read as a unit after a number (mAh, kcal).
constexpr std::size_t MAX_LATIN_UNIT = 4;
// A sign before a number (-5℃, ±2℃, +3%) is part of its value.
constexpr std::u32string_view SIGNS = U"-−－±+";
// Signs of a relation between two operands (π≈3.14, x≤5, 10±2, 6÷3, 3∶2):
// deleted, the two operands read as one (π3.14, 102).
constexpr std::u32string_view RELATION_SIGNS = U"≈≤≥±×÷∶";
bool operand_char(char32_t c) {
  return (c < 0x80 && std::isalnum(static_cast<int>(c))) || (c >= U'Α' && c <= U'ω');
}

const text::regex& long_latin_re() {
  static const text::regex re(U"[A-Za-z][A-Za-z0-9 '\"\\-,.]{15,}[A-Za-z0-9]");
  return re;
}

bool in(std::u32string_view set, char32_t c) { return set.find(c) != std::u32string_view::npos; }

bool ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

bool ascii_letter(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'); }

// Full-width digits and "％" as their ASCII forms, so that numbers written
// in them survive the whitelist.
char32_t ascii_form(char32_t c) {
  if (c >= U'０' && c <= U'９') return U'0' + (c - U'０');
  if (c == U'％') return U'%';
  return c;
}

// Unit symbols a number carries (25℃, 3‰, 50㎡, 10㎞, 5㎏, 90°, $100):
// the letterlike and currency signs, superscript powers, and the squared
// unit abbreviations of the CJK compatibility block.
bool unit_symbol(char32_t c) {
  // Ω and µ in both their sign and Greek code points; \u212A and \u212B are
  // the kelvin and ångström signs.
  constexpr std::u32string_view LETTERLIKE = U"\u00B5\u03BC\u2126\u03A9\u212A\u212B";
  return in(text::UNIT_SIGNS, c) || in(LETTERLIKE, c) || in(text::CURRENCY_SIGNS, c) || (c >= 0x3371 && c <= 0x337A) || (c >= 0x3380 && c <= 0x33DF) || c == 0x33FF;
}

// Degrees are one unit however they are written: ℃, °C, ° or 度 after a
// number. A source that writes any of them lets the rewrite write the signs.
bool degree_sign(char32_t c) { return c == U'℃' || c == U'°'; }
bool source_writes_degrees(std::u32string_view orig) {
  for (std::size_t i = 0; i < orig.size(); ++i) {
    if (degree_sign(orig[i])) return true;
    if (orig[i] == U'度' && i > 0 &&
        (text::is_decimal_digit(orig[i - 1]) ||
         text::CN_NUMERAL_CHARS.find(orig[i - 1]) != std::u32string_view::npos))
      return true;
  }
  return false;
}

// Currency signs that stand before an amount ($312.40, ¥312.40).
using text::CURRENCY_SIGNS;

// The whitelist, with the marks that hold a number together kept where they
// stand between digits (or, for a range, after a percent sign or unit), a
// sign kept before a number, and, with a source (`guard`), every character
// the source holds, every unit symbol after a number and currency sign
// before one (a wrong one is the unit lock's to mend, never to delete), a
// degree sign where the source writes degrees in any form, and every such
// mark inside a term the source writes with it.
// `degrees`: whether the source writes degrees (read once per text, not
// once per part).
std::u32string keep_whitelisted(std::u32string_view s, const facts::fact_guard* guard, bool degrees) {
  const std::u32string_view orig = guard ? std::u32string_view(guard->source()) : std::u32string_view();
  std::u32string mapped;
  mapped.reserve(s.size());
  for (char32_t c : s) mapped.push_back(ascii_form(c));
  std::u32string out;
  out.reserve(mapped.size());
  for (std::size_t i = 0; i < mapped.size(); ++i) {
    const char32_t c = mapped[i];
    const char32_t prev = i == 0 ? U'\0' : mapped[i - 1];
    const char32_t next = i + 1 == mapped.size() ? U'\0' : mapped[i + 1];
    const bool by_number = guard && ((unit_symbol(c) && text::is_decimal_digit(prev)) ||
                                     (in(CURRENCY_SIGNS, c) && text::is_decimal_digit(next)));
    const bool relation = in(RELATION_SIGNS, c) && (operand_char(prev) || prev == U')' || prev == U'%') &&
                          (operand_char(next) || next == U'(');
    if (_keep_char(c) || (guard && guard->source_holds(c)) || by_number || relation ||
        (unit_symbol(c) && degrees && degree_sign(c))) {
      // A full-width digit the source writes stays as it is written (１９５８年).
      out.push_back(guard && s[i] != c && text::is_decimal_digit(s[i]) && guard->source_holds(s[i]) ? s[i] : c);
      continue;
    }
    if (i + 1 == mapped.size()) continue;
    const bool digit_next = ascii_digit(next);
    // The comma of a digit group (1,200): three digits after it, then no more.
    const bool group_comma = c == U',' && ascii_digit(prev) && i + 3 < mapped.size() &&
                             ascii_digit(mapped[i + 1]) && ascii_digit(mapped[i + 2]) &&
                             ascii_digit(mapped[i + 3]) &&
                             (i + 4 == mapped.size() || !ascii_digit(mapped[i + 4]));
    if (group_comma || (digit_next && in(NUMBER_JOINERS, c) && ascii_digit(prev)) ||
        (digit_next && in(RANGE_MARKS, c) && in(RANGE_LEFT, prev)) ||
        (digit_next && in(SIGNS, c) && !ascii_digit(prev) && !ascii_letter(prev)) ||
        // A term the source writes with the same mark (GPT-4, Node.js).
        (i > 0 && in(NUMBER_JOINERS, c) && text::contains(orig, std::u32string{prev, c, next})))
      out.push_back(c == U'．' ? U'.' : c);
  }
  return out;
}

// The source's Latin words: each maximal run of ASCII letters, as written.
std::unordered_set<std::u32string> latin_words(std::u32string_view orig) {
  std::unordered_set<std::u32string> out;
  for (auto [start, end] : detail::runs_where(orig, ascii_letter))
    out.emplace(orig.substr(start, end - start));
  return out;
}

// With a source, the Latin words of `s` that stay besides the source's own:
// every word of a Latin term that holds a word of the source (config.ini where
// the source writes config.json, feature/logon for feature/login) and every
// word a source word holds (INT of BIGINT). Such a word is the source's term
// written another way; deleting it left a hole (config。, 类型用的是。), while
// kept it stays for the locks and the checks to judge.
void keep_variants_of_source_terms(std::u32string_view s, std::unordered_set<std::u32string>& kept) {
  if (kept.empty()) return;
  auto alnum = [](char32_t c) { return ascii_letter(c) || ascii_digit(c); };
  constexpr std::u32string_view INNER = U"._-/:@#+";
  std::vector<std::u32string> source_words(kept.begin(), kept.end());
  std::vector<std::u32string> added;
  for (std::size_t i = 0; i < s.size();) {
    if (!alnum(s[i])) {
      ++i;
      continue;
    }
    // One term: letters and digits, with single marks between them.
    std::size_t end = i;
    while (end < s.size() && (alnum(s[end]) || (in(INNER, s[end]) && end + 1 < s.size() &&
                                                 alnum(s[end + 1]) && end > i)))
      ++end;
    std::vector<std::u32string> words;
    bool holds_source_word = false;
    for (auto [a, b] : detail::runs_where(s.substr(i, end - i), ascii_letter)) {
      std::u32string w(s.substr(i + a, b - a));
      holds_source_word = holds_source_word || kept.contains(w);
      bool inside_source_word = false;
      for (const auto& sw : source_words)
        inside_source_word = inside_source_word || (w.size() >= 2 && text::contains(sw, w));
      if (inside_source_word) added.push_back(w);
      words.push_back(std::move(w));
    }
    if (holds_source_word) added.insert(added.end(), words.begin(), words.end());
    i = end;
  }
  // Likewise every word of a Latin phrase (words parted by spaces and
  // marks) most of whose words are the source's: a quoted English sentence
  // with one word changed (too late to start for too late to learn) is the
  // source's sentence, and deleting the word would leave a hole in it.
  constexpr std::u32string_view PHRASE_MARKS = U" '\",.!?;:-";
  for (std::size_t i = 0; i < s.size();) {
    if (!ascii_letter(s[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < s.size() && (alnum(s[end]) || in(PHRASE_MARKS, s[end]))) ++end;
    std::vector<std::u32string> words;
    std::size_t held = 0;
    for (auto [a, b] : detail::runs_where(s.substr(i, end - i), ascii_letter)) {
      words.emplace_back(s.substr(i + a, b - a));
      held += kept.contains(words.back()) ? 1 : 0;
    }
    if (words.size() >= 3 && 2 * held > words.size()) added.insert(added.end(), words.begin(), words.end());
    i = end;
  }
  kept.insert(added.begin(), added.end());
}

// The steps of the cleaning that delete, replace or normalise, on one part of
// the text (with a source: a part between two protected spans). With a
// source, a Latin word the source holds (AIGC, iPhone, 5G, km) is the
// source's own and stays, and so does a Latin unit right after a number
// (15cm, 2000mAh): the unit lock mends a wrong one from the source.
std::u32string clean_part(std::u32string_view part, const facts::fact_guard* guard,
                          const std::unordered_set<std::u32string>& kept, bool degrees) {
  static const text::regex kana_hangul(U"[\u3040-\u30FF\uAC00-\uD7AF]+");
  static const text::regex long_letters(U"[A-Za-z]{3,}");
  static const text::regex two_letters(U"(?<![A-Za-z])[A-Za-z]{2}(?![A-Za-z])");
  static const text::regex letter_after_digit(U"(?<=\\d)[A-Za-z](?![A-Za-z])");
  static const text::regex doubled_stops(U"[。．]{2,}");
  static const text::regex spaces(U"\\s{2,}");
  const std::u32string_view orig = guard ? std::u32string_view(guard->source()) : std::u32string_view();
  auto held = [&](const text::regex_match& m) {
    if (kept.contains(m.group(0))) return true;
    // A unit after a number: the letters of the run directly after a digit.
    return guard && m.start() > 0 && text::is_decimal_digit(m.subject()[m.start() - 1]) &&
           m.end() - m.start() <= MAX_LATIN_UNIT;
  };
  std::u32string s = long_latin_re().sub(
      [&](const text::regex_match& m) {
        return !orig.empty() && text::contains(orig, m.group(0)) ? m.group(0) : std::u32string(U" ");
      },
      part);
  // Kana and Hangul go, save the characters the source writes itself.
  s = kana_hangul.sub(
      [&](const text::regex_match& m) {
        std::u32string out;
        if (guard)
          for (char32_t c : m.group(0))
            if (guard->source_holds(c)) out.push_back(c);
        return out;
      },
      s);
  s = keep_whitelisted(s, guard, degrees);
  s = long_letters.sub([&](const text::regex_match& m) { return held(m) ? m.group(0) : U""; }, s);
  s = two_letters.sub(
      [&](const text::regex_match& m) {
        const std::u32string w = m.group(0);
        const bool ai = (w[0] == U'a' || w[0] == U'A') && (w[1] == U'i' || w[1] == U'I');
        return ai || held(m) ? w : U"";
      },
      s);
  s = letter_after_digit.sub([&](const text::regex_match& m) { return held(m) ? m.group(0) : U""; }, s);
  s = to_simplified(s);
  s = doubled_stops.sub(U"。", s);
  return spaces.sub(U" ", s);
}

// Where the engine wrote a wrong sign beside a run of the source (CO² for
// CO₂, €50 for $50), the cleaning deletes the sign and leaves the run
// without its own (CO, 50): the source's run is put back in its place. A
// source run is a stretch of neither ideographs, white space nor Chinese
// punctuation that holds a mark the whitelist would drop; its skeleton is
// what the whitelist keeps of it. The run goes back only where the cleaned
// text holds the skeleton once, standing alone, and the engine wrote a
// dropped mark right beside it (50美元 for $50 is the engine's wording and
// stays).
bool in_sign_run(char32_t c) {
  constexpr std::u32string_view CHINESE_MARKS = U"，。！？、；：“”‘’《》（）【】…—「」『』";
  return !text::is_cjk(c) && !text::is_space(c) && CHINESE_MARKS.find(c) == std::u32string_view::npos;
}

std::u32string put_back_source_signs(std::u32string cleaned, std::u32string_view raw, std::u32string_view orig) {
  const auto in_run = in_sign_run;
  auto alnum = [](char32_t c) { return c < 0x80 && (std::isalnum(static_cast<int>(c)) != 0); };
  // The one standalone occurrence of `k` in `s`, or npos.
  auto lone = [&](std::u32string_view s, std::u32string_view k) {
    std::size_t found = std::u32string_view::npos;
    for (std::size_t at = s.find(k); at != std::u32string_view::npos; at = s.find(k, at + 1)) {
      const bool alone = (at == 0 || !alnum(s[at - 1])) && (at + k.size() >= s.size() || !alnum(s[at + k.size()]));
      if (!alone) continue;
      if (found != std::u32string_view::npos) return std::u32string_view::npos;
      found = at;
    }
    return found;
  };
  for (auto [start, end] : detail::runs_where(orig, in_sign_run)) {
    const std::u32string_view run = orig.substr(start, end - start);
    std::u32string skeleton;
    for (char32_t c : run)
      if (_keep_char(c)) skeleton += c;
    if (skeleton.size() == run.size() || skeleton.empty() || text::contains(raw, run) || text::contains(cleaned, run))
      continue;
    const std::size_t in_raw = lone(raw, skeleton);
    if (in_raw == std::u32string_view::npos) continue;
    const auto dropped = [&](std::size_t i) { return i < raw.size() && in_run(raw[i]) && !_keep_char(raw[i]); };
    const bool before = in_raw > 0 && dropped(in_raw - 1);
    const bool after = dropped(in_raw + skeleton.size());
    if (!before && !after) continue;
    const std::size_t at = lone(cleaned, skeleton);
    if (at == std::u32string_view::npos) continue;
    // A sign the cleaning kept (a currency sign before a number) is the
    // engine's, which the locks judge: only a deleted one is replaced.
    const std::size_t tail = at + skeleton.size();
    if ((before && at > 0 && cleaned[at - 1] == raw[in_raw - 1]) ||
        (after && tail < cleaned.size() && cleaned[tail] == raw[in_raw + skeleton.size()]))
      continue;
    cleaned.replace(at, skeleton.size(), run);
  }
  return cleaned;
}

// The cleaning of `s` (its bad characters and think blocks gone) with a
// source, as a row: what the source writes verbatim stays as it stands and
// the rest is cleaned; the runner undoes an edit that would still lose a
// source fact.
const facts::text_step& source_cleaning_step() {
  static const facts::text_step row{"clean_english", [](std::u32string_view s, const facts::fact_guard& guard) {
    const std::u32string_view orig = guard.source();
    std::unordered_set<std::u32string> kept = latin_words(orig);
    keep_variants_of_source_terms(s, kept);
    const bool degrees = source_writes_degrees(orig);
    std::u32string cleaned = facts::outside_protected(
        s, guard.protected_spans(s),
        [&](std::u32string_view part) { return clean_part(part, &guard, kept, degrees); });
    return put_back_source_signs(text::strip(strip_halluc_prefix(cleaned, orig).first), s, orig);
  }};
  return row;
}

// The whole cleaning, without the lock chain.
std::u32string clean_text(std::u32string_view text, const facts::fact_guard& guard) {
  static const text::regex think(U"<think>.*?</think>", text::regex::dotall);
  // Bad characters and think blocks are never the paragraph's own text.
  std::u32string s = think.sub(U"", paragraph::BAD_CHAR_RE().sub(U"", text));
  if (!guard.source().empty()) return text::strip(facts::run_step(guard, std::move(s), source_cleaning_step()));
  // Without a source no Latin word is the source's own.
  s = clean_part(s, nullptr, {}, false);
  return text::strip(strip_halluc_prefix(s).first);
}

}  // namespace

bool _keep_char(char32_t ch) {
  if (ch == 32 || ch == 12288) return true;
  if (ch >= 19968 && ch <= 40959) return true;
  if (ch >= 48 && ch <= 57) return true;
  if (ch == U'〇' || in(EXTRA_CHARS, ch)) return true;
  return ascii_letter(ch);
}

std::u32string clean_english(std::u32string_view text, const facts::fact_guard& guard,
                             const std::vector<std::u32string>* global_terms) {
  if (guard.source().empty()) return clean_text(text, guard);
  return run_lock_chain(clean_text(text, guard), guard, global_terms);
}

// Its input is the source paragraph, so every Latin run in it (a product
// name such as iPhone 15 Pro Max, with its number) is the source's own and
// must reach the engine: nothing but bad characters is removed.
std::u32string preprocess_input(std::u32string_view text) {
  static const text::regex spaces(U"\\s{2,}");
  std::u32string s = paragraph::BAD_CHAR_RE().sub(U"", text);
  // "．" and "·" are decimal points only between two digits (1．5); anywhere
  // else they are the source's own marks (乔治·华盛顿, 京A·12345), which the
  // engine must see as they stand to write them back.
  s = detail::normalise_points(s, true);
  return text::strip(spaces.sub(U" ", s));
}

}  // namespace scriv::fidelity
