#include "fidelity/protect_nums.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "facts/facts.h"
#include "fidelity/dropped_units.h"
#include "fidelity/lock_chain.h"
#include "fidelity/lock_internal.h"
#include "text/blocks.h"
#include "text/chars.h"
#include "text/cn_numerals.h"
#include "text/matcher.h"
#include "text/needles.h"
#include "text/numtext.h"
#include "text/regex.h"
#include "text/sentences.h"
#include "text/vocab.h"
#include "text/words.h"

namespace scriv::fidelity {

namespace {

const text::regex& grade_re() {
  static const text::regex re(U"[正从]?[一二三四五六七八九][品等]");
  return re;
}
const text::regex& anchor_re() {
  static const text::regex re(U"([^\\d，。；、\\s%％]{1,3})");
  return re;
}

// The unit that follows a source number; the first entry that matches wins,
// so "个百分点" is found before "个".
constexpr std::array<std::u32string_view, 22> UNITS = {
    U"%",  U"％", U"个百分点", U"小时", U"岁", U"个", U"人", U"天", U"月", U"年", U"元",
    U"块", U"倍", U"次",       U"万",   U"亿", U"名", U"家", U"户", U"斤", U"米", U"公里"};
static_assert(text::of_vocabulary(UNITS,
                                  text::UNIT_PART | text::MEASURE_PART | text::MAGNITUDE_PART));

// Vague phrases a lost number may have been turned into, in order of preference.
constexpr std::array<std::u32string_view, 11> _fuzzy = {
    U"接近一半", U"近一半", U"过半", U"一大半", U"差不多一半", U"一半以上",
    U"大半",     U"大部分", U"少数", U"多数",   U"大约一半"};

struct missing_entry {
  std::u32string token;     // the number as the source writes it
  std::u32string fragment;  // token + unit
  std::u32string unit;
  std::u32string anchor;
  std::size_t sentence = 0;  // index of the source sentence holding it
  char32_t next_in_source = 0;  // the source's character after token and unit
  bool approximate = false;     // the source writes an approximation word before it
  // The source's two words before the number (收入 and 财政 for 财政收入8亿):
  // where a number without an anchor word goes.
  std::u32string word, word_before;
};

// An integral value as an integer; none when it has a fraction or lies
// beyond the 64-bit range.
std::optional<std::int64_t> whole_value(long double v) {
  // 1.2万 comes to 11999.999... in binary: a hair from an integer is one.
  const long double r = std::round(v);
  if (!(r >= 0) || r >= 9.0e18L || std::fabs(v - r) > 1e-12L * std::max(1.0L, r))
    return std::nullopt;
  return static_cast<std::int64_t>(r);
}

// The factor of the place characters written directly after a number
// (3万 is 30000, 3千万 is 30000000); 1 when none follows.
long double magnitude_after(std::u32string_view s, std::size_t pos) {
  long double factor = 1.0L;
  for (; pos < s.size() && text::cn_place_value(s[pos]) > 0; ++pos)
    factor *= static_cast<long double>(text::cn_place_value(s[pos]));
  return factor;
}

// Every integer value the article writes, in any reading: each numeral run
// by the kernel's reading (三十, 两千, 二十万, 一万五), also with 两 read as
// 二 (两 alone, 两三); digits read one by one (二〇一九); each digit number
// with the place characters after it (3万, 1.5万, 5千万) and without them.
std::unordered_set<std::int64_t> integer_readings(std::u32string_view article) {
  std::unordered_set<std::int64_t> out;
  for (const auto& run : text::cn_numeral_run_re().findall(article)) {
    out.insert(text::cn_run_value(run));
    std::u32string er = run;
    std::replace(er.begin(), er.end(), U'两', U'二');
    out.insert(text::cn_run_value(er));
  }
  // Digits read one by one, as years are written: 二〇一九 is 2019.
  static const text::regex digit_string(U"[〇" + std::u32string(text::CN_DIGIT_CHARS) + U"]{2,}");
  for (const auto& m : digit_string.finditer(article)) {
    const std::u32string run = m.group();
    if (run.size() > 18) continue;
    std::int64_t v = 0;
    for (char32_t c : run) v = v * 10 + (c == U'〇' ? 0 : text::CN_DIGITS(c));
    out.insert(v);
  }
  for (const auto& m : text::grouped_number_re().finditer(article)) {
    auto v = text::read_grouped_number(m.group());
    if (!v) continue;
    if (auto plain = whole_value(*v)) out.insert(*plain);
    if (auto scaled = whole_value(*v * magnitude_after(article, m.end()))) out.insert(*scaled);
  }
  return out;
}

// Sentences for the correspondence test: cut after 。！？；!? and at line breaks.
using sentence_span = text::piece_span;
std::vector<sentence_span> sentence_spans(std::u32string_view s) {
  return text::cut_spans(s, text::NUMBER_SENTENCE_CUT);
}

std::size_t sentence_at(const std::vector<sentence_span>& spans, std::size_t pos) {
  for (std::size_t i = 0; i < spans.size(); ++i)
    if (pos < spans[i].end) return i;
  return spans.empty() ? 0 : spans.size() - 1;
}

// Finds, for sentences of the rewrite, the source sentence they were made
// from: the most similar one (source first, the earliest on a tie), none
// when nothing is shared. Answers are kept per sentence text, because the
// write-back edits the article between questions.
class sentence_correspondence {
 public:
  explicit sentence_correspondence(std::u32string_view source) {
    for (auto span : sentence_spans(source))
      source_sentences_.emplace_back(text::strip(source.substr(span.start, span.end - span.start)));
  }

