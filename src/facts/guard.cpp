// What a step lost, the guard that undoes it, and the counterpart test.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "facts/facts.h"
#include "facts/internal.h"
#include "paragraph/paragraph.h"
#include "platform/console.h"
#include "text/blocks.h"
#include "text/chars.h"
#include "text/cn_numerals.h"
#include "text/matcher.h"
#include "text/sentences.h"
#include "text/utf8.h"
#include "text/vocab.h"

namespace scriv::facts {
namespace {

using std::u32string;
using std::u32string_view;

// Kind and key together: a Latin run "15" never meets the number 15.
u32string tagged(const fact& f) {
  return u32string(1, static_cast<char32_t>(U'0' + static_cast<int>(f.what))) + f.key;
}

using key_index = std::unordered_map<u32string, std::vector<std::size_t>>;

key_index index_keys(const fact_sheet& source) {
  key_index out;
  for (std::size_t i = 0; i < source.facts.size(); ++i) out[tagged(source.facts[i])].push_back(i);
  return out;
}

// The source's keys of numbers with a noun, by the key without it (2个儿 by 2个).
std::unordered_map<u32string, u32string> bare_keys_of(const fact_sheet& source) {
  std::unordered_map<u32string, u32string> out;
  for (const auto& f : source.facts)
    if (f.noun) {
      u32string full = tagged(f);
      out.emplace(full.substr(0, full.size() - 1), full);
    }
  return out;
}

// The source key a fact of another text stands for: its own, or, for a
// number, the same value and measure word with the noun on the other side
// (验收18项 and 18项项目验收, 4个鸡蛋 and 鸡蛋4个); empty when none.
u32string key_with_noun_moved(u32string k, bool noun, const key_index& keys,
                              const std::unordered_map<u32string, u32string>& bare) {
  if (keys.count(k)) return k;
  if (noun) {
    k.pop_back();
    return keys.count(k) ? k : u32string();
  }
  auto it = bare.find(k);
  return it == bare.end() ? u32string() : it->second;
}

// A count of people in its other measures: 4.2万人 and 4.2万名观众, 45人 and
// 45名学生, 12位 and 12人 (人, 名 and 位 count people alike); none for a
// rank (第3名) or for anything else after the measure word.
std::vector<u32string> people_keys(const u32string& k, bool noun) {
  const std::size_t at = k.find_first_of(U"人名位");
  if (at == u32string::npos || at < 2 || k.find(U'第') != u32string::npos) return {};
  const std::size_t end = noun ? k.size() - 1 : k.size();
  if (at + 1 != end) return {};
  std::vector<u32string> out;
  for (char32_t m : {U'人', U'名', U'位'})
    if (m != k[at]) out.push_back(k.substr(0, at) + m);
  return out;
}

u32string key_in_source(const fact& f, const key_index& keys,
                        const std::unordered_map<u32string, u32string>& bare) {
  u32string k = key_with_noun_moved(tagged(f), f.noun, keys, bare);
  if (!k.empty() || f.what != fact::kind::number) return k;
  for (const u32string& other : people_keys(tagged(f), f.noun)) {
    if (keys.count(other)) return other;
    // 人次 counts visits, not people.
    if (auto it = bare.find(other); it != bare.end() && it->second.back() != U'次') return it->second;
  }
  return {};
}

// How often each source key occurs in `text`.
std::unordered_map<u32string, std::size_t> count_keys(const key_index& keys,
                                                      const std::unordered_map<u32string, u32string>& bare,
                                                      u32string_view text) {
  std::unordered_map<u32string, std::size_t> out;
  for (const auto& f : read_facts(text).facts)
    if (u32string k = key_in_source(f, keys, bare); !k.empty()) ++out[k];
  return out;
}

std::vector<fact> lost_by_keys(const fact_sheet& source, const key_index& keys,
                               u32string_view before, u32string_view after) {
  std::vector<fact> out;
  if (keys.empty()) return out;
  const auto bare = bare_keys_of(source);
  auto held = count_keys(keys, bare, before), kept = count_keys(keys, bare, after);
  for (const auto& [key, facts] : keys) {
    auto h = held.find(key);
    auto k = kept.find(key);
    std::size_t need = std::min(facts.size(), h == held.end() ? 0 : h->second);
    std::size_t have = k == kept.end() ? 0 : k->second;
    for (std::size_t n = have; n < need; ++n) out.push_back(source.facts[facts[n]]);
  }
  std::sort(out.begin(), out.end(), [](const fact& a, const fact& b) { return a.start < b.start; });
  return out;
}

// The sentences of a text, each cut after its mark (and at line ends),
// stripped, empty ones left out.
std::vector<u32string> sentences(u32string_view text) {
  return text::stripped_pieces(text, text::COUNTERPART_SENTENCE_CUT);
}

bool counterpart(u32string_view piece, const std::vector<u32string>& source_sentences,
                 const key_index& keys) {
  for (const auto& f : read_facts(piece).facts)
    if (keys.count(tagged(f))) return true;
  for (const auto& mine : sentences(piece))
    for (const auto& theirs : source_sentences)
      if (text::similarity(mine, theirs) >= 0.5) return true;
  return false;
}

// ---- The guard, edit by edit ----------------------------------------------
//
// `before` and `after` share a prefix and a suffix; what lies between, cut
// out at sentence ends both texts share, is cut into sentences and aligned
// (equal sentences at both ends, then sentences each side holds once as
// anchors, in order). Each stretch between anchors is a hunk; where both its
// sides hold as many sentences, each pair of sentences is judged on its own.

bool is_cut(char32_t c) { return text::SENTENCE_LINE_CUT.find(c) != u32string_view::npos; }

struct stretch_pair {
  span b, a;            // the before side and the after side
  bool paired = false;  // one sentence of each side, judged on its own
};
using hunk_list = std::vector<stretch_pair>;

// The longest increasing run of `seq` (pairs sorted by first, increasing in
// second), patience style: O(n log n).
std::vector<std::pair<std::size_t, std::size_t>> increasing(
    const std::vector<std::pair<std::size_t, std::size_t>>& seq) {
  std::vector<std::size_t> tails, prev(seq.size(), static_cast<std::size_t>(-1));
  for (std::size_t i = 0; i < seq.size(); ++i) {
    auto it = std::lower_bound(tails.begin(), tails.end(), seq[i].second,
                               [&](std::size_t t, std::size_t v) { return seq[t].second < v; });
    if (it != tails.begin()) prev[i] = *(it - 1);
    if (it == tails.end()) tails.push_back(i);
    else *it = i;
  }
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t i = tails.empty() ? static_cast<std::size_t>(-1) : tails.back();
       i != static_cast<std::size_t>(-1); i = prev[i])
    out.push_back(seq[i]);
  std::reverse(out.begin(), out.end());
  return out;
}

// The hunks of an edit, in text order, as stretches of `before` and `after`.
hunk_list hunks_of(u32string_view before, u32string_view after) {
  const std::size_t nb = before.size(), na = after.size();
  std::size_t p = std::mismatch(before.begin(), before.end(), after.begin(), after.end()).first -
                  before.begin();
  std::size_t s = 0;
  const std::size_t room = std::min(nb, na) - p;
  while (s < room && before[nb - 1 - s] == after[na - 1 - s]) ++s;
  std::size_t bs = p;
  while (bs > 0 && !is_cut(before[bs - 1])) --bs;
  std::size_t be = nb - s, ae = na - s;
  auto boundary = [&] {
    return (be == 0 || is_cut(before[be - 1])) && (ae == 0 || is_cut(after[ae - 1]));
  };
  while (be < nb && !boundary()) ++be, ++ae;

  // The sentences of t[a, b), each with its mark (as text::cut_spans cuts
  // them, without the empty ones).
  auto cut = [](u32string_view t, std::size_t a, std::size_t b) {
    std::vector<text::piece_span> out;
    std::size_t start = a;
    for (std::size_t i = a; i < b; ++i)
      if (is_cut(t[i])) {
        out.push_back({start, i + 1});
        start = i + 1;
      }
    if (start < b) out.push_back({start, b});
    return out;
  };
  std::vector<text::piece_span> B = cut(before, bs, be), A = cut(after, bs, ae);
  auto btext = [&](std::size_t i) { return before.substr(B[i].start, B[i].end - B[i].start); };
  auto atext = [&](std::size_t i) { return after.substr(A[i].start, A[i].end - A[i].start); };

  hunk_list out;
  // One stretch between anchors: equal sentences at its ends left out, the
  // rest one hunk, or one hunk per pair when both sides hold as many.
  auto stretch = [&](std::size_t b0, std::size_t b1, std::size_t a0, std::size_t a1) {
    while (b0 < b1 && a0 < a1 && btext(b0) == atext(a0)) ++b0, ++a0;
    while (b1 > b0 && a1 > a0 && btext(b1 - 1) == atext(a1 - 1)) --b1, --a1;
    if (b0 == b1 && a0 == a1) return;
    // Where a side holds no sentence, its hunk is the empty stretch where it
    // would stand.
    auto bpos = [&](std::size_t i) { return i < B.size() ? B[i].start : be; };
    auto apos = [&](std::size_t i) { return i < A.size() ? A[i].start : ae; };
    if (b1 - b0 == a1 - a0) {
      for (std::size_t k = 0; k < b1 - b0; ++k)
        if (btext(b0 + k) != atext(a0 + k))
          out.push_back({{B[b0 + k].start, B[b0 + k].end}, {A[a0 + k].start, A[a0 + k].end}, true});
      return;
    }
    out.push_back({{bpos(b0), b1 > b0 ? B[b1 - 1].end : bpos(b0)},
                   {apos(a0), a1 > a0 ? A[a1 - 1].end : apos(a0)},
                   false});
  };

  // Anchors: sentences that each side holds exactly once. Both sides may
  // hold as many sentences and still not line up one to one (a sentence
  // moved, another split in two): paired without anchors, a shifted
  // sentence would be judged against its neighbour, and putting back one
  // pair while keeping the next writes a sentence twice.
  std::vector<std::pair<std::size_t, std::size_t>> anchors;
  if (!B.empty() && !A.empty()) {
    struct seen {
      std::size_t nb = 0, ib = 0, na = 0, ia = 0;
    };
    std::unordered_map<u32string_view, seen> count;
    count.reserve(B.size() + A.size());
    for (std::size_t i = 0; i < B.size(); ++i) {
      auto& c = count[btext(i)];
      ++c.nb, c.ib = i;
    }
    for (std::size_t i = 0; i < A.size(); ++i) {
      auto it = count.find(atext(i));
      if (it != count.end()) ++it->second.na, it->second.ia = i;
    }
    for (const auto& [t, c] : count)
      if (c.nb == 1 && c.na == 1) anchors.push_back({c.ib, c.ia});
    std::sort(anchors.begin(), anchors.end());
    anchors = increasing(anchors);
  }
  std::size_t pb = 0, pa = 0;
  for (const auto& [ib, ia] : anchors) {
    stretch(pb, ib, pa, ia);
    pb = ib + 1, pa = ia + 1;
  }
  stretch(pb, B.size(), pa, A.size());
  return out;
}

// How often each source key stands among `facts` (`key_of` maps a fact to
// the source key it stands for, empty for none).
template <typename K>
std::unordered_map<u32string, std::size_t> key_counts(const std::vector<fact>& facts, K&& key_of) {
  std::unordered_map<u32string, std::size_t> out;
  for (const auto& f : facts) {
    u32string k = key_of(f);
    if (!k.empty()) ++out[k];
  }
  return out;
}

// Where `b` and `a` differ: the stretch after their common prefix and before
// their common suffix, on each side.
struct change {
  std::size_t b0, b1, a0, a1;
};
change changed(u32string_view b, u32string_view a) {
  std::size_t p = std::mismatch(b.begin(), b.end(), a.begin(), a.end()).first - b.begin();
  std::size_t s = 0;
  const std::size_t room = std::min(b.size(), a.size()) - p;
  while (s < room && b[b.size() - 1 - s] == a[a.size() - 1 - s]) ++s;
  return {p, b.size() - s, p, a.size() - s};
}

// True when `pred` holds for a character of t[x - reach, y + reach).
template <typename P>
bool near(u32string_view t, std::size_t x, std::size_t y, std::size_t reach, P&& pred) {
  std::size_t lo = x > reach ? x - reach : 0, hi = std::min(t.size(), y + reach);
  for (std::size_t i = lo; i < hi; ++i)
    if (pred(t[i])) return true;
  return false;
}

// A character a fact can hold or lean on: digits, numerals, Latin letters,
// title marks. An edit with none of them within reach changes no fact.
bool facty(char32_t c) {
  return text::is_decimal_digit(c) || (c < 0x80 && std::isalnum(static_cast<int>(c))) ||
         text::CN_RUN_CHARS.find(c) != u32string_view::npos || c == U'《' || c == U'》' ||
         c == U'〈' || c == U'〉' || c == U'半' || c == U'成';
}
// The facts of a sentence, remembered per thread: a chain's steps judge the
// same sentences again and again (each step's after is the next one's
// before), and the reader is a pure function of the text. Long stretches are
// read, not kept; the memory is let go when it holds too many.
std::shared_ptr<const std::vector<fact>> sentence_facts(u32string_view t) {
  constexpr std::size_t LONGEST = 2000, MOST = 4096;
  if (t.size() > LONGEST) return std::make_shared<const std::vector<fact>>(read_facts_only(t));
  thread_local std::unordered_map<u32string, std::shared_ptr<const std::vector<fact>>> memory;
  u32string key(t);
  auto it = memory.find(key);
  if (it != memory.end()) return it->second;
  if (memory.size() >= MOST) memory.clear();
  auto read = std::make_shared<const std::vector<fact>>(read_facts_only(t));
  memory.emplace(std::move(key), read);
  return read;
}

// How far the reader looks around a number (a unit of four characters, a
// measure word and its noun, 零下 or 下午 before it).
constexpr std::size_t FACT_REACH = 8;

// How far around a hunk a quotation that meets it is looked for.
constexpr std::size_t QUOTE_REACH = 500;

bool blank(u32string_view t) { return std::all_of(t.begin(), t.end(), text::is_space); }

// `t[a, b)` widened to whole lines: back to a line start, on through the end
// of the line `b` stands in (the line after, when `b` starts one: a step that
// deletes a line break joins it).
std::pair<std::size_t, std::size_t> whole_lines(u32string_view t, std::size_t a, std::size_t b) {
  while (a > 0 && t[a - 1] != U'\n') --a;
  std::size_t e = t.find(U'\n', b);
  return {a, e == u32string_view::npos ? t.size() : e + 1};
}

std::size_t nonblank_lines(u32string_view t) {
  std::size_t n = 0;
  bool content = false;
  for (char32_t c : t) {
    if (c == U'\n') {
      n += content;
      content = false;
    } else if (!text::is_space(c)) {
      content = true;
    }
  }
  return n + content;
}

// The source headings standing as whole lines in `t[a, b)`.
std::vector<u32string> heading_lines(const source_index& index, u32string_view t, std::size_t a,
                                     std::size_t b) {
  std::vector<u32string> out;
  if (index.headings.empty()) return out;
  for (std::size_t i = a; i < b;) {
    std::size_t e = t.find(U'\n', i);
    if (e == u32string_view::npos || e > b) e = b;
    bool whole = (i == 0 || t[i - 1] == U'\n') && (e == t.size() || t[e] == U'\n');
    if (whole && e - i <= 60) {
      u32string line = text::strip(t.substr(i, e - i));
      if (index.headings.count(line)) out.push_back(std::move(line));
    }
    i = e + 1;
  }
  return out;
}

fact as_fact(fact::kind k, u32string_view t, std::size_t a = 0, std::size_t b = 0) {
  return fact{k, u32string(t), u32string(t), a, b};
}

}  // namespace

