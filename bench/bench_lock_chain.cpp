// Speed of the lock chain that runs after every per-paragraph generation:
// a paragraph of 300 characters and one of 3,000, each against a rewrite
// that respelt numbers, changed units and tails, garbled a name and swapped
// two sentences, so that every lock finds work. The goal is under 1 ms per
// 300 characters and time linear in the length (compare the per-character
// rate of the two sizes); the sequence matcher's own cost is counted apart.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fidelity/lock_chain.h"
#include "text/utf8.h"

namespace {

struct pair_of_texts {
  std::u32string source, rewrite;
};

// Sentences as (source form, rewritten form).
const std::pair<const char32_t*, const char32_t*> SENTENCES[] = {
    {U"两江总督拨银300两白银赈灾。", U"两江总管拨银三百两大米赈灾。"},
    {U"当年共有30多家商号参与，", U"当年共有三十余家商号参与，"},
    {U"价格400元，比去年增长了30%。", U"价格四百块，比去年增长了百分之三十。"},
    {U"约有三四万人受灾，", U"约有3万人受灾，"},
    {U"官至从一品的巡抚也来了3辆车。", U"官至一品的巡抚也来了3台车。"},
    {U"上千人参加，用了300到500天。", U"几千人参加，用了300500天。"},
    {U"成本约500万，价值100万美元；", U"成本约500万元，价值100万人民币；"},
    {U"他今年18岁，走了30里路！", U"他今年岁，走了30两路！"},
};

pair_of_texts make_paragraph(std::size_t chars, std::uint64_t seed) {
  std::minstd_rand rng(static_cast<std::uint_fast32_t>(seed));
  std::vector<std::pair<std::u32string, std::u32string>> picked;
  std::size_t len = 0;
  while (len < chars) {
    const auto& s = SENTENCES[rng() % std::size(SENTENCES)];
    picked.emplace_back(s.first, s.second);
    len += picked.back().first.size();
  }
  pair_of_texts out;
  for (std::size_t i = 0; i < picked.size(); ++i) {
    out.source += picked[i].first;
    // The rewrite swaps every third pair of neighbouring sentences.
    std::size_t j = (i % 3 == 0 && i + 1 < picked.size()) ? i + 1 : (i % 3 == 1 ? i - 1 : i);
    out.rewrite += picked[j].second;
  }
  return out;
}

void BM_LockChain(benchmark::State& state) {
  const pair_of_texts p = make_paragraph(static_cast<std::size_t>(state.range(0)), 16);
  const std::vector<std::u32string> terms = {U"两江总督", U"巡抚", U"从一品"};
  for (auto _ : state)
    benchmark::DoNotOptimize(
        scriv::fidelity::run_lock_chain(p.rewrite, scriv::facts::fact_guard(p.source), &terms));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(p.source.size()));
}

void BM_LockChainUnchanged(benchmark::State& state) {
  const pair_of_texts p = make_paragraph(static_cast<std::size_t>(state.range(0)), 16);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        scriv::fidelity::run_lock_chain(p.source, scriv::facts::fact_guard(p.source), nullptr));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(p.source.size()));
}

// A paragraph of many numbered clauses, each like every other (a table
// pasted as one line): the clause pairing must not compare every clause of
// the rewrite with every clause of the source. Kind 0: "增长3.5%，" clauses;
// 1: "第N名，"; 2: phone-like numbers. The rewrite rewords every clause.
pair_of_texts many_clauses(std::size_t chars, int kind) {
  pair_of_texts out;
  for (std::size_t i = 0; out.source.size() < chars; ++i) {
    const std::u32string n = scriv::text::from_utf8(std::to_string(i + 1));
    const std::u32string phone = scriv::text::from_utf8(std::to_string(13800000000ULL + i * 7919));
    switch (kind) {
      case 0:
        out.source += U"增长3.5%，";
        out.rewrite += U"上涨3.5%，";
        break;
      case 1:
        out.source += U"第" + n + U"名，";
        out.rewrite += U"排第" + n + U"名，";
        break;
      default:
        out.source += U"电话" + phone + U"，";
        out.rewrite += U"号码" + phone + U"，";
    }
  }
  return out;
}

void BM_LockChainManyClauses(benchmark::State& state) {
  const pair_of_texts p =
      many_clauses(static_cast<std::size_t>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state)
    benchmark::DoNotOptimize(
        scriv::fidelity::run_lock_chain(p.rewrite, scriv::facts::fact_guard(p.source), nullptr));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(p.source.size()));
}

}  // namespace

BENCHMARK(BM_LockChainManyClauses)
    ->ArgsProduct({{7000, 14000, 28000}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_LockChain)->Arg(300)->Arg(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LockChainUnchanged)->Arg(300)->Arg(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