  std::optional<std::size_t> source_of(const std::u32string& rewrite_sentence) {
    auto it = cache_.find(rewrite_sentence);
    if (it != cache_.end()) return it->second;
    std::optional<std::size_t> best;
    double best_ratio = 0.0;
    for (std::size_t j = 0; j < source_sentences_.size(); ++j) {
      if (source_sentences_[j].empty()) continue;
      double r = text::similarity(source_sentences_[j], rewrite_sentence);
      if (r > best_ratio) {
        best_ratio = r;
        best = j;
      }
    }
    cache_.emplace(rewrite_sentence, best);
    return best;
  }

 private:
  std::vector<std::u32string> source_sentences_;
  std::unordered_map<std::u32string, std::optional<std::size_t>> cache_;
};

constexpr std::size_t npos = std::u32string::npos;

// Clauses of s[span]: cut after ，,；;：: and at the span's end.
std::vector<sentence_span> clause_spans(std::u32string_view s, sentence_span span) {
  return text::cut_spans(s, text::NUMBER_CLAUSE_CUT, span);
}

// A piece's words for the similarity test: its closing mark would make a
// clause ending in "，" look like every other such clause.
std::u32string span_text(std::u32string_view s, sentence_span span) {
  std::u32string t = text::strip(s.substr(span.start, span.end - span.start));
  while (!t.empty() && text::NUMBER_PIECE_TAIL.find(t.back()) != std::u32string_view::npos)
    t.pop_back();
  return t;
}

// The indices of `starts` that lie in `span`, in order.
std::vector<std::size_t> items_in(const std::vector<std::size_t>& starts, sentence_span span) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < starts.size(); ++i)
    if (starts[i] >= span.start && starts[i] < span.end) out.push_back(i);
  return out;
}

// Of `candidates` (spans of `source`), the one most similar to `piece`: the
// earliest on a tie, none when nothing is shared.
std::optional<std::size_t> closest(std::u32string_view source,
                                   const std::vector<sentence_span>& candidates,
                                   const std::u32string& piece) {
  std::optional<std::size_t> best;
  double best_ratio = 0.0;
  for (std::size_t j = 0; j < candidates.size(); ++j) {
    std::u32string c = span_text(source, candidates[j]);
    if (c.empty()) continue;
    double r = text::similarity(c, piece);
    if (r > best_ratio) {
      best_ratio = r;
      best = j;
    }
  }
  return best;
}

