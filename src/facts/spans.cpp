// Protected spans: what the source writes verbatim and no step may rewrite.
//
// The runs of a text (characters other than Han and common Chinese
// punctuation, with the white space between them) are cut into words; the
// source's words go into a suffix automaton, so the longest sequence of whole
// words the source writes that ends at each word of the text is found in one
// pass (matching statistics): linear in the text, whatever the source's size.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "facts/facts.h"
#include "facts/internal.h"
#include "paragraph/paragraph.h"
#include "text/chars.h"
#include "text/cn_numerals.h"
#include "text/matcher.h"
#include "text/vocab.h"

namespace scriv::facts {
namespace {

using std::u32string;
using std::u32string_view;

bool is_one_of(char32_t c, u32string_view set) { return set.find(c) != u32string_view::npos; }

// Common Chinese punctuation: it stands around what the source writes and
// steps may normalise it. Brackets and quotation marks other than “”‘’ are
// not in it (they belong to the runs).
constexpr u32string_view PLAIN_MARKS = U"，。、；：！？…—“”‘’";

// Brackets and quotation marks: each one a word of its own, so that 记忆[1]
// keeps its [1] when the text writes 记忆（1）.
constexpr u32string_view BRACKETS = U"()[]{}（）［］｛｝【】〔〕〖〗「」『』《》〈〉⟨⟩«»‹›\"'＂＇`";

constexpr u32string_view OPENS = U"“‘「『\"";

// The classes of a character, looked up in one table for the basic plane
// (every character of a text is asked several of them).
enum : std::uint8_t { PLAIN = 1, SPACE = 2, BRACKET = 4, OPEN = 8 };
bool slow_plain(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2FFFF) || c == U'〇' ||
         is_one_of(c, PLAIN_MARKS);
}
std::uint8_t slow_classes(char32_t c) {
  return static_cast<std::uint8_t>((slow_plain(c) ? PLAIN : 0) | (text::is_space(c) ? SPACE : 0) |
                                   (is_one_of(c, BRACKETS) ? BRACKET : 0) | (is_one_of(c, OPENS) ? OPEN : 0));
}
std::uint8_t classes(char32_t c) {
  static const std::vector<std::uint8_t> table = [] {
    std::vector<std::uint8_t> t(0x10000);
    for (char32_t c = 0; c < 0x10000; ++c) t[c] = slow_classes(c);
    return t;
  }();
  return c < 0x10000 ? table[c] : slow_classes(c);
}

bool run_char(char32_t c) { return !(classes(c) & (PLAIN | SPACE)); }
bool line_space(char32_t c) { return c != U'\n' && (classes(c) & SPACE); }
bool bracket(char32_t c) { return classes(c) & BRACKET; }

struct quote_pair {
  std::size_t open, close;  // positions of the two marks
};

constexpr std::size_t MAX_QUOTE = 500;

// The quotations of `text[range]` that open before `open_before`, none across
// a line end.
std::vector<quote_pair> quotations_in(u32string_view text, span range,
                                      std::size_t open_before = u32string_view::npos) {
  std::vector<quote_pair> out;
  const std::size_t opens_end = std::min(range.end, open_before);
  for (std::size_t i = range.start; i < opens_end; ++i) {
    if (!(classes(text[i]) & OPEN)) continue;
    char32_t close = closing_quote(text[i]);
    for (std::size_t j = i + 1; j < range.end && j <= i + MAX_QUOTE; ++j) {
      if (text[j] == U'\n') break;
      if (text[j] == close) {
        out.push_back({i, j});
        i = j;
        break;
      }
    }
  }
  return out;
}

// Line starts of `text[range]`: 0 and each position after a "\n".
template <typename F>
void each_line(u32string_view text, span range, F&& f) {
  for (std::size_t i = range.start; i < range.end;) {
    std::size_t e = text.find(U'\n', i);
    if (e == u32string_view::npos || e > range.end) e = range.end;
    if (i == 0 || text[i - 1] == U'\n') f(i, e);
    i = e + 1;
  }
}

bool cn_digit(char32_t c) { return is_one_of(c, text::CN_SMALL_NUMERALS); }
bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

}  // namespace

bool plain_char(char32_t c) { return classes(c) & PLAIN; }

char32_t closing_quote(char32_t open) {
  switch (open) {
    case U'“': return U'”';
    case U'‘': return U'’';
    case U'「': return U'」';
    case U'『': return U'』';
    case U'"': return U'"';
    case U'＂': return U'＂';
    default: return U'\0';
  }
}

bool quote_mark(char32_t c) {
  return (classes(c) & OPEN) || c == U'”' || c == U'’' || c == U'」' || c == U'』';
}

bool word_char(char32_t c) { return run_char(c) && !bracket(c); }

