#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "postprocess/internal.h"
#include "text/blocks.h"
#include "text/chars.h"
#include "text/utf8.h"
#include "text/words.h"

namespace scriv::postprocess::detail {

namespace {

// What a row adds around its phrase: the replacement's text before and after
// the phrase's characters, when the phrase is a subsequence of the
// replacement (leftmost alignment). Both empty when it is not.
struct row_extension {
  std::u32string_view lead;
  std::u32string_view tail;
};

row_extension extension_of(const phrase_row& row) {
  const std::u32string_view p = row.phrase;
  const std::u32string_view r = row.replacement;
  std::size_t j = 0;
  std::size_t first = std::u32string_view::npos;
  std::size_t last = 0;
  for (char32_t c : p) {
    while (j < r.size() && r[j] != c) ++j;
    if (j == r.size()) return {};
    if (first == std::u32string_view::npos) first = j;
    last = j++;
  }
  if (first == std::u32string_view::npos) return {};
  return {r.substr(0, first), r.substr(last + 1)};
}

// Marks every position inside a 《》 title or a quotation: what stands there
// is a name or the words of someone quoted.
std::vector<bool> quoted_positions(std::u32string_view s) {
  std::vector<bool> inside(s.size(), false);
  constexpr std::u32string_view opens = U"《“‘「『\"";
  constexpr std::u32string_view closes = U"》”’」』\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const std::size_t kind = opens.find(s[i]);
    if (kind == std::u32string_view::npos) continue;
    const std::size_t end = s.find(closes[kind], i + 1);
    if (end == std::u32string_view::npos) continue;
    for (std::size_t k = i + 1; k < end; ++k) inside[k] = true;
    i = end;
  }
  return inside;
}

bool is_noun_tag(std::string_view tag) { return tag.starts_with("n") || tag == "vn"; }

// A replacement that is no word and holds no word of two or more characters
// (这片) would leave a non-word in the text.
bool reads_as_words(std::u32string_view replacement) {
  const text::word_dictionary& words = text::words();
  if (words.frequency(replacement) > 0) return true;
  std::size_t prev = 0;
  for (std::size_t cut : words.segment(replacement)) {
    if (cut - prev >= 2 && words.frequency(replacement.substr(prev, cut - prev)) > 0) return true;
    prev = cut;
  }
  return false;
}

// True when the phrase at s[at, at + size) stands as a word of its own.
bool stands_alone(std::u32string_view s, std::size_t at, std::size_t size,
                  const std::vector<bool>& quoted, std::string_view noun_tag) {
  const text::word_dictionary& words = text::words();
  if (quoted[at]) return false;
  if (!words.stands_as_words(s, at, at + size)) return false;
  if (noun_tag.empty()) return true;
  // A noun right beside another noun is part of a compound name.
  return !is_noun_tag(words.tag(words.word_before(s, at))) &&
         !is_noun_tag(words.tag(words.word_after(s, at + size)));
}

// Degree words: an adjective after one of them stands without a noun of its
// own, so a row that turns "adjective + 的 + noun" into a compound breaks it.
bool after_degree_word(std::u32string_view s, std::size_t at) {
  static constexpr std::u32string_view DEGREE_WORDS[] = {U"越来越", U"非常", U"十分", U"比较", U"极其", U"相当",
                                                         U"特别",   U"这么", U"那么", U"如此", U"更加", U"更",
                                                         U"最",     U"很",   U"太",   U"挺",   U"较"};
  const std::u32string_view before = s.substr(0, at);
  for (std::u32string_view w : DEGREE_WORDS)
    if (before.ends_with(w)) return true;
  return false;
}

// True where the row's context says its result would not read.
bool out_of_context(std::u32string_view s, std::size_t at, std::size_t after, const phrase_row& row) {
  if (!row.only_before.empty() &&
      (after >= s.size() || row.only_before.find(s[after]) == std::u32string_view::npos))
    return true;
  return row.not_after_degree && after_degree_word(s, at);
}

std::u32string apply_row(std::u32string_view s, const phrase_row& row, bool as_words) {
  const std::u32string_view p = row.phrase;
  std::size_t at = s.find(p);
  if (p.empty() || at == std::u32string_view::npos) return std::u32string(s);
  if (as_words && !reads_as_words(row.replacement)) return std::u32string(s);
  const row_extension ext = extension_of(row);
  const std::vector<bool> quoted = as_words ? quoted_positions(s) : std::vector<bool>{};
  std::string_view noun_tag;
  if (as_words && is_noun_tag(text::words().tag(p))) noun_tag = text::words().tag(p);
  std::u32string out;
  out.reserve(s.size() + s.size() / 8);
  std::size_t pos = 0;
  while (at != std::u32string_view::npos) {
    out.append(s.substr(pos, at - pos));
    const std::size_t after = at + p.size();
    const bool lead_stands = !ext.lead.empty() && at >= ext.lead.size() &&
                             s.substr(at - ext.lead.size(), ext.lead.size()) == ext.lead;
    const bool tail_stands = !ext.tail.empty() && s.substr(after).starts_with(ext.tail);
    const bool keep = lead_stands || tail_stands || out_of_context(s, at, after, row) ||
                      (as_words && !stands_alone(s, at, p.size(), quoted, noun_tag));
    out.append(keep ? p : row.replacement);
    pos = after;
    at = s.find(p, pos);
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace

facts::text_step phrase_table_step(std::string_view table, std::span<const phrase_row> rows,
                                   bool as_words) {
  auto fired = std::make_shared<std::vector<bool>>(rows.size(), false);
  auto all_rows = [rows, as_words, fired](std::u32string_view part, const facts::fact_guard&) {
    std::u32string s(part);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (s.find(rows[r].phrase) == std::u32string::npos) continue;
      std::u32string next = apply_row(s, rows[r], as_words);
      if (next != s) (*fired)[r] = true;
      s = std::move(next);
    }
    return s;
  };
  // Every row stays outside the protected spans, so one reading of the spans
  // serves the whole table, and one judgement of the guard: it puts back
  // each edit that loses a fact, and its undo names the rows that acted.
  auto acted = [rows, fired] {
    std::string name;
    for (std::size_t r = 0; r < rows.size(); ++r)
      if ((*fired)[r]) name += "「" + text::to_utf8(rows[r].phrase) + "」";
    fired->assign(rows.size(), false);
    return name;
  };
  return {table, all_rows, true, {}, acted};
}

std::u32string apply_phrase_rows(std::u32string_view text, std::span<const phrase_row> rows,
                                 bool as_words) {
  return facts::run_step(facts::no_guard(), std::u32string(text), phrase_table_step({}, rows, as_words));
}

bool holds_any(std::u32string_view s, std::u32string_view chars) {
  // A bitmap for the ASCII members keeps this one cheap pass over long texts.
  std::uint64_t ascii[2] = {0, 0};
  std::u32string_view wide;
  std::size_t wide_from = chars.size();
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (c < 128) {
      ascii[c >> 6] |= std::uint64_t{1} << (c & 63);
    } else if (wide_from == chars.size()) {
      wide_from = i;
    }
  }
  if (wide_from < chars.size()) wide = chars.substr(wide_from);
  for (char32_t c : s) {
    if (c < 128) {
      if ((ascii[c >> 6] >> (c & 63)) & 1) return true;
    } else if (!wide.empty() && wide.find(c) != std::u32string_view::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace scriv::postprocess::detail