// Pairs items of a rewrite (given by their start positions) with items of
// its source by place in the text, not by order: each rewrite sentence
// with the source sentence the matcher finds closest, and where either
// holds more than one item, each rewrite clause with the closest clause of
// that source sentence; items are paired in order inside a pair of pieces
// that hold equally many. The answer holds, per rewrite item, its source
// item or npos where the pairing is not clear (uneven counts, nothing
// similar, two rewrite items claiming one source item).
std::vector<std::size_t> partners_by_sentence(std::u32string_view source,
                                              std::u32string_view rewrite,
                                              const std::vector<std::size_t>& source_starts,
                                              const std::vector<std::size_t>& rewrite_starts) {
  std::vector<std::size_t> partner(rewrite_starts.size(), npos);
  const std::vector<sentence_span> source_sents = sentence_spans(source);
  const std::vector<sentence_span> rewrite_sents = sentence_spans(rewrite);
  auto pair_in_order = [&](const std::vector<std::size_t>& r, const std::vector<std::size_t>& o) {
    if (r.size() != o.size()) return;
    for (std::size_t k = 0; k < r.size(); ++k) partner[r[k]] = o[k];
  };
  for (const sentence_span& rs : rewrite_sents) {
    const std::vector<std::size_t> r_items = items_in(rewrite_starts, rs);
    if (r_items.empty()) continue;
    auto from = closest(source, source_sents, span_text(rewrite, rs));
    if (!from) continue;
    const sentence_span os = source_sents[*from];
    const std::vector<std::size_t> o_items = items_in(source_starts, os);
    if (r_items.size() == 1 && o_items.size() == 1) {
      pair_in_order(r_items, o_items);
      continue;
    }
    const std::vector<sentence_span> source_clauses = clause_spans(source, os);
    for (const sentence_span& rc : clause_spans(rewrite, rs)) {
      const std::vector<std::size_t> rc_items = items_in(rewrite_starts, rc);
      if (rc_items.empty()) continue;
      auto clause_from = closest(source, source_clauses, span_text(rewrite, rc));
      if (!clause_from) continue;
      pair_in_order(rc_items, items_in(source_starts, source_clauses[*clause_from]));
    }
  }
  std::vector<int> claims(source_starts.size(), 0);
  for (std::size_t p : partner)
    if (p != npos) ++claims[p];
  for (std::size_t& p : partner)
    if (p != npos && claims[p] > 1) p = npos;
  return partner;
}

bool holds_digit(std::u32string_view s) {
  for (char32_t c : s)
    if (text::is_decimal_digit(c)) return true;
  return false;
}

// Characters that may follow a unit without making a longer word of it
// ("3人的", "3年了", "3年多", "3年以上", "3天后").
constexpr std::u32string_view AFTER_UNIT_WORD = U"的了都也还就才又是在和与及或多余左以内后前来里";

// True when the unit standing at `at` in the article is the unit itself and
// not the first character of a longer word (年 in 年轻人, 个 in 个体户): what
// follows is no Chinese character, one that may follow a unit, or the one
// that follows the unit in the source.
bool unit_is_whole_word(std::u32string_view article, std::size_t at,
                        const missing_entry& entry) {
  const std::size_t after = at + entry.unit.size();
  if (after >= article.size()) return true;
  const char32_t next = article[after];
  if (!text::is_cjk(next) || AFTER_UNIT_WORD.find(next) != std::u32string_view::npos) return true;
  return next == entry.next_in_source;
}

// Whether the rewrite sentence around `pos` is the one made from the source
// sentence that held the number.
class aligned_sentence_test {
 public:
  aligned_sentence_test(const std::u32string& article, sentence_correspondence& correspondence)
      : article_(article), correspondence_(correspondence) {}
  bool operator()(std::size_t pos, const missing_entry& entry) {
    if (!spans_) spans_ = sentence_spans(article_);
    const sentence_span& span = (*spans_)[sentence_at(*spans_, pos)];
    std::u32string sentence =
        text::strip(std::u32string_view(article_).substr(span.start, span.end - span.start));
    return correspondence_.source_of(sentence) == entry.sentence;
  }

 private:
  const std::u32string& article_;
  sentence_correspondence& correspondence_;
  std::optional<std::vector<sentence_span>> spans_;
};

// Puts a lost number where the engine wrote a vague word directly before
// the number's own unit, in the sentence made from the number's sentence:
// the vague word is the number's place. False, leaving the article alone,
// when there is no such place.
bool replace_vague_word_before_unit(std::u32string& article, const missing_entry& entry,
                                    sentence_correspondence& correspondence) {
  if (entry.unit.empty()) return false;
  aligned_sentence_test aligned(article, correspondence);
  for (std::u32string_view word : text::VAGUE_NUMBER_WORDS) {
    for (std::size_t pos = article.find(word); pos != std::u32string::npos;
         pos = article.find(word, pos + 1)) {
      const std::size_t unit_at = pos + word.size();
      if (!text::starts_with(std::u32string_view(article).substr(unit_at), entry.unit)) continue;
      if (!unit_is_whole_word(article, unit_at, entry) || !aligned(pos, entry)) continue;
      article.replace(pos, word.size(), entry.token);
      return true;
    }
  }
  return false;
}

