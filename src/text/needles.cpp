#include "text/needles.h"

#include <cstdint>
#include <deque>
#include <unordered_map>

namespace scriv::text {

namespace {

// The needles' trie with the failure links of Aho and Corasick: a node is a
// prefix of some needle, its failure the longest proper suffix that is one too.
class automaton {
 public:
  explicit automaton(const std::vector<std::u32string>& needles) {
    fail_.push_back(0);
    for (const std::u32string& n : needles) {
      int node = 0;
      for (char32_t c : n) {
        auto [it, fresh] = edges_.try_emplace(key(node, c), static_cast<int>(fail_.size()));
        if (fresh) fail_.push_back(0);
        node = it->second;
      }
      end_of_.push_back(node);
    }
    // Breadth first, so that a node's failure is known before its children's.
    std::vector<std::vector<std::pair<char32_t, int>>> children(fail_.size());
    for (const auto& [k, child] : edges_)
      children[static_cast<std::size_t>(k >> 21)].push_back({static_cast<char32_t>(k & 0x1FFFFF), child});
    std::deque<int> queue;
    for (const auto& [c, child] : children[0]) queue.push_back(child);
    while (!queue.empty()) {
      const int node = queue.front();
      queue.pop_front();
      for (const auto& [c, child] : children[static_cast<std::size_t>(node)]) {
        int f = fail_[static_cast<std::size_t>(node)];
        while (f != 0 && !edge(f, c)) f = fail_[static_cast<std::size_t>(f)];
        const int* e = edge(f, c);
        fail_[static_cast<std::size_t>(child)] = e && *e != child ? *e : 0;
        queue.push_back(child);
      }
    }
  }

  std::vector<bool> scan(const std::vector<std::u32string>& needles, std::u32string_view text) const {
    // A node reached means every suffix of it on the failure chain occurs
    // too; the walk stops at the first node already marked, so each node is
    // marked once.
    std::vector<bool> seen(fail_.size(), false);
    seen[0] = true;
    int node = 0;
    for (char32_t c : text) {
      const int* e = nullptr;
      while (!(e = edge(node, c)) && node != 0) node = fail_[static_cast<std::size_t>(node)];
      node = e ? *e : 0;
      for (int m = node; !seen[static_cast<std::size_t>(m)]; m = fail_[static_cast<std::size_t>(m)])
        seen[static_cast<std::size_t>(m)] = true;
    }
    std::vector<bool> out(needles.size());
    for (std::size_t i = 0; i < needles.size(); ++i) out[i] = seen[static_cast<std::size_t>(end_of_[i])];
    return out;
  }

 private:
  // Code points fit in 21 bits.
  static std::uint64_t key(int node, char32_t c) {
    return (static_cast<std::uint64_t>(node) << 21) | (static_cast<std::uint64_t>(c) & 0x1FFFFF);
  }
  const int* edge(int node, char32_t c) const {
    auto it = edges_.find(key(node, c));
    return it == edges_.end() ? nullptr : &it->second;
  }

  std::unordered_map<std::uint64_t, int> edges_;
  std::vector<int> fail_;
  std::vector<int> end_of_;  // each needle's node
};

}  // namespace

std::vector<bool> occurring(const std::vector<std::u32string>& needles, std::u32string_view text) {
  return automaton(needles).scan(needles, text);
}

}  // namespace scriv::text