std::vector<fact> lost_facts(const fact_sheet& source, std::u32string_view before,
                             std::u32string_view after) {
  return lost_by_keys(source, index_keys(source), before, after);
}

bool has_counterpart(std::u32string_view piece, std::u32string_view source) {
  return counterpart(piece, sentences(source), index_keys(read_facts(source)));
}

std::string undo_line(const undo& u) {
  return "[guard] " + u.step + " 已撤销: 会丢失「" + text::to_utf8(u.lost.text) + "」";
}

void write_undo_line(const undo& u) { platform::write_console_line(undo_line(u)); }

namespace {

// Every reading of a source by a guard, and every edit a guard judged, for
// the tests and benchmarks that measure how often a path reads its sources
// and judges its edits.
std::atomic<std::uint64_t> guard_reading_count{0};
std::atomic<std::uint64_t> guard_judgement_count{0};

}  // namespace

std::uint64_t guard_readings() { return guard_reading_count.load(std::memory_order_relaxed); }
std::uint64_t guard_judgements() { return guard_judgement_count.load(std::memory_order_relaxed); }

source_guards::source_guards(std::vector<std::u32string> sources, undo_sink sink)
    : sources_(std::move(sources)), sink_(std::move(sink)), read_(sources_.size()), guards_(sources_.size()) {}