// Puts a lost number in place of a vague phrase that stands for it, in the
// sentence made from the number's sentence. Returns false, leaving the
// article alone, when no phrase does.
bool replace_vague_phrase(std::u32string& article, const missing_entry& entry,
                          sentence_correspondence& correspondence, std::u32string_view original) {
  aligned_sentence_test aligned(article, correspondence);
  for (std::u32string_view phrase : _fuzzy) {
    // A phrase the source writes itself (座位空了近一半) is its own words,
    // not a stand-in for a number.
    if (text::contains(original, phrase)) continue;
    for (std::size_t pos = article.find(phrase); pos != std::u32string::npos;
         pos = article.find(phrase, pos + 1)) {
      if (!aligned(pos, entry)) continue;
      const std::size_t after = pos + phrase.size();
      if (!entry.unit.empty() &&
          text::starts_with(std::u32string_view(article).substr(after), entry.unit)) {
        // The phrase already carries the unit (少数人 for 3人): only the
        // number goes in, unless the unit begins another word there (少数
        // 年轻人 says nothing of 3年).
        if (!unit_is_whole_word(article, after, entry)) continue;
        article.replace(pos, phrase.size(), entry.token);
        return true;
      }
      // A bare number says nothing in a phrase's place unless what it
      // counts follows (40姓李 for 大部分姓李 is no fact of the source).
      if (entry.unit.empty() &&
          (entry.anchor.empty() || !std::u32string_view(article).substr(after).starts_with(entry.anchor.substr(0, 1))))
        continue;
      article.replace(pos, phrase.size(), entry.fragment);
      return true;
    }
  }
  return false;
}

// The pairs of neighbouring characters a text holds.
using char_pairs = std::unordered_set<std::u32string>;
char_pairs pairs_of(std::u32string_view s) {
  char_pairs out;
  for (std::size_t i = 0; i + 1 < s.size(); ++i) out.insert(std::u32string(s.substr(i, 2)));
  return out;
}

// A vague count the rewrite wrote where the number stood, directly before
// its unit (数千万元, 上万元, 几十万人 for 3500万元): the number goes in its
// place rather than beside it. The length of that run before `unit_at`.
std::size_t vague_count_before(std::u32string_view article, std::size_t unit_at) {
  constexpr std::u32string_view VAGUE_HEAD = U"数几上";
  std::size_t from = unit_at;
  bool vague = false;
  while (from > 0) {
    const char32_t c = article[from - 1];
    const bool head = VAGUE_HEAD.find(c) != std::u32string_view::npos;
    const bool place = text::CN_PLACE_CHARS.find(c) != std::u32string_view::npos;
    const bool digit = text::cn_numeral_value(c).has_value() || c == U'两';
    if (!head && !place && !digit) break;
    vague = vague || head || place;
    --from;
  }
  return vague ? unit_at - from : 0;
}

// Puts a lost number before its anchor word, in the sentence made from the
// number's own sentence: at the first occurrence there that is not inside a
// word the source writes whole (the 路 of 道路 is no anchor for 5公里路),
// unless a digit stands within 6 characters before an occurrence. False,
// leaving the article alone, when there is no such place.
bool insert_at_anchor(std::u32string& article, const missing_entry& entry,
                      sentence_correspondence& correspondence, const char_pairs& source_pairs) {
  if (entry.anchor.empty()) return false;
  aligned_sentence_test aligned(article, correspondence);
  for (std::size_t pos = article.find(entry.anchor); pos != std::u32string::npos;
       pos = article.find(entry.anchor, pos + 1)) {
    if (pos == 0 || !aligned(pos, entry)) continue;
    // A digit just before it: an earlier number took this anchor (the second
    // of two equal numbers), and this one goes elsewhere.
    const std::size_t from = pos >= 6 ? pos - 6 : 0;
    if (holds_digit(std::u32string_view(article).substr(from, pos - from))) return false;
    // The number's own unit before the anchor (预计年后 for 预计3年后): only
    // the number is missing, and it goes before its unit.
    const std::size_t unit = entry.unit.size();
    if (unit > 0 && pos >= unit && article.compare(pos - unit, unit, entry.unit) == 0) {
      std::size_t vague = vague_count_before(article, pos - unit);
      // The exact value goes in place of the approximation too: 近98人 holds
      // neither the source's fact nor the rewrite's.
      if (vague > 0 && !entry.approximate) vague += text::approx_word_before(article, pos - unit - vague);
      article.replace(pos - unit - vague, vague, entry.token);
      return true;
    }
    if (source_pairs.count(std::u32string{article[pos - 1], article[pos]})) continue;
    article.insert(pos, entry.fragment);
    return true;
  }
  return false;
}

