// The three block repairs of a whole-article draft: order, missing
// paragraphs and verbatim copies.
#include <algorithm>
#include <unordered_set>

#include "article/block_match.h"
#include "article/whole_article.h"
#include "checks/measures.h"
#include "facts/facts.h"
#include "paragraph/paragraph.h"
#include "prompting/retry_loop.h"
#include "text/blocks.h"
#include "text/chars.h"
#include "text/matcher.h"

namespace scriv::article {

namespace {

constexpr double ORDER_CONFIDENCE_FLOOR = 0.25;
constexpr double NEAR_DUPLICATE = 0.85;
constexpr double MATCH_FLOOR = 0.2;
// A rewrite shorter than this share of a source paragraph of at least
// JUDGED_LENGTH characters is no rewrite of it when it also kept none of its
// facts (the retry test's shortening bound).
constexpr double SHORTENED_SHARE = 0.4;
constexpr std::size_t JUDGED_LENGTH = 15;

// Whether `rewrite` keeps one of the facts of `source` (a number with what
// it counts, a Latin run, a title), in whatever form.
bool keeps_a_fact(std::u32string_view source, std::u32string_view rewrite) {
  const facts::fact_sheet sheet = facts::read_facts(source);
  return !sheet.facts.empty() && facts::lost_facts(sheet, source, rewrite).size() < sheet.facts.size();
}

}  // namespace

bool is_no_rewrite(std::u32string_view source, std::u32string_view rewrite) {
  const std::u32string s = text::strip(source), r = text::strip(rewrite);
  if (s.size() >= JUDGED_LENGTH &&
      static_cast<double>(r.size()) < SHORTENED_SHARE * static_cast<double>(s.size()) &&
      !keeps_a_fact(s, r))
    return true;
  // A fluent answer about something else is no rewrite either (an empty one
  // is the callers' own case: nothing from the engine).
  return !r.empty() && !checks::is_rewrite_of(s, r);
}

namespace {

// The sentences an answer leaves out, for a source long enough to tell.
checks::coverage_gap left_out_of(std::u32string_view source, std::u32string_view rewrite) {
  if (text::strip(source).size() < JUDGED_LENGTH || text::strip(rewrite).empty()) return {};
  return checks::find_coverage_gap(source, rewrite);
}

}  // namespace

checks::coverage_gap omitted_from(std::u32string_view source, std::u32string_view rewrite) {
  if (text::strip(rewrite).empty()) return {};
  // A short source has too few words to tell a left-out sentence, never too
  // few to tell a changed value.
  checks::coverage_gap gap = left_out_of(source, rewrite);
  gap.changed = checks::audit_answer(source, rewrite);
  return gap;
}

bool holds_numbers(std::u32string_view text) {
  for (const facts::fact& f : facts::read_facts(text).facts)
    if (f.what == facts::fact::kind::number) return true;
  return false;
}

source_keeping keep_source_of_non_rewrites(std::u32string_view orig, std::u32string_view out, bool changes) {
  // What makes a paragraph keep its source: no rewrite, or a left-out
  // sentence; or, asked of the finished text, a changed fact.
  auto fails = [changes](std::u32string_view source, std::u32string_view rewrite, checks::coverage_gap& gap) {
    if (changes) {
      gap.changed = text::strip(rewrite).empty() ? std::vector<checks::answer_change>{}
                                                 : checks::audit_answer(source, rewrite);
      return !gap.changed.empty();
    }
    return is_no_rewrite(source, rewrite) || !(gap = left_out_of(source, rewrite)).empty();
  };
  source_keeping r;
  r.text = std::u32string(out);
  const std::vector<std::u32string> sources = paragraph::split_paragraphs(orig);
  const std::vector<std::u32string> rewrites = paragraph::split_paragraphs(out);
  if (sources.size() != rewrites.size()) {
    // No paragraph pairs to judge: the article as a whole.
    const std::u32string whole_source = text::strip(orig), whole = text::strip(out);
    if (whole_source.size() < JUDGED_LENGTH && !changes) return r;
    r.judged = 1;
    r.as_whole = true;
    checks::coverage_gap gap;
    if (fails(whole_source, whole, gap)) {
      r.kept.push_back(0);
      r.gaps.push_back(std::move(gap));
      r.numbers_lost = holds_numbers(whole_source);
      r.text = whole_source;
    }
    return r;
  }
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (sources[i].size() < JUDGED_LENGTH && !changes) continue;
    ++r.judged;
    checks::coverage_gap gap;
    if (!fails(sources[i], rewrites[i], gap)) continue;
    r.kept.push_back(i);
    r.gaps.push_back(std::move(gap));
    if (holds_numbers(sources[i])) r.numbers_lost = true;
  }
  if (r.kept.empty()) return r;
  // The paragraphs are the non-blank lines; every line break stays.
  std::u32string text = text::normalize_newlines(out);
  std::u32string rebuilt;
  std::size_t paragraph = 0, next_kept = 0, start = 0;
  while (true) {
    std::size_t cut = text.find(U'\n', start);
    std::u32string_view line =
        std::u32string_view(text).substr(start, cut == text.npos ? text.npos : cut - start);
    if (!text::strip(line).empty()) {
      if (next_kept < r.kept.size() && r.kept[next_kept] == paragraph) {
        rebuilt += sources[paragraph];
        ++next_kept;
      } else {
        rebuilt += line;
      }
      ++paragraph;
    } else {
      rebuilt += line;
    }
    if (cut == text.npos) break;
    rebuilt += U'\n';
    start = cut + 1;
  }
  r.text = std::move(rebuilt);
  return r;
}