namespace {
// Sentence marks at a word's end stand apart from it: "Friday." is Friday and
// ".", "20:00:" is 20:00 and ":".
constexpr u32string_view TRAILING = U".,:;!?";
bool trailing(char32_t c) { return is_one_of(c, TRAILING); }

// Where the word part of `t[a, b)` ends, its trailing marks left off (a word
// of marks alone keeps them).
std::size_t word_part_end(u32string_view t, std::size_t a, std::size_t b) {
  std::size_t e = b;
  while (e > a && trailing(t[e - 1])) --e;
  return e == a ? b : e;
}

// True when a word may end at `e` of `hay`: nothing of a word follows, or
// only the trailing marks of one.
bool word_may_end(u32string_view hay, std::size_t e) {
  while (e < hay.size() && trailing(hay[e])) ++e;
  return e >= hay.size() || !word_char(hay[e]);
}
}  // namespace

std::size_t find_word(u32string_view hay, u32string_view needle, std::size_t from) {
  if (needle.empty()) return u32string_view::npos;
  const bool marks_only = std::all_of(needle.begin(), needle.end(), trailing);
  const bool front = word_char(needle.front()) && !marks_only, back = word_char(needle.back());
  for (std::size_t at = hay.find(needle, from); at != u32string_view::npos;
       at = hay.find(needle, at + 1)) {
    std::size_t e = at + needle.size();
    if (front && at > 0 && word_char(hay[at - 1])) continue;
    if (back && !marks_only && !word_may_end(hay, e)) continue;
    return at;
  }
  return u32string_view::npos;
}

std::size_t word_occurrences(u32string_view hay, u32string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = find_word(hay, needle, 0); at != u32string_view::npos;
       at = find_word(hay, needle, at + needle.size()))
    ++n;
  return n;
}

std::vector<std::vector<word>> run_words(u32string_view text, span range) {
  std::vector<std::vector<word>> out;
  std::size_t i = range.start;
  while (i < range.end) {
    if (!run_char(text[i])) {
      ++i;
      continue;
    }
    std::vector<word> run;
    std::size_t j = i;
    while (j < range.end) {
      char32_t c = text[j];
      if (line_space(c)) {
        std::size_t k = j;
        while (k < range.end && line_space(text[k])) ++k;
        if (k >= range.end || !run_char(text[k])) break;
        run.push_back({j, k, true});
        j = k;
      } else if (!run_char(c)) {
        break;
      } else if (bracket(c)) {
        run.push_back({j, j + 1, false});
        ++j;
      } else {
        std::size_t k = j;
        while (k < range.end && run_char(text[k]) && !bracket(text[k])) ++k;
        std::size_t w = word_part_end(text, j, k);
        run.push_back({j, w, false});
        for (std::size_t m = w; m < k; ++m) run.push_back({m, m + 1, false});
        j = k;
      }
    }
    out.push_back(std::move(run));
    i = j;
  }
  return out;
}

std::size_t marker_end(u32string_view text, std::size_t pos) {
  const std::size_t n = text.size();
  std::size_t i = pos;
  while (i < n && line_space(text[i])) ++i;
  std::size_t e = 0;
  auto spaces_after = [&](std::size_t k) {
    while (k < n && line_space(text[k])) ++k;
    return k;
  };
  if (i >= n) return pos;
  char32_t c = text[i];
  if (is_one_of(c, text::BULLET_MARKS) && i + 1 < n && line_space(text[i + 1])) return spaces_after(i + 1);
  if (c == text::HEADING_MARK) {
    std::size_t k = i;
    while (k < n && text[k] == text::HEADING_MARK && k - i < text::MAX_HEADING_MARKS) ++k;
    if (k < n && line_space(text[k])) return spaces_after(k);
    return pos;
  }
  if ((c >= 0x2460 && c <= 0x249B) || (c >= 0x2776 && c <= 0x2793)) return spaces_after(i + 1);
  if (is_ascii_digit(c)) {
    std::size_t k = i;
    while (k < n && is_ascii_digit(text[k]) && k - i < 3) ++k;
    if (k < n && is_one_of(text[k], U"、)）") ) e = k + 1;
    else if (k < n && is_one_of(text[k], U".．") && (k + 1 >= n || !is_ascii_digit(text[k + 1]))) e = k + 1;
    return e ? spaces_after(e) : pos;
  }
  if (cn_digit(c)) {
    std::size_t k = i;
    while (k < n && cn_digit(text[k]) && k - i < 3) ++k;
    return k < n && text[k] == U'、' ? spaces_after(k + 1) : pos;
  }
  if (c == U'（' || c == U'(') {
    std::size_t k = i + 1;
    while (k < n && (is_ascii_digit(text[k]) || cn_digit(text[k])) && k - i <= 3) ++k;
    if (k > i + 1 && k < n && (text[k] == U'）' || text[k] == U')')) return spaces_after(k + 1);
  }
  return pos;
}