// The share a fact states on its own, as a fraction of one: 1/4 and 25%
// (四分之一 and 百分之二十五) both give 0.25. No value for any other fact.
std::optional<double> share_of(std::u32string_view key) {
  if (key.empty()) return std::nullopt;
  std::string ascii;
  for (char32_t c : key) {
    if (c >= 0x80) return std::nullopt;
    ascii.push_back(static_cast<char>(c));
  }
  char* end = nullptr;
  const double a = std::strtod(ascii.c_str(), &end);
  if (end == ascii.c_str()) return std::nullopt;
  if (std::string_view(end) == "%") return a / 100.0;
  if (*end != '/') return std::nullopt;
  const char* rest = end + 1;
  const double b = std::strtod(rest, &end);
  if (end == rest || *end != '\0' || b == 0.0) return std::nullopt;
  return a / b;
}

// Words that stand in a sentence where the rewrite dropped a number after
// its noun (观众很多 for 观众有1200, 增长明显 for 增长12%): the number's place.
// Besides the vague number words, the words of degree and speed.
constexpr std::array<std::u32string_view, 9> DEGREE_FILLERS = {
    U"明显", U"显著", U"大幅", U"迅速", U"较多", U"颇多", U"可观", U"很快", U"很久"};
// The length of the filler `rest` opens with (the later one of the two
// lists on a tie), 0 for none.
std::size_t filler_at(std::u32string_view rest) {
  std::size_t n = 0;
  for (std::u32string_view f : text::VAGUE_NUMBER_WORDS)
    if (rest.starts_with(f)) n = f.size();
  for (std::u32string_view f : DEGREE_FILLERS)
    if (rest.starts_with(f)) n = f.size();
  return n;
}

// What ends the number's slot: a mark or the end of the text.
bool slot_ends(std::u32string_view rest) {
  return rest.empty() || (!text::is_cjk(rest[0]) && !text::is_decimal_digit(rest[0]) &&
                          !(rest[0] < 0x80 && std::isalnum(static_cast<unsigned char>(rest[0]))));
}

// Puts a lost number that has no anchor word after it (its clause ends
// there: 财政收入8亿，) beside the phrase before it that holds its noun, in the
// sentence made from the number's own sentence: after the two source words
// before it (财政收入), or the word before it (收入), or, when that is a
// one-character verb (有, 为, 达), after the word before the verb, with the
// verb. Only where the rewrite's clause ends there too, directly or after
// a 了 or a filler standing for the number (很多, 明显), which gives way to
// it: 村里有少数个体户 has no place for 3个. False, leaving the article alone,
// when no such phrase stands there.
bool insert_after_noun(std::u32string& article, const missing_entry& entry,
                       sentence_correspondence& correspondence) {
  if (!entry.anchor.empty() || entry.word.empty()) return false;
  const std::u32string& w1 = entry.word;
  const std::u32string& w2 = entry.word_before;
  struct place {
    std::u32string key, insert;
  };
  std::vector<place> places;
  if (!w2.empty()) places.push_back({w2 + w1, entry.fragment});
  if (w1.size() >= 2) places.push_back({w1, entry.fragment});
  if (w1.size() == 1 && w2.size() >= 2) places.push_back({w2, w1 + entry.fragment});
  aligned_sentence_test aligned(article, correspondence);
  for (const place& p : places) {
    for (std::size_t pos = article.find(p.key); pos != std::u32string::npos;
         pos = article.find(p.key, pos + 1)) {
      std::size_t end = pos + p.key.size();
      if (end < article.size() && article[end] == U'了' && p.insert.front() != U'了') ++end;
      const std::u32string_view rest = std::u32string_view(article).substr(end);
      const std::size_t filler = filler_at(rest);
      if (!slot_ends(rest.substr(filler)) || !aligned(pos, entry)) continue;
      article.replace(end, filler, p.insert);
      return true;
    }
  }
  return false;
}

// What follows a source number: its unit and the noun after it (亿元 for
// 35.6亿元，), at most the unit and three characters, none of them a digit,
// white space or a clause mark.
std::u32string unit_and_noun(std::u32string_view s, std::size_t end) {
  std::u32string out;
  std::u32string_view following = s.substr(end, 6);
  for (std::u32string_view unit : UNITS)
    if (following.starts_with(unit)) {
      out = unit;
      break;
    }
  if (auto a = anchor_re().match(s.substr(end + out.size(), 4))) out += a->group(1);
  return out;
}