std::u32string _fix_paragraph_order(std::u32string_view orig, std::u32string_view out) {
  auto sources = detail::prepare(detail::blocks_of(orig));
  auto drafts = detail::prepare(detail::blocks_of(out));
  if (sources.size() < 2 || drafts.size() < 2) return std::u32string(out);

  // Every draft block is assigned some source block (index 0 when it shares
  // nothing with any).
  std::vector<detail::best_match> assigned;
  assigned.reserve(drafts.size());
  for (std::size_t j = 0; j < drafts.size(); ++j) {
    auto best = detail::find_best(drafts[j], sources, /*query_is_source=*/false, -1.0, j);
    if (best.index < 0 || best.ratio <= 0.0) best = {0, 0.0};
    assigned.push_back(best);
  }
  bool ordered = std::is_sorted(assigned.begin(), assigned.end(),
                                [](const auto& x, const auto& y) { return x.index < y.index; });
  if (ordered) return std::u32string(out);
  double sum = 0;
  for (const auto& a : assigned) sum += a.ratio;
  if (sum / static_cast<double>(drafts.size()) < ORDER_CONFIDENCE_FLOOR) return std::u32string(out);

  std::vector<std::size_t> order(drafts.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    return assigned[x].index < assigned[y].index;
  });

  // A block that nearly repeats the block kept before it is the engine
  // writing one paragraph twice, but only while the draft holds more such
  // blocks than the source: a paragraph the source itself repeats is no
  // duplicate.
  std::vector<bool> dropped(drafts.size(), false);
  const auto copies_in_draft = [&](std::size_t kept) {
    std::size_t n = 0;
    for (std::size_t k : detail::near_copies(drafts, kept)) n += !dropped[k];
    return n;
  };
  std::vector<std::u32string> result;
  std::ptrdiff_t prev = -1;
  for (std::size_t i : order) {
    const std::u32string& block = drafts[i].text;
    if (prev >= 0) {
      const auto p = static_cast<std::size_t>(prev);
      if (text::similarity(drafts[p].text, block) > NEAR_DUPLICATE &&
          copies_in_draft(p) >
              detail::near_copies(sources, static_cast<std::size_t>(assigned[p].index)).size()) {
        dropped[i] = true;
        continue;
      }
    }
    result.push_back(block);
    prev = static_cast<std::ptrdiff_t>(i);
  }
  return detail::join_blocks(result);
}