const fact_guard& source_guards::of(std::size_t i) const {
  std::call_once(read_[i], [&] { guards_[i].emplace(sources_[i], sink_); });
  return *guards_[i];
}

fact_guard::fact_guard(std::u32string_view source, undo_sink sink)
    : source_(source),
      sink_(sink ? std::move(sink) : undo_sink(write_undo_line)),
      sheet_(read_facts(source)),
      sentences_(sentences(source)),
      keys_(index_keys(sheet_)),
      index_(std::make_shared<const source_index>(source)),
      bare_keys_(bare_keys_of(sheet_)) {
  guard_reading_count.fetch_add(1, std::memory_order_relaxed);
}

// One edit judged hunk by hunk: each test of a hunk on its own, with what
// the tests read of the whole texts read once per edit, and only when a
// hunk's loss may stand elsewhere in the text.
struct fact_guard::judging {
  const fact_guard& guard;
  u32string_view before, after;
  // Source keys counted in the whole before and after (a repeated sentence
  // deleted, a value moved to another hunk).
  std::optional<std::unordered_map<u32string, std::size_t>> whole_b, whole_a;
  std::optional<std::size_t> lines_before;
  // A protected text's occurrences in the source, the whole before and the
  // whole after, counted once per text.
  std::unordered_map<u32string, std::array<std::size_t, 3>> whole_counts;