// Whether the number at s[start, end) is a piece of a longer value: a digit,
// a dot or a colon (18.2.0, 13:40, v2.1) joins it to more digits.
bool joined_to_more(std::u32string_view s, std::size_t start, std::size_t end) {
  auto joiner = [](char32_t c) { return c == U'.' || c == U':' || c == U'：'; };
  if (start > 0 && (text::is_decimal_digit(s[start - 1]) || joiner(s[start - 1]))) return true;
  return end + 1 < s.size() && joiner(s[end]) && text::is_decimal_digit(s[end + 1]);
}

// Whether the number starting at `start` ends a run of Latin text that
// comes before it (localhost:3000, iPhone15, COVID-19, v2): a piece of an
// identifier, an address or a name, which is never written back on its
// own beside a Chinese word.
bool ends_latin_run(std::u32string_view s, std::size_t start) {
  for (std::size_t i = start; i-- > 0;) {
    const char32_t c = s[i];
    if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z')) return true;
    if (c >= 0x80 || c <= U' ' || !(c == U':' || c == U'/' || c == U'-' || c == U'_' || c == U'.' ||
                                    c == U'#' || c == U'=' || c == U'@' || (c >= U'0' && c <= U'9')))
      return false;
  }
  return false;
}

// Whether the number at s[start, end) is a piece of a Latin-and-digit name
// (H1N1, 2B, 5G, iPhone15, COVID-19): a Latin run before it, or after it one
// capital letter alone or letters that go on with digits. Such a number is
// the name's, written back or over never on its own (H7N9 is no H1N9, HB no
// H2B). Letters of a unit after a number (15cm, 2000mAh) name nothing.
bool in_latin_name(std::u32string_view s, std::size_t start, std::size_t end) {
  if (ends_latin_run(s, start)) return true;
  auto letter = [](char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); };
  std::size_t e = end;
  while (e < s.size() && letter(s[e])) ++e;
  if (e == end) return false;
  const bool one_capital = e == end + 1 && s[end] >= U'A' && s[end] <= U'Z';
  return one_capital || (e < s.size() && s[e] >= U'0' && s[e] <= U'9');
}

// The source numbers an article writes in another form: by their fact
// (15:00 as 下午3点, 25% as 四分之一, 1,200 as 一千二百) or by their integer
// value in any reading (三十 for 30, 两千 for 2000, 三千五百万 for 3500万,
// 一万五 or 1.5万 for 15000). Such a number is not lost, and no other number
// may be made into it.
class numbers_written {
 public:
  numbers_written(std::u32string_view article, std::u32string_view original)
      : original_(original), values_(integer_readings(article)), source_facts_(facts::read_facts(original)) {
    for (const auto& f : facts::read_facts(article).facts) {
      if (f.what != facts::fact::kind::number) continue;
      article_keys_.insert(f.key);
      if (auto v = share_of(f.key)) article_shares_.push_back(*v);
    }
  }

  bool fact_present(std::size_t start) const {
    for (const auto& f : source_facts_.facts) {
      if (f.what != facts::fact::kind::number || start < f.start || start >= f.end) continue;
      if (article_keys_.count(f.key)) return true;
      const auto v = share_of(f.key);
      return v && std::any_of(article_shares_.begin(), article_shares_.end(),
                              [&](double a) { return std::fabs(a - *v) < 1e-9; });
    }
    return false;
  }

  // `value`: the whole number `m` of the source reads as.
  bool value_present(long double value, const text::regex_match& m) const {
    if (auto plain = whole_value(value); plain && values_.count(*plain)) return true;
    auto scaled = whole_value(value * magnitude_after(original_, m.end()));
    return scaled && values_.count(*scaled);
  }

  bool present(const text::regex_match& m) const {
    const auto value = text::read_grouped_number(m.group());
    return (value && *value == std::floor(*value) && value_present(*value, m)) || fact_present(m.start());
  }

 private:
  std::u32string_view original_;
  std::unordered_set<std::int64_t> values_;
  facts::fact_sheet source_facts_;
  std::unordered_set<std::u32string> article_keys_;
  std::vector<double> article_shares_;
};

// Which source numbers an article writes as they stand or ungrouped (1,200
// as 1200), read in one pass over the article: asked number by number, a
// long article would be scanned once per source number.
class tokens_held {
 public:
  tokens_held(const std::vector<text::regex_match>& numbers, std::u32string_view article) {
    std::vector<std::u32string> needles;
    needles.reserve(2 * numbers.size());
    for (const auto& m : numbers) {
      needles.push_back(m.group());
      needles.push_back(text::ungrouped(m.group()));
    }
    held_ = text::occurring(needles, article);
  }
  // The `i`th of the numbers.
  bool operator()(std::size_t i) const { return held_[2 * i] || held_[2 * i + 1]; }

