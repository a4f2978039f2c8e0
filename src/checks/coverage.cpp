#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "checks/measures.h"
#include "text/chars.h"
#include "text/sentences.h"

namespace scriv::checks {
namespace {

bool ends_sentence(char32_t c) {
  return text::READ_SENTENCE_CUT.find(c) != std::u32string_view::npos;
}

// A mark that closes what a sentence end stands inside, so it stays with it.
bool closes_after_end(char32_t c) {
  return text::CLOSES_AFTER_END.find(c) != std::u32string_view::npos;
}

// The closing mark awaited after `open`: a title's (《加油！2023年工作总结》)
// or a quotation's, inside which no sentence ends; 0 for any other.
char32_t closes(char32_t open) { return open == U'《' ? U'》' : facts::closing_quote(open); }

// Where the sentences of `text` stand, [start, end) before stripping.
std::vector<std::pair<std::size_t, std::size_t>> sentence_spans(std::u32string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start;
    std::vector<char32_t> open;  // the closing marks awaited
    while (end < text.size()) {
      const char32_t c = text[end];
      if (c == U'\n') open.clear();  // a line ends whatever stands open
      if (!open.empty() && c == open.back()) {
        open.pop_back();
      } else if (const char32_t close = closes(c)) {
        open.push_back(close);
      } else if (open.empty() && ends_sentence(c)) {
        break;
      }
      ++end;
    }
    while (end < text.size() && (ends_sentence(text[end]) || closes_after_end(text[end]))) ++end;
    out.emplace_back(start, end);
    start = end;
  }
  return out;
}

}  // namespace

std::vector<std::u32string> coverage_sentences(std::u32string_view text) {
  std::vector<std::u32string> out;
  for (const auto& [start, end] : sentence_spans(text)) {
    std::u32string piece = text::strip(text.substr(start, end - start));
    if (!piece.empty()) out.push_back(std::move(piece));
  }
  return out;
}

namespace {

// A sentence of the answer that says what no source sentence says (期待大家
// 度过一个愉快的夜晚！ added to a notice): fewer than a quarter of its Han
// characters stand in the source. Its words answer no sentence of it.
bool added_sentence(std::u32string_view sentence, const std::unordered_set<char32_t>& in_source) {
  std::unordered_set<char32_t> seen;
  std::size_t shared = 0;
  for (char32_t c : sentence)
    if (text::is_cjk(c) && seen.insert(c).second && in_source.count(c)) ++shared;
  return seen.size() >= ADDED_SENTENCE_CHARS && 4 * shared < seen.size();
}

}  // namespace

std::vector<sentence_coverage> measure_coverage(std::u32string_view source, std::u32string_view candidate) {
  std::vector<sentence_coverage> out;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const auto& span : sentence_spans(source)) {
    sentence_coverage c;
    c.sentence = text::strip(source.substr(span.first, span.second - span.first));
    if (c.sentence.empty()) continue;
    spans.push_back(span);
    out.push_back(std::move(c));
  }
  // The facts as the whole paragraph reads them, each in the sentence it
  // starts in: a sentence read alone may read a title's inner year as a fact.
  const facts::fact_sheet source_sheet = facts::read_facts(source);
  // In how many sentences each character and each fact stands: what only one
  // sentence writes tells whether that sentence stayed.
  std::unordered_map<char32_t, int> char_sentences;
  std::unordered_map<std::u32string, int> fact_sentences;
  std::vector<std::vector<facts::fact>> sentence_facts(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::unordered_set<char32_t> seen;
    for (char32_t c : out[i].sentence)
      if (text::is_cjk(c) && seen.insert(c).second) ++char_sentences[c];
    for (const facts::fact& f : source_sheet.facts)
      if (f.start >= spans[i].first && f.start < spans[i].second) sentence_facts[i].push_back(f);
    std::unordered_set<std::u32string> keys;
    for (const facts::fact& f : sentence_facts[i])
      if (keys.insert(f.key).second) ++fact_sentences[f.key];
  }
  std::unordered_set<char32_t> in_source, in_candidate;
  for (char32_t c : source)
    if (text::is_cjk(c)) in_source.insert(c);
  for (const std::u32string& sentence : coverage_sentences(candidate)) {
    if (added_sentence(sentence, in_source)) continue;
    for (char32_t c : sentence)
      if (text::is_cjk(c)) in_candidate.insert(c);
  }
  // The candidate's facts, by key and, for numbers, by value (三次 as 三回).
  // A number that stands for a source fact of its own key is not free to
  // stand for another: 二楼 kept is no 两本 kept.
  std::unordered_set<std::u32string> source_keys;
  for (const auto& fs : sentence_facts)
    for (const facts::fact& f : fs) source_keys.insert(f.key);
  std::unordered_set<std::u32string> candidate_keys, candidate_values;
  for (const facts::fact& f : facts::read_facts(candidate).facts) {
    candidate_keys.insert(f.key);
    if (f.what == facts::fact::kind::number && !source_keys.count(f.key))
      candidate_values.insert(std::u32string(number_value_of(f.key)));
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    sentence_coverage& s = out[i];
    std::unordered_set<char32_t> seen;
    for (char32_t c : s.sentence) {
      if (!text::is_cjk(c) || !seen.insert(c).second) continue;
      ++s.chars;
      if (char_sentences[c] != 1) continue;
      const double w = content_weight(c);
      ++s.own_chars;
      s.own_weight += w;
      if (in_candidate.count(c)) s.own_kept += w;
    }
    for (const facts::fact& f : sentence_facts[i]) {
      if (fact_sentences[f.key] != 1) continue;
      ++s.facts;
      const bool kept = candidate_keys.count(f.key) ||
                        (f.what == facts::fact::kind::number && candidate_values.count(std::u32string(number_value_of(f.key))));
      if (kept) {
        ++s.kept_facts;
      } else {
        s.lost.push_back(f);
      }
    }
  }
  return out;
}