  const std::array<std::size_t, 3>& counts_of(u32string_view t) {
    auto [it, fresh] = whole_counts.try_emplace(u32string(t));
    if (fresh)
      it->second = {word_occurrences(guard.source_, t), word_occurrences(before, t),
                    word_occurrences(after, t)};
    return it->second;
  }

  // A source fact the before side held and the after side lost, read only
  // when the edit comes near one.
  std::optional<fact> lost_fact(const stretch_pair& h, u32string_view bt, u32string_view at,
                                const change& c) {
    if (guard.keys_.empty() || bt.empty() ||
        !(near(bt, c.b0, c.b1, FACT_REACH, facty) || near(at, c.a0, c.a1, FACT_REACH, facty)))
      return std::nullopt;
    std::shared_ptr<const std::vector<fact>> held_facts = sentence_facts(bt);
    const std::vector<fact>& held = *held_facts;
    auto key_of = [this](const fact& f) { return guard.source_key(f); };
    auto cb = key_counts(held, key_of);
    if (cb.empty()) return std::nullopt;
    auto ca = key_counts(*sentence_facts(at), key_of);
    for (const auto& f : held) {
      u32string k = guard.source_key(f);
      auto src = guard.keys_.find(k);
      if (src == guard.keys_.end()) continue;
      std::size_t need = std::min(src->second.size(), cb[k]);
      if (ca[k] >= need) continue;
      if (!whole_b) {
        whole_b = key_counts(read_facts_only(before), key_of);
        whole_a = key_counts(read_facts_only(after), key_of);
      }
      const std::size_t in_source = src->second.size();
      if (!h.paired) {
        if ((*whole_a)[k] >= std::min(in_source, (*whole_b)[k])) continue;
      } else if ((*whole_b)[k] > in_source && (*whole_a)[k] >= in_source) {
        // A sentence judged on its own loses a value it held (a swap
        // between parallel sentences), unless the text held more copies
        // than the source writes and keeps as many as the source: a
        // value the engine wrote in a second place gives way there.
        continue;
      }
      return f;
    }
    return std::nullopt;
  }

