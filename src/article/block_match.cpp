#include "article/block_match.h"

#include "paragraph/paragraph.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "article/whole_article.h"
#include "text/blocks.h"
#include "text/chars.h"
#include "text/matcher.h"
#include "text/sentences.h"
#include "text/vocab.h"

namespace scriv::article {

struct block_ratio_memo::impl {
  std::unordered_map<std::u32string, std::uint32_t> ids;
  std::unordered_map<std::uint64_t, double> ratios;  // (first id, second id)
};

namespace {
thread_local block_ratio_memo::impl* active_memo = nullptr;
// Two blocks whose ratio is above this nearly repeat each other.
constexpr double NEAR_COPY = 0.85;
constexpr std::uint32_t NO_ID = UINT32_MAX;
}  // namespace

block_ratio_memo::block_ratio_memo() : impl_(std::make_unique<impl>()), previous_(active_memo) {
  active_memo = impl_.get();
}
block_ratio_memo::~block_ratio_memo() { active_memo = previous_; }

}  // namespace scriv::article

namespace scriv::article::detail {

std::vector<std::u32string> draft_sentences(std::u32string_view draft) {
  return text::nonblank_pieces(draft, text::SENTENCE_MARKS);
}

namespace {

// A line that stands on its own: a heading, or one that ends without a
// sentence end (a list item, a title).
bool own_line(std::u32string_view line) {
  const std::u32string t = text::strip(line);
  return !t.empty() && (paragraph::_is_heading(t) ||
                        text::DRAFT_LINE_ENDS.find(t.back()) == std::u32string_view::npos);
}

}  // namespace

std::vector<std::u32string> group_in_proportion(const std::vector<std::u32string>& units,
                                                const std::vector<std::u32string>& paras,
                                                std::size_t length, bool lines) {
  std::size_t total = 0;
  for (const auto& p : paras) total += p.size();
  // Bound k is where paragraph k should end.
  std::vector<std::size_t> bounds;
  std::size_t running = 0;
  for (std::size_t k = 0; k + 1 < paras.size(); ++k) {
    running += paras[k].size();
    bounds.push_back(static_cast<std::size_t>(static_cast<double>(running) /
                                              static_cast<double>(total) *
                                              static_cast<double>(length)));
  }
  std::vector<std::u32string> out;
  std::u32string chunk;
  std::size_t taken = 0, k = 0;
  const std::u32string* previous = nullptr;
  for (const auto& u : units) {
    if (lines && !chunk.empty() && previous && (own_line(*previous) || own_line(u))) chunk += U'\n';
    previous = &u;
    chunk += u;
    taken += u.size();
    // One cut per unit at most, even when it passes two bounds.
    if (k < bounds.size() && taken >= bounds[k]) {
      out.push_back(text::strip(chunk));
      chunk.clear();
      previous = nullptr;
      ++k;
    }
  }
  std::u32string last = text::strip(chunk);
  if (!last.empty()) out.push_back(std::move(last));
  return out;
}

std::vector<std::u32string> blocks_of(std::u32string_view text) {
  std::vector<std::u32string> blocks;
  std::size_t start = 0;
  while (true) {
    std::size_t cut = text.find(U"\n\n", start);
    std::u32string block = text::strip(text.substr(
        start, cut == std::u32string_view::npos ? std::u32string_view::npos : cut - start));
    if (!block.empty()) blocks.push_back(std::move(block));
    if (cut == std::u32string_view::npos) break;
    start = cut + 2;
  }
  return blocks;
}

std::u32string join_blocks(const std::vector<std::u32string>& blocks) {
  return text::join(blocks, U"\n\n");
}

std::vector<prepared_block> prepare(const std::vector<std::u32string>& blocks) {
  std::vector<prepared_block> out;
  out.reserve(blocks.size());
  for (const auto& b : blocks) {
    std::uint32_t id = NO_ID;
    if (active_memo) {
      auto [it, fresh] =
          active_memo->ids.try_emplace(b, static_cast<std::uint32_t>(active_memo->ids.size()));
      id = it->second;
    }
    prepared_block p{b, std::vector<char32_t>(b.begin(), b.end()), id};
    std::sort(p.sorted_chars.begin(), p.sorted_chars.end());
    out.push_back(std::move(p));
  }
  return out;
}

namespace {

// The ratio two texts could reach if every shared character were matched:
// never below their real ratio, written the same way so that equal counts
// give the identical double.
double ratio_bound(const prepared_block& a, const prepared_block& b) {
  std::size_t total = a.text.size() + b.text.size();
  if (total == 0) return 1.0;
  std::size_t shared = 0;
  auto i = a.sorted_chars.begin(), j = b.sorted_chars.begin();
  while (i != a.sorted_chars.end() && j != b.sorted_chars.end()) {
    if (*i < *j) {
      ++i;
    } else if (*j < *i) {
      ++j;
    } else {
      ++shared, ++i, ++j;
    }
  }
  return 2.0 * static_cast<double>(shared) / static_cast<double>(total);
}

// The ratio of (first, second), remembered in the active memo.
double block_ratio(const prepared_block& first, const prepared_block& second) {
  if (!active_memo || first.memo_id == NO_ID || second.memo_id == NO_ID)
    return text::similarity(first.text, second.text);
  std::uint64_t key = (static_cast<std::uint64_t>(first.memo_id) << 32) | second.memo_id;
  auto it = active_memo->ratios.find(key);
  if (it != active_memo->ratios.end()) return it->second;
  double r = text::similarity(first.text, second.text);
  active_memo->ratios.emplace(key, r);
  return r;
}

}  // namespace

std::vector<std::size_t> near_copies(const std::vector<prepared_block>& blocks, std::size_t of) {
  std::vector<std::size_t> out;
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    if (k == of) {
      out.push_back(k);
      continue;
    }
    if (ratio_bound(blocks[of], blocks[k]) <= NEAR_COPY) continue;
    if (block_ratio(blocks[of], blocks[k]) > NEAR_COPY) out.push_back(k);
  }
  return out;
}