source_index::source_index(u32string_view source_text) : text(source_text) {
  const u32string_view source = text;
  states.push_back({0, -1});
  out_.emplace_back();
  int last = 0;
  const span all{0, source.size()};
  for (const auto& run : run_words(source, all)) {
    for (const auto& w : run) {
      auto [it, fresh] =
          ids.emplace(source.substr(w.start, w.end - w.start), static_cast<int>(ids.size()));
      extend(it->second, last);
    }
    extend(-1, last);  // no sequence runs on from one run into the next
  }
  // Only building clones states from their word lists.
  std::vector<std::vector<int>>().swap(out_);
  for (const auto& q : quotations_in(source, all)) {
    u32string inner(source.substr(q.open + 1, q.close - q.open - 1));
    whole_quotations.insert(u32string(source.substr(q.open, q.close - q.open + 1)));
    quotations.push_back({source[q.open], source[q.close], std::move(inner)});
  }
  each_line(source, all, [&](std::size_t a, std::size_t b) {
    std::size_t m = marker_end(source, a);
    if (m > a) {
      std::size_t k = a;
      while (k < m && line_space(source[k])) ++k;
      markers.insert(u32string(source.substr(k, m - k)));
    }
    u32string line = text::strip(source.substr(a, b - a));
    if (!line.empty() && paragraph::_is_heading(line)) headings.insert(std::move(line));
  });
  chars.insert(source.begin(), source.end());
}

std::size_t transition_table::slot_of(std::uint64_t key) const {
  const std::size_t mask = keys_.size() - 1;
  std::size_t i = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift_);
  while (keys_[i] != EMPTY && keys_[i] != key) i = (i + 1) & mask;
  return i;
}

int transition_table::get(std::uint64_t key) const {
  if (keys_.empty()) return -1;
  const std::size_t i = slot_of(key);
  return keys_[i] == key ? states_[i] : -1;
}

void transition_table::put(std::uint64_t key, int state) {
  if ((used_ + 1) * 2 > keys_.size()) grow();
  const std::size_t i = slot_of(key);
  if (keys_[i] != key) {
    keys_[i] = key;
    ++used_;
  }
  states_[i] = state;
}

void transition_table::grow() {
  std::vector<std::uint64_t> keys(std::max<std::size_t>(64, keys_.size() * 2), EMPTY);
  std::vector<int> states(keys.size(), -1);
  shift_ = 64;
  for (std::size_t n = keys.size(); n > 1; n >>= 1) --shift_;
  keys.swap(keys_);
  states.swap(states_);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == EMPTY) continue;
    const std::size_t j = slot_of(keys[i]);
    keys_[j] = keys[i];
    states_[j] = states[i];
  }
}

int source_index::step(int state, int word_id) const {
  return next.get(static_cast<std::uint64_t>(state) << 32 | static_cast<std::uint32_t>(word_id));
}

int source_index::word_id(u32string_view w) const {
  auto it = ids.find(w);
  return it == ids.end() ? -1 : it->second;
}

void source_index::extend(int id, int& last) {
  auto key = [](int s, int c) {
    return static_cast<std::uint64_t>(s) << 32 | static_cast<std::uint32_t>(c);
  };
  int cur = static_cast<int>(states.size());
  states.push_back({states[last].len + 1, -1});
  out_.emplace_back();
  int p = last;
  while (p != -1 && next.get(key(p, id)) < 0) {
    next.put(key(p, id), cur);
    out_[p].push_back(id);
    p = states[p].link;
  }
  if (p == -1) {
    states[cur].link = 0;
  } else {
    int q = next.get(key(p, id));
    if (states[p].len + 1 == states[q].len) {
      states[cur].link = q;
    } else {
      int clone = static_cast<int>(states.size());
      states.push_back({states[p].len + 1, states[q].link});
      out_.push_back(out_[q]);
      for (int c : out_[q]) next.put(key(clone, c), next.get(key(q, c)));
      while (p != -1 && next.get(key(p, id)) == q) {
        next.put(key(p, id), clone);
        p = states[p].link;
      }
      states[q].link = clone;
      states[cur].link = clone;
    }
  }
  last = cur;
}

namespace {
// A bare whole number (12, 1100, ３): a value, which a step may write in
// another form where it says so (十二, 一千一百) while the guard reads it by
// value. Digits with a mark (3.5, 1,000, 10:30), beside Latin text (H1N1,
// iPhone 15) or with a leading zero (007, 0527) are written forms and stay
// protected.
bool valued_number(u32string_view w) {
  if (w.empty() || !std::all_of(w.begin(), w.end(), [](char32_t c) { return text::is_decimal_digit(c); }))
    return false;
  return w.size() == 1 || text::digit_value(w[0]).value_or(0) != 0;
}
}  // namespace