 private:
  std::vector<bool> held_;
};

// One edit of the write-back (`edit` on the article), as a row the runner
// judges under the write-back's name.
std::u32string write_back_edit(const facts::fact_guard& guard, std::u32string article,
                               const std::function<void(std::u32string&)>& edit) {
  const facts::text_step row{protect_nums_step().name, [&edit](std::u32string_view text, const facts::fact_guard&) {
                               std::u32string edited(text);
                               edit(edited);
                               return edited;
                             }};
  return facts::run_step(guard, std::move(article), row);
}

// A lost source number the rewrite wrote as another number (356亿元 for
// 35.6亿元): a number of the rewrite that the source number's own sentence
// does not hold, followed by the same unit and noun, in the sentence made
// from that sentence, takes the source's number. Decimals too: this is a
// wrong value, not a dropped one. The other number may be one the source
// writes elsewhere (two values swapped, one sentence given its source
// back): the guard undoes an edit that takes the article's last copy of a
// source fact. Each edit under `guard`.
std::u32string overwrite_changed_numbers(std::u32string article, std::u32string_view original,
                                         const facts::fact_guard& guard) {
  const std::vector<text::regex_match> source_numbers = text::grouped_number_re().finditer(original);
  if (source_numbers.empty()) return article;
  const std::vector<sentence_span> source_spans = sentence_spans(original);
  // The numbers each source sentence writes, as written and ungrouped.
  std::vector<std::unordered_set<std::u32string>> sentence_tokens(std::max<std::size_t>(1, source_spans.size()));
  for (const auto& m : source_numbers) {
    auto& tokens = sentence_tokens[sentence_at(source_spans, m.start())];
    tokens.insert(m.group());
    tokens.insert(text::ungrouped(m.group()));
  }
  std::optional<sentence_correspondence> correspondence;
  // Read again after each edit, and only once a number needs it.
  std::optional<numbers_written> written;
  std::optional<tokens_held> held;
  std::optional<std::vector<text::regex_match>> article_numbers;
  for (std::size_t i = 0; i < source_numbers.size(); ++i) {
    const auto& m = source_numbers[i];
    const std::u32string token = m.group();
    if (joined_to_more(original, m.start(), m.end()) || in_latin_name(original, m.start(), m.end())) continue;
    if (!held) held.emplace(source_numbers, article);
    if ((*held)(i)) continue;
    const std::u32string after = unit_and_noun(original, m.end());
    if (after.empty()) continue;
    if (!written) written.emplace(article, original);
    if (written->present(m)) continue;
    if (!correspondence) correspondence.emplace(original);
    missing_entry entry;
    entry.sentence = sentence_at(source_spans, m.start());
    aligned_sentence_test aligned(article, *correspondence);
    const auto& own = sentence_tokens[entry.sentence];
    if (!article_numbers) article_numbers = text::grouped_number_re().finditer(article);
    for (const auto& a : *article_numbers) {
      if (own.count(a.group()) || own.count(text::ungrouped(a.group()))) continue;
      // A number glued to more digits, a dot or a colon is part of another
      // value (a version, a clock time): never mended piece by piece.
      if (joined_to_more(article, a.start(), a.end()) || in_latin_name(article, a.start(), a.end())) continue;
      if (!std::u32string_view(article).substr(a.end()).starts_with(after)) continue;
      if (!aligned(a.start(), entry)) continue;
      article = write_back_edit(guard, std::move(article), [&](std::u32string& edited) {
        edited.replace(a.start(), a.end() - a.start(), token);
      });
      written.reset();
      held.reset();
      article_numbers.reset();
      break;
    }
  }
  return article;
}

}  // namespace

std::u32string _restore_cn_ranks(std::u32string_view result, std::u32string_view original) {
  std::u32string out(result);
  if (result.empty() || original.empty()) return out;
  std::vector<text::regex_match> source_matches = grade_re().finditer(original);
  std::vector<text::regex_match> matches = grade_re().finditer(result);
  if (source_matches.empty() || source_matches.size() != matches.size()) return out;
  // The same grade words in another order: the rewrite moved a sentence or
  // a clause and kept every grade; nothing to correct.
  auto words_of = [](const std::vector<text::regex_match>& ms) {
    std::vector<std::u32string> w;
    for (const auto& m : ms) w.push_back(m.group());
    std::sort(w.begin(), w.end());
    return w;
  };
  if (words_of(source_matches) == words_of(matches)) return out;
  std::vector<std::size_t> source_starts, rewrite_starts;
  for (const auto& m : source_matches) source_starts.push_back(m.start());
  for (const auto& m : matches) rewrite_starts.push_back(m.start());
  const std::vector<std::size_t> partner =
      partners_by_sentence(original, result, source_starts, rewrite_starts);
  for (std::size_t i = matches.size(); i-- > 0;) {
    if (partner[i] == npos) continue;
    const auto& m = matches[i];
    const std::u32string word = source_matches[partner[i]].group();
    if (m.group() != word) out.replace(m.start(), m.end() - m.start(), word);
  }
  return out;
}