best_match find_best(const prepared_block& query, const std::vector<prepared_block>& candidates,
                     bool query_is_source, double start_ratio, std::size_t place) {
  std::vector<double> bound(candidates.size());
  for (std::size_t j = 0; j < candidates.size(); ++j) bound[j] = ratio_bound(query, candidates[j]);
  // Most promising first, so that a good match found early rules out the rest.
  std::vector<std::size_t> order(candidates.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return bound[x] > bound[y]; });

  const auto distance = [place](std::size_t j) { return j > place ? j - place : place - j; };
  const auto nearer = [&](std::size_t j, std::ptrdiff_t k) {
    const std::size_t dj = distance(j), dk = distance(static_cast<std::size_t>(k));
    return dj < dk || (dj == dk && static_cast<std::ptrdiff_t>(j) < k);
  };
  const auto ratio_with = [&](std::size_t j) {
    return query_is_source ? block_ratio(query, candidates[j]) : block_ratio(candidates[j], query);
  };
  best_match best{-1, start_ratio};
  auto consider = [&](std::size_t j) {
    double r = ratio_with(j);
    bool wins = best.index < 0     ? r > start_ratio
                : r != best.ratio ? r > best.ratio
                                  : nearer(j, best.index);
    if (wins) best = {static_cast<std::ptrdiff_t>(j), r};
  };
  if (place < candidates.size()) consider(place);
  for (std::size_t j : order) {
    if (j == place) continue;
    if (best.index < 0) {
      if (bound[j] <= start_ratio) break;
    } else {
      if (bound[j] < best.ratio) break;
      // With this bound it can only tie.
      if (bound[j] == best.ratio && !nearer(j, best.index)) continue;
    }
    consider(j);
  }
  if (best.index < 0 || best.ratio <= 0.0) return best;
  // Candidates that nearly repeat each other (a paragraph the article holds
  // twice, or near-repeats that differ by a word) match a rewrite of any of
  // them almost equally; which of them a rewrite belongs to is told by its
  // place, not by a hair's difference in ratio.
  for (std::size_t k : near_copies(candidates, static_cast<std::size_t>(best.index))) {
    if (!nearer(k, best.index)) continue;
    const double r = ratio_with(k);
    if (r > start_ratio) best = {static_cast<std::ptrdiff_t>(k), r};
  }
  return best;
}

}  // namespace scriv::article::detail