  // Only an edit beside a run, at a line start or within reach of a
  // quotation mark can touch a protected span.
  bool touches_spans(const stretch_pair& h, u32string_view bt, u32string_view at,
                     const change& c) const {
    auto run_or_break = [](char32_t x) { return !plain_char(x) || x == U'\n'; };
    if (near(bt, c.b0, c.b1, 1, run_or_break) || near(at, c.a0, c.a1, 1, run_or_break)) return true;
    if (h.b.start == 0 || before[h.b.start - 1] == U'\n') return true;
    std::size_t lo = h.b.start, hi = h.b.end;
    while (lo > 0 && h.b.start - lo < QUOTE_REACH && before[lo - 1] != U'\n') --lo;
    while (hi < before.size() && hi - h.b.end < QUOTE_REACH && before[hi] != U'\n') ++hi;
    for (std::size_t i = lo; i < hi; ++i)
      if (quote_mark(before[i])) return true;
    return false;
  }

  // A protected span of the before side missing on the after side: the spans
  // are looked for in order on the after side and counted only when one is
  // missing there. A quotation may reach past the hunk (its closing mark
  // after the sentence's end): the stretch looked at on both sides widens by
  // what lies around the hunk on its line.
  std::optional<fact> lost_span(const stretch_pair& h) {
    std::size_t cb0 = h.b.start, cb1 = h.b.end;
    while (cb0 > 0 && h.b.start - cb0 < QUOTE_REACH && before[cb0 - 1] != U'\n') --cb0;
    while (cb1 < before.size() && cb1 - h.b.end < QUOTE_REACH && before[cb1] != U'\n') ++cb1;
    const std::size_t left = std::min(h.b.start - cb0, h.a.start);
    const std::size_t right = std::min(cb1 - h.b.end, after.size() - h.a.end);
    cb0 = h.b.start - left, cb1 = h.b.end + right;
    u32string_view bc = before.substr(cb0, cb1 - cb0);
    u32string_view ac = after.substr(h.a.start - left, h.a.end + right - (h.a.start - left));
    std::size_t cursor = 0;
    for (const auto& x : spans_in(*guard.index_, before, h.b, {cb0, cb1})) {
      u32string_view t = before.substr(x.start, x.end - x.start);
      std::size_t found = find_word(ac, t, cursor);
      if (found != u32string_view::npos) {
        cursor = found + t.size();
        continue;
      }
      std::size_t hb = word_occurrences(bc, t), ha = word_occurrences(ac, t);
      if (ha >= hb) continue;
      const auto& whole = counts_of(t);
      if (ha >= std::min(whole[0], hb)) continue;
      if (whole[2] >= std::min(whole[0], whole[1])) continue;
      return as_fact(fact::kind::latin, t, x.start, x.end);
    }
    return std::nullopt;
  }