coverage_gap find_coverage_gap(std::u32string_view source, std::u32string_view candidate) {
  coverage_gap gap;
  const std::vector<sentence_coverage> sentences = measure_coverage(source, candidate);
  // The candidate's numbers whose value the source has nowhere: where a lock
  // can put a missing value back. Missing values beyond them have no place.
  std::unordered_set<std::u32string> source_values;
  for (const facts::fact& f : facts::read_facts(source).facts)
    if (f.what == facts::fact::kind::number) source_values.insert(std::u32string(number_value_of(f.key)));
  std::size_t foreign = 0, missing = 0;
  for (const facts::fact& f : facts::read_facts(candidate).facts)
    if (f.what == facts::fact::kind::number && !source_values.count(std::u32string(number_value_of(f.key)))) ++foreign;
  for (const sentence_coverage& s : sentences) missing += s.facts - s.kept_facts;
  // A paragraph of one sentence has no sentence to leave out: whether its
  // answer is a rewrite of it at all is `is_rewrite_of`'s question, whether
  // it says what its source says the answer audit's (on the finished text,
  // once the write-back has put back what it can).
  if (sentences.size() < 2) return gap;
  for (const sentence_coverage& s : sentences) {
    const bool all_facts = s.facts > 0 && s.kept_facts == s.facts;
    bool dropped = false;
    // A short sentence with no fact is said in few words: a rewording that
    // keeps any of its own (其次是价格问题 as 再来说价格) keeps it.
    if (s.facts == 0 && s.chars < COVERAGE_SHORT_CHARS && s.own_kept > 0) continue;
    if (s.own_chars >= COVERAGE_JUDGED_CHARS && !all_facts) dropped = s.own_share() < COVERAGE_OWN_FLOOR;
    // A sentence that shares most of its words with another (parallel
    // sentences: only their values tell them apart) is gone when its own
    // values are, and the candidate holds no other number a lock could put
    // them in place of.
    const bool parallel = 2 * s.own_chars < s.chars;
    if (!dropped && parallel && s.facts > 0 && s.kept_facts == 0 && missing > foreign) dropped = true;
    // So is a sentence whose every value is gone, with no number a lock could
    // put in their place, and whose words the answer holds only in part: a
    // summary the answer adds may share its words (全省新能源汽车…).
    if (!dropped && s.facts > 0 && s.kept_facts == 0 && missing > foreign && s.own_share() < COVERAGE_LOST_FACTS_SHARE)
      dropped = true;
    if (!dropped) continue;
    gap.sentences.push_back(s.sentence);
    gap.facts.insert(gap.facts.end(), s.lost.begin(), s.lost.end());
  }
  return gap;
}

}  // namespace scriv::checks
