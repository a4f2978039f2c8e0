// What a step lost, the guard that undoes it, and the counterpart test.
#include <algorithm>
#include <string>
#include <unordered_map>

#include "facts/facts.h"
#include "paragraph/paragraph.h"
#include "platform/console.h"
#include "text/blocks.h"
#include "text/chars.h"
#include "text/matcher.h"
#include "text/utf8.h"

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

// How often each source key occurs in `text`.
std::unordered_map<u32string, std::size_t> count_keys(const key_index& keys, u32string_view text) {
  std::unordered_map<u32string, std::size_t> out;
  for (const auto& f : read_facts(text).facts) {
    u32string k = tagged(f);
    if (keys.count(k)) ++out[k];
  }
  return out;
}

std::vector<fact> lost_by_keys(const fact_sheet& source, const key_index& keys,
                               u32string_view before, u32string_view after) {
  std::vector<fact> out;
  if (keys.empty()) return out;
  auto held = count_keys(keys, before), kept = count_keys(keys, after);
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
  return text::stripped_pieces(text, U"。！？；!?;\n\r");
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

// Why `after` may not replace `before`: empty when it may.
std::string objection(const fact_sheet& sheet, const key_index& keys, u32string_view before,
                      u32string_view after) {
  std::vector<fact> lost = lost_by_keys(sheet, keys, before, after);
  if (!lost.empty()) return "会丢失「" + text::to_utf8(lost.front().text) + "」";
  std::vector<u32string> had = paragraph::split_paragraphs(before);
  std::vector<u32string> has = paragraph::split_paragraphs(after);
  // A step may bring the paragraph count back towards the source's (an echoed
  // line removed), never away from it.
  std::size_t b = had.size(), a = has.size(), s = sheet.paragraphs;
  bool toward = (a < b && a >= s) || (a > b && a <= s);
  if (a != b && !toward)
    return "段落数 " + std::to_string(b) + " 变为 " + std::to_string(a);
  for (const auto& h : sheet.headings) {
    auto n_before = std::count(had.begin(), had.end(), h);
    auto n_after = std::count(has.begin(), has.end(), h);
    if (n_after < n_before) return "会丢失标题「" + text::to_utf8(h) + "」";
  }
  return {};
}

}  // namespace

std::vector<fact> lost_facts(const fact_sheet& source, std::u32string_view before,
                             std::u32string_view after) {
  return lost_by_keys(source, index_keys(source), before, after);
}

bool has_counterpart(std::u32string_view piece, std::u32string_view source) {
  return counterpart(piece, sentences(source), index_keys(read_facts(source)));
}

fact_guard::fact_guard(std::u32string_view source)
    : source_(source),
      sheet_(read_facts(source)),
      sentences_(sentences(source)),
      keys_(index_keys(sheet_)) {}

std::vector<fact> fact_guard::lost(std::u32string_view before, std::u32string_view after) const {
  return lost_by_keys(sheet_, keys_, before, after);
}

bool fact_guard::accepts(std::u32string_view before, std::u32string_view after) const {
  return before == after || objection(sheet_, keys_, before, after).empty();
}

std::u32string fact_guard::keep(std::string_view step, std::u32string before,
                                std::u32string after) const {
  if (before == after) return after;
  std::string why = objection(sheet_, keys_, before, after);
  if (why.empty()) return after;
  platform::write_console_line("[guard] " + std::string(step) + " 已撤销: " + why);
  return before;
}

bool fact_guard::has_counterpart(std::u32string_view piece) const {
  return counterpart(piece, sentences_, keys_);
}

}  // namespace scriv::facts