std::vector<span> spans_in(const source_index& index, u32string_view text, span range,
                           span context) {
  std::vector<span> out;
  // Runs: the longest sequences of whole words the source writes.
  for (const auto& run : run_words(text, range)) {
    int v = 0, len = 0;
    std::size_t cs = 0, ce = 0;
    bool open = false;
    auto flush = [&] {
      std::size_t a = cs, b = ce + 1;
      while (a < b && run[a].space) ++a;
      while (b > a && run[b - 1].space) --b;
      if (a < b && !(b == a + 1 && valued_number(text.substr(run[a].start, run[a].end - run[a].start))))
        out.push_back({run[a].start, run[b - 1].end});
    };
    for (std::size_t k = 0; k < run.size(); ++k) {
      int id = index.word_id(text.substr(run[k].start, run[k].end - run[k].start));
      if (id < 0) {
        v = 0, len = 0;
      } else {
        while (v != 0 && index.step(v, id) < 0) {
          v = index.states[v].link;
          len = index.states[v].len;
        }
        int t = index.step(v, id);
        if (t >= 0) v = t, ++len;
        else v = 0, len = 0;
      }
      if (len == 0) continue;
      std::size_t s = k + 1 - static_cast<std::size_t>(len);
      if (open && s <= ce) {
        ce = k;
      } else {
        if (open) flush();
        cs = s, ce = k, open = true;
      }
    }
    if (open) flush();
  }
  // Quotations the source has: the same text whole, a close one by its marks.
  std::vector<quote_pair> quotes = quotations_in(text, context, range.end);
  for (std::size_t qi = 0; qi < quotes.size(); ++qi) {
    const auto& q = quotes[qi];
    if (q.close < range.start || q.open >= range.end) continue;
    u32string_view whole = text.substr(q.open, q.close - q.open + 1);
    if (index.whole_quotations.count(u32string(whole))) {
      out.push_back({q.open, q.close + 1});
      continue;
    }
    u32string_view inner = whole.substr(1, whole.size() - 2);
    // Compared with the source's quotations near the same place in order,
    // so that a text of many quotations costs no more than a few per quote.
    const auto& sq = index.quotations;
    std::size_t centre = quotes.size() ? qi * sq.size() / quotes.size() : 0;
    std::size_t lo = centre > 8 ? centre - 8 : 0, hi = std::min(sq.size(), centre + 9);
    for (std::size_t k = lo; k < hi; ++k) {
      if (sq[k].open != text[q.open] || sq[k].close != text[q.close]) continue;
      if (text::similarity(inner, sq[k].inner) >= 0.5) {
        out.push_back({q.open, q.open + 1});
        out.push_back({q.close, q.close + 1});
        break;
      }
    }
  }
  // List markers and heading lines the source has.
  each_line(text, range, [&](std::size_t a, std::size_t b) {
    std::size_t m = marker_end(text, a);
    std::size_t k = a;
    while (k < m && line_space(text[k])) ++k;
    if (m > k && m <= range.end && index.markers.count(u32string(text.substr(k, m - k))))
      out.push_back({k, m});
    if (!index.headings.empty()) {
      std::size_t s = a, e = b;
      while (s < e && text::is_space(text[s])) ++s;
      while (e > s && text::is_space(text[e - 1])) --e;
      if (e > s && e - s <= 40 && index.headings.count(u32string(text.substr(s, e - s))))
        out.push_back({s, e});
    }
  });
  std::sort(out.begin(), out.end(),
            [](const span& x, const span& y) { return x.start < y.start || (x.start == y.start && x.end > y.end); });
  std::vector<span> merged;
  for (const auto& sp : out) {
    if (!merged.empty() && sp.start < merged.back().end)
      merged.back().end = std::max(merged.back().end, sp.end);
    else
      merged.push_back(sp);
  }
  return merged;
}

std::vector<span> fact_guard::protected_spans(std::u32string_view text) const {
  return spans_in(*index_, text, {0, text.size()}, {0, text.size()});
}

bool fact_guard::source_holds(char32_t c) const { return index_->chars.count(c) > 0; }

std::u32string outside_protected(std::u32string_view text, const std::vector<span>& spans,
                                 const std::function<std::u32string(std::u32string_view)>& edit) {
  u32string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (const auto& sp : spans) {
    std::size_t a = std::min(std::max(sp.start, at), text.size());
    std::size_t b = std::min(std::max(sp.end, a), text.size());
    if (a > at) out += edit(text.substr(at, a - at));
    out.append(text.substr(a, b - a));
    at = b;
  }
  if (at < text.size()) out += edit(text.substr(at));
  return out;
}

}  // namespace scriv::facts