  // A source heading the before side held as a line and the after side lost.
  std::optional<fact> lost_heading(const stretch_pair& h) const {
    const source_index& index = *guard.index_;
    if (index.headings.empty()) return std::nullopt;
    auto hb = heading_lines(index, before, h.b.start, h.b.end);
    if (hb.empty()) return std::nullopt;
    auto ha = heading_lines(index, after, h.a.start, h.a.end);
    for (const auto& line : hb)
      if (std::count(ha.begin(), ha.end(), line) < std::count(hb.begin(), hb.end(), line))
        return as_fact(fact::kind::title, line);
    return std::nullopt;
  }

  // Paragraphs: a step may bring the count back towards the source's (an
  // echoed line removed), never away from it.
  std::optional<fact> lost_paragraph(const stretch_pair& h, u32string_view bt, u32string_view at) {
    bool breaks = bt.find(U'\n') != u32string_view::npos || at.find(U'\n') != u32string_view::npos;
    if (!breaks && blank(bt) == blank(at)) return std::nullopt;
    auto [x0, x1] = whole_lines(before, h.b.start, h.b.end);
    auto [y0, y1] = whole_lines(after, h.a.start, h.a.end);
    std::size_t lb = nonblank_lines(before.substr(x0, x1 - x0));
    std::size_t la = nonblank_lines(after.substr(y0, y1 - y0));
    if (lb == la) return std::nullopt;
    if (!lines_before) lines_before = nonblank_lines(before);
    std::size_t b = *lines_before, a = b + la - lb, s = guard.sheet_.paragraphs;
    bool toward = (a < b && a >= s) || (a > b && a <= s);
    if (toward) return std::nullopt;
    u32string shown = text::strip(bt.empty() ? at : bt);
    return as_fact(fact::kind::title, text::first_code_points(shown, 30));
  }

