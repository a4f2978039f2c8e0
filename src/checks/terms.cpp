// Key terms and global terms.
#include "checks/terms.h"

#include <unordered_map>
#include <unordered_set>

#include "text/chars.h"

namespace scriv::checks {
namespace {

// 3 first: the longer windows are the likelier names; the order does not
// change the set.
constexpr std::array<std::size_t, 3> WINDOW_LENGTHS = {3, 4, 2};

using window_counts = std::unordered_map<std::u32string_view, int>;

bool term_char(char32_t c) { return text::is_cjk(c) && STOP_CHARS.find(c) == std::u32string_view::npos; }

// Counts every window of length n made only of term characters. A run of
// term characters of length r holds r - n + 1 windows, so one scan per run
// suffices.
window_counts count_windows(std::u32string_view t, std::size_t n) {
  window_counts counts;
  std::size_t run = 0;  // term characters ending at i
  for (std::size_t i = 0; i < t.size(); ++i) {
    run = term_char(t[i]) ? run + 1 : 0;
    if (run >= n) ++counts[t.substr(i + 1 - n, n)];
  }
  return counts;
}

// Every window of length n of `t`, whatever it holds: a counted window of
// another text occurs in `t` exactly when it is one of these.
std::unordered_set<std::u32string_view> all_windows(std::u32string_view t, std::size_t n) {
  std::unordered_set<std::u32string_view> out;
  for (std::size_t i = 0; i + n <= t.size(); ++i) out.insert(t.substr(i, n));
  return out;
}

// Collects terms once each, in the order they were found.
struct term_set {
  std::unordered_set<std::u32string> seen;
  std::vector<std::u32string> list;
  void add(std::u32string_view t) {
    auto [it, fresh] = seen.emplace(t);
    if (fresh) list.push_back(*it);
  }
};

// How a window stands across the article: in how many paragraphs, and
// whether every occurrence has the same term character right before it, or
// the same right after it. Such a window is a piece of one longer recurring
// phrase (门预计春 always stands in 部门预计春运), not a word of its own.
struct window_spread {
  std::size_t paragraphs = 0, last = 0;
  char32_t left = 0, right = 0;  // 0: no term character there
  bool seen = false, same_left = true, same_right = true;
  void add(std::size_t para, char32_t l, char32_t r) {
    if (!seen || para != last) ++paragraphs;
    last = para;
    if (!seen) {
      seen = true, left = l, right = r;
      return;
    }
    same_left = same_left && l == left;
    same_right = same_right && r == right;
  }
  bool fenced() const { return (same_left && left != 0) || (same_right && right != 0); }
};

}  // namespace

std::vector<std::u32string> extract_key_terms(std::u32string_view orig,
                                              std::u32string_view generated, int min_count) {
  term_set terms;
  for (std::size_t n : WINDOW_LENGTHS) {
    const window_counts counts = count_windows(orig, n);
    if (counts.empty()) continue;
    const auto present = all_windows(generated, n);
    for (const auto& [window, count] : counts)
      if (count >= min_count && !present.contains(window)) terms.add(window);
  }
  return std::move(terms.list);
}

std::vector<std::u32string> extract_global_terms(const std::vector<std::u32string>& paras) {
  term_set terms;
  for (std::size_t n : WINDOW_LENGTHS) {
    std::unordered_map<std::u32string_view, window_spread> spread;
    for (std::size_t i = 0; i < paras.size(); ++i) {
      const std::u32string_view p = paras[i];
      std::size_t run = 0;
      for (std::size_t e = 0; e < p.size(); ++e) {
        run = term_char(p[e]) ? run + 1 : 0;
        if (run < n) continue;
        const std::size_t at = e + 1 - n;
        const char32_t l = at > 0 && term_char(p[at - 1]) ? p[at - 1] : 0;
        const char32_t r = e + 1 < p.size() && term_char(p[e + 1]) ? p[e + 1] : 0;
        spread[p.substr(at, n)].add(i, l, r);
      }
    }
    for (const auto& [window, w] : spread)
      if (w.paragraphs >= 2 && !w.fenced()) terms.add(window);
  }
  std::u32string full;
  for (const auto& p : paras) full += p;
  const std::u32string_view f = full;
  for (std::u32string_view k : CORE_KEYWORDS) {
    for (std::size_t p = f.find(k); p != std::u32string_view::npos; p = f.find(k, p + 1)) {
      const std::size_t end = p + k.size();
      for (std::size_t s = p >= 2 ? p - 2 : 0; s <= p; ++s) {
        const std::size_t len = end - s;
        if (len >= 2 && len <= 4) terms.add(f.substr(s, len));
      }
    }
  }
  return std::move(terms.list);
}

std::u32string_view keyword_of_span(std::u32string_view term) {
  for (std::u32string_view k : CORE_KEYWORDS)
    if (term.size() >= k.size() && term.substr(term.size() - k.size()) == k) return k;
  return {};
}

}  // namespace scriv::checks
