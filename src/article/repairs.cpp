// The three block repairs of a whole-article draft: order, missing
// paragraphs and verbatim copies.
#include <algorithm>
#include <unordered_set>

#include "article/block_match.h"
#include "article/whole_article.h"
#include "text/matcher.h"

namespace scriv::article {

namespace {

constexpr double ORDER_CONFIDENCE_FLOOR = 0.25;
constexpr double NEAR_DUPLICATE = 0.85;
constexpr double MATCH_FLOOR = 0.2;
constexpr double COPY_BOUND = 0.65;

}  // namespace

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
    if (best.index < 0) best = {0, 0.0};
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

  std::vector<std::u32string> result;
  const std::u32string* prev = nullptr;
  for (std::size_t i : order) {
    const std::u32string& block = drafts[i].text;
    if (prev && text::similarity(*prev, block) > NEAR_DUPLICATE) continue;
    result.push_back(block);
    prev = &block;
  }
  return detail::join_blocks(result);
}

std::u32string _repair_missing_paragraphs(std::u32string_view orig, std::u32string_view out,
                                          int level) {
  auto sources = detail::prepare(detail::blocks_of(orig));
  auto drafts = detail::prepare(detail::blocks_of(out));
  if (sources.size() < 2 || drafts.size() < 2) return std::u32string(out);

  std::vector<detail::best_match> matches;
  matches.reserve(sources.size());
  bool any_missing = false;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    matches.push_back(detail::find_best(sources[i], drafts, /*query_is_source=*/true, 0.0, i));
    if (matches.back().index < 0) matches.back().ratio = 0.0;
    if (matches.back().ratio < MATCH_FLOOR) any_missing = true;
  }
  if (!any_missing) return std::u32string(out);

  std::vector<std::u32string> result;
  std::unordered_set<std::ptrdiff_t> used;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const auto& m = matches[i];
    if (m.index >= 0 && m.ratio >= MATCH_FLOOR && !used.count(m.index)) {
      result.push_back(drafts[static_cast<std::size_t>(m.index)].text);
      used.insert(m.index);
      continue;
    }
    std::u32string regenerated = _rewrite_single_para(sources[i].text, level);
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
    if (best.index >= 0 && best.ratio > COPY_BOUND)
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
  for (const auto& c : need) source_of[c.draft] = static_cast<std::ptrdiff_t>(c.source);

  std::vector<std::u32string> result;
  result.reserve(drafts.size());
  for (std::size_t j = 0; j < drafts.size(); ++j) {
    if (source_of[j] >= 0) {
      std::u32string regenerated =
          _rewrite_single_para(sources[static_cast<std::size_t>(source_of[j])].text, level, true);
      if (!regenerated.empty()) {
        result.push_back(std::move(regenerated));
        continue;
      }
    }
    result.push_back(drafts[j].text);
  }
  return detail::join_blocks(result);
}

}  // namespace scriv::article