  // What the hunk would lose, first the source facts, then the protected
  // spans, the headings and the paragraphs; nothing when it stands.
  std::optional<fact> hunk_loss(const stretch_pair& h) {
    u32string_view bt = before.substr(h.b.start, h.b.end - h.b.start);
    u32string_view at = after.substr(h.a.start, h.a.end - h.a.start);
    const change c = changed(bt, at);
    if (auto f = lost_fact(h, bt, at, c)) return f;
    if (!bt.empty() && touches_spans(h, bt, at, c))
      if (auto f = lost_span(h)) return f;
    if (auto f = lost_heading(h)) return f;
    return lost_paragraph(h, bt, at);
  }
};

std::vector<fact_guard::judged> fact_guard::judge(std::u32string_view before,
                                                  std::u32string_view after) const {
  std::vector<judged> out;
  judging edit{*this, before, after, {}, {}, {}, {}};
  for (const auto& h : hunks_of(before, after)) {
    judged j;
    j.where = {h.b.start, h.b.end, h.a.start, h.a.end};
    if (auto f = edit.hunk_loss(h)) j.lost.push_back(std::move(*f));
    out.push_back(std::move(j));
  }
  return out;
}

std::u32string fact_guard::source_key(const fact& f) const { return key_in_source(f, keys_, bare_keys_); }

namespace {

// Each sentence of `t` (cut where the hunks are cut, white space around it
// left out, blank ones skipped) with how often it stands.
std::unordered_map<u32string_view, int> sentence_counts(u32string_view t) {
  std::unordered_map<u32string_view, int> out;
  std::size_t start = 0;
  auto flush = [&](std::size_t end) {
    std::size_t a = start, b = end;
    while (a < b && text::is_space(t[a])) ++a;
    while (b > a && text::is_space(t[b - 1])) --b;
    if (b > a) ++out[t.substr(a, b - a)];
    start = end;
  };
  for (std::size_t i = 0; i < t.size(); ++i)
    if (is_cut(t[i])) flush(i + 1);
  flush(t.size());
  return out;
}

// Whether `kept`, made of hunks of `before` put back into `after`, writes a
// sentence more often than both sides do, or drops one both sides hold.
// Hunks put back one by one, each judged where the last round left the text,
// can do so where a sentence moved between two of them: one half of the move
// put back and the other kept.
bool writes_twice_or_drops(u32string_view before, u32string_view after, u32string_view kept) {
  const auto b = sentence_counts(before), a = sentence_counts(after), k = sentence_counts(kept);
  auto count = [](const std::unordered_map<u32string_view, int>& m, u32string_view s) {
    auto it = m.find(s);
    return it == m.end() ? 0 : it->second;
  };
  for (const auto& [sentence, n] : k)
    if (n > std::max(count(b, sentence), count(a, sentence))) return true;
  for (const auto& [sentence, n] : b)
    if (count(k, sentence) < std::min(n, count(a, sentence))) return true;
  return false;
}

}  // namespace