const facts::text_step& protect_nums_step() {
  static const facts::text_step row{.name = "_protect_nums",
                                    .run = [](std::u32string_view text, const facts::fact_guard& guard) {
                                      return _protect_nums(text, guard);
                                    },
                                    .judges_itself = true};
  return row;
}

std::u32string _protect_nums(std::u32string_view result, const facts::fact_guard& guard) {
  const std::u32string_view original = guard.source();
  if (result.empty() || original.empty()) return std::u32string(result);
  static const facts::text_step restore_ranks{"_restore_cn_ranks",
                                              [](std::u32string_view text, const facts::fact_guard& g) {
                                                return _restore_cn_ranks(text, g.source());
                                              }};
  std::u32string article = facts::run_step(guard, std::u32string(result), restore_ranks);
  article = overwrite_changed_numbers(std::move(article), original, guard);

  const numbers_written written(article, original);

  std::vector<sentence_span> source_spans = sentence_spans(original);
  std::vector<missing_entry> entries;
  const std::vector<text::regex_match> source_numbers = text::grouped_number_re().finditer(original);
  const tokens_held held(source_numbers, article);
  for (std::size_t i = 0; i < source_numbers.size(); ++i) {
    const auto& m = source_numbers[i];
    std::u32string token = m.group();
    auto value = text::read_grouped_number(token);
    if (!value || *value != std::floor(*value)) continue;
    if (held(i)) continue;
    if (written.fact_present(m.start()) || written.value_present(*value, m)) continue;
    // Written back only where its own value stands (the overwrite above).
    if (in_latin_name(original, m.start(), m.end())) continue;

    missing_entry entry;
    entry.token = token;
    std::u32string_view following = original.substr(m.end(), 6);
    for (std::u32string_view unit : UNITS) {
      if (text::starts_with(following, unit)) {
        entry.unit = unit;
        break;
      }
    }
    entry.fragment = token + entry.unit;
    entry.approximate = text::approx_word_before(original, m.start()) > 0;
    if (m.end() + entry.unit.size() < original.size())
      entry.next_in_source = original[m.end() + entry.unit.size()];
    std::u32string_view anchor_window = original.substr(m.end() + entry.unit.size(), 4);
    if (auto a = anchor_re().match(anchor_window)) entry.anchor = a->group(1);
    entry.sentence = sentence_at(source_spans, m.start());
    if (entry.anchor.empty()) {
      const text::word_dictionary& words = text::words();
      entry.word = words.word_before(original, m.start());
      if (!entry.word.empty()) entry.word_before = words.word_before(original, m.start() - entry.word.size());
    }
    entries.push_back(std::move(entry));
  }
  auto dropped_units = [&](std::u32string text) { return facts::run_step(guard, std::move(text), dropped_units_step()); };
  if (entries.empty()) return dropped_units(std::move(article));

  sentence_correspondence correspondence(original);
  const char_pairs source_pairs = pairs_of(original);
  // Numbers with an anchor first: a number put beside its phrase without
  // one would stand in the anchor's reach and read as a number that took
  // the anchor already (增长了12%，达到亿元 kept 50 out of 50亿元).
  std::stable_partition(entries.begin(), entries.end(),
                        [](const missing_entry& e) { return !e.anchor.empty(); });
  for (const auto& entry : entries) {
    // Each number's edit on its own: one that would cost a fact is undone.
    article = write_back_edit(guard, std::move(article), [&](std::u32string& edited) {
      // A vague word before the number's own unit is the surest place.
      if (!replace_vague_word_before_unit(edited, entry, correspondence) &&
          !insert_at_anchor(edited, entry, correspondence, source_pairs) &&
          !replace_vague_phrase(edited, entry, correspondence, original))
        insert_after_noun(edited, entry, correspondence);
    });
  }
  return dropped_units(std::move(article));
}

}  // namespace scriv::fidelity