std::u32string _repair_missing_paragraphs(std::u32string_view orig, std::u32string_view out,
                                          int level) {
  auto sources = detail::prepare(detail::blocks_of(orig));
  auto drafts = detail::prepare(detail::blocks_of(out));
  // A draft of one block for a source of several has lost paragraphs too
  // (an empty draft is left to the gate).
  if (sources.size() < 2 || drafts.empty()) return std::u32string(out);

  std::vector<detail::best_match> matches;
  matches.reserve(sources.size());
  bool any_missing = false;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    matches.push_back(detail::find_best(sources[i], drafts, /*query_is_source=*/true, 0.0, i));
    if (matches.back().index < 0) matches.back().ratio = 0.0;
    if (matches.back().ratio < MATCH_FLOOR) any_missing = true;
  }
  // Fewer draft blocks than source blocks: some draft block stands for two
  // source paragraphs, and the result must still hold every one of them.
  if (!any_missing && drafts.size() >= sources.size()) return std::u32string(out);

  // A source block whose best draft block already serves an earlier copy of
  // the same paragraph takes another free draft block that is a rewrite of
  // it (its own best source block is this one or a near copy of it), rather
  // than an engine call.
  const auto free_rewrite_of = [&](std::size_t i, const std::unordered_set<std::ptrdiff_t>& used) {
    detail::best_match found{-1, 0.0};
    const std::vector<std::size_t> copies = detail::near_copies(sources, i);
    if (copies.size() < 2) return found.index;
    for (std::size_t k = 0; k < drafts.size(); ++k) {
      if (used.count(static_cast<std::ptrdiff_t>(k))) continue;
      const double r = text::similarity(sources[i].text, drafts[k].text);
      if (r < MATCH_FLOOR || (found.index >= 0 && r <= found.ratio)) continue;
      auto own = detail::find_best(drafts[k], sources, /*query_is_source=*/false, 0.0, k);
      if (own.index >= 0 && std::find(copies.begin(), copies.end(),
                                      static_cast<std::size_t>(own.index)) != copies.end())
        found = {static_cast<std::ptrdiff_t>(k), r};
    }
    return found.index;
  };

  std::vector<std::u32string> result;
  std::unordered_set<std::ptrdiff_t> used;
  // The source block whose result entry a draft block became last.
  std::vector<std::ptrdiff_t> served(drafts.size(), -1);
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const auto& m = matches[i];
    if (m.index >= 0 && m.ratio >= MATCH_FLOOR) {
      std::ptrdiff_t j = used.count(m.index) ? free_rewrite_of(i, used) : m.index;
      if (j >= 0) {
        result.push_back(drafts[static_cast<std::size_t>(j)].text);
        used.insert(j);
        served[static_cast<std::size_t>(j)] = static_cast<std::ptrdiff_t>(i);
        continue;
      }
      // The draft block that served the paragraph just before holds this one
      // too (two paragraphs merged): its sentences are shared out between
      // them in proportion, rather than this one written twice.
      const auto k = static_cast<std::size_t>(m.index);
      if (drafts.size() < sources.size() && i > 0 &&
          served[k] == static_cast<std::ptrdiff_t>(i - 1)) {
        std::vector<std::u32string> parts = detail::group_in_proportion(
            detail::draft_sentences(result.back()), {sources[i - 1].text, sources[i].text},
            result.back().size());
        if (parts.size() == 2) {
          result.back() = std::move(parts[0]);
          result.push_back(std::move(parts[1]));
          served[k] = static_cast<std::ptrdiff_t>(i);
          continue;
        }
      }
    }
    // A heading, a summary line or a single short sentence comes back as the
    // source has it, as per-paragraph mode passes it through.
    std::u32string regenerated =
        prompting::passes_unchanged(sources[i].text) ? U"" : _rewrite_single_para(sources[i].text, level);
    result.push_back(regenerated.empty() ? sources[i].text : std::move(regenerated));
  }
  return detail::join_blocks(result);
}

std::u32string _fix_verbatim_paragraphs(std::u32string_view orig, std::u32string_view out,
                                        int level, int max_force) {
  auto sources = detail::prepare(detail::blocks_of(orig));
  auto drafts = detail::prepare(detail::blocks_of(out));
  if (sources.size() < 2 || drafts.size() < 2) return std::u32string(out);

  struct candidate {
    std::size_t draft;
    std::size_t source;
    double ratio;
  };
  std::vector<candidate> need;
  for (std::size_t j = 0; j < drafts.size(); ++j) {
    auto best = detail::find_best(drafts[j], sources, /*query_is_source=*/false, -1.0, j);
    // A heading, a summary line or a single short sentence kept word for
    // word is no copy: it stays as the writer wrote it.
    if (best.index >= 0 && best.ratio > COPY_BOUND &&
        !prompting::passes_unchanged(sources[static_cast<std::size_t>(best.index)].text))
      need.push_back({j, static_cast<std::size_t>(best.index), best.ratio});
  }
  if (need.empty()) return std::u32string(out);
  if (max_force < 0) max_force = 0;
  if (need.size() > static_cast<std::size_t>(max_force)) {
    std::stable_sort(need.begin(), need.end(),
                     [](const candidate& x, const candidate& y) { return x.ratio > y.ratio; });
    need.resize(static_cast<std::size_t>(max_force));
  }
  // A copied block is regenerated from the source block it copies: the
  // block at the same position may be another paragraph altogether when the
  // draft has extra, merged or dropped blocks.
  std::vector<std::ptrdiff_t> source_of(drafts.size(), -1);
  std::vector<double> copy_ratio(drafts.size(), 0.0);
  for (const auto& c : need) {
    source_of[c.draft] = static_cast<std::ptrdiff_t>(c.source);
    copy_ratio[c.draft] = c.ratio;
  }

  std::vector<std::u32string> result;
  result.reserve(drafts.size());
  for (std::size_t j = 0; j < drafts.size(); ++j) {
    if (source_of[j] >= 0) {
      const std::u32string& source = sources[static_cast<std::size_t>(source_of[j])].text;
      std::u32string regenerated = _rewrite_single_para(source, level, true);
      // An answer that copies the source at least as closely as the block it
      // would replace (the light rewrite's version, say) undoes that work:
      // the block stays as it is.
      if (!regenerated.empty() && text::similarity(source, regenerated) < copy_ratio[j]) {
        result.push_back(std::move(regenerated));
        continue;
      }
    }
    result.push_back(drafts[j].text);
  }
  return detail::join_blocks(result);
}

}  // namespace scriv::article