std::vector<fact_guard::undone> fact_guard::settle(std::u32string_view before, std::u32string& text) const {
  const std::u32string written(text);
  std::vector<undone> out = settle_hunks(before, text);
  if (out.empty() || !writes_twice_or_drops(before, written, text)) return out;
  // Hunks put back around a moved sentence: the whole edit goes back
  // instead, reported once with the first thing it would have lost.
  text.assign(before);
  return {undone{out.front().what, std::u32string(before), written}};
}

std::vector<fact_guard::undone> fact_guard::settle_hunks(std::u32string_view before, std::u32string& text) const {
  std::vector<undone> out;
  // A hunk may stand only because a fact it took out stands in another
  // hunk (a value moved to a later sentence); when that other hunk is put
  // back, the first is judged again on what is left, until nothing more is
  // lost. Each round puts back at least one hunk, so it ends.
  for (;;) {
    std::vector<judged> verdicts = judge(before, text);
    bool any = false;
    for (const auto& j : verdicts) any |= !j.lost.empty();
    if (!any) return out;
    std::u32string next;
    next.reserve(text.size());
    std::size_t at = 0;
    for (const auto& j : verdicts) {
      if (j.lost.empty()) continue;
      next.append(text, at, j.where.a0 - at);
      const std::u32string_view put_back = before.substr(j.where.b0, j.where.b1 - j.where.b0);
      next.append(put_back);
      out.push_back({j.lost.front(), std::u32string(put_back),
                     std::u32string(std::u32string_view(text).substr(j.where.a0, j.where.a1 - j.where.a0))});
      at = j.where.a1;
    }
    next.append(text, at, std::u32string::npos);
    if (next == text) return out;  // nothing put back would change it: no more rounds
    text = std::move(next);
  }
}

std::vector<fact> fact_guard::lost(std::u32string_view before, std::u32string_view after) const {
  std::vector<fact> out;
  if (before == after || source_.empty()) return out;
  std::u32string text(after);
  for (const undone& u : settle(before, text)) out.push_back(u.what);
  return out;
}

bool fact_guard::accepts(std::u32string_view before, std::u32string_view after) const {
  if (before == after || source_.empty()) return true;
  for (const auto& j : judge(before, after))
    if (!j.lost.empty()) return false;
  return true;
}

std::u32string fact_guard::keep(std::string_view step, std::u32string_view before,
                                std::u32string after) const {
  // Without a source there is nothing to keep: the step runs unguarded.
  if (before == after || source_.empty()) return after;
  guard_judgement_count.fetch_add(1, std::memory_order_relaxed);
  std::vector<undone> undone_hunks = settle(before, after);
  for (const undone& u : undone_hunks) sink_(undo{std::string(step), u.what, u.put_back, u.removed});
  return after;
}

bool fact_guard::has_counterpart(std::u32string_view piece) const {
  return counterpart(piece, sentences_, keys_);
}

bool fact_guard::matches_a_sentence(std::u32string_view piece) const {
  for (const auto& mine : sentences(piece))
    for (const auto& theirs : sentences_)
      if (text::similarity(mine, theirs) >= 0.5) return true;
  return false;
}

}  // namespace scriv::facts
