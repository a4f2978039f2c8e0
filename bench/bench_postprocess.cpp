// Speed of the post-processing that ends every whole-article rewrite:
// the closing chain, the echo-block stripper and the engine-free light
// rewrite, on articles of 1,000, 10,000 and 100,000 characters. The goal is
// under 5 ms per 10,000 characters and time linear in the length (compare
// the per-character rate across the three sizes); the guarded runs (given
// their source) may cost at most 2 ms more CPU per 1,000 characters than
// the same text without one.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include "postprocess/postprocess.h"

namespace {

// Words of a typical article, stock phrases, numbers and a little markup, so
// that every stage of the chain finds work.
const char32_t* const WORDS[] = {
    U"我们",     U"研究",     U"数据",       U"显示",     U"公司",     U"增长",     U"百分之五十",
    U"同比",     U"市场",     U"用户",       U"产品",     U"发展",     U"技术",     U"提升",
    U"然而",     U"因此",     U"所以",       U"首先，",   U"其次，",   U"最后",     U"众所周知",
    U"也就是说", U"进行分析", U"重要的意义", U"万元",     U"平台",     U"服务",     U"经济",
    U"社会",     U"影响",     U"达到",       U"超过",     U"以及",     U"并且",     U"不仅",
    U"而且",     U"的",       U"了",         U"在",       U"是",       U"和",       U"与",
    U"对",       U"将",       U"2023年",     U"第一季度", U"12.5%",    U"3,800",    U"AI",
    U"1.2.3",    U"但是",     U"非常",       U"旗舰机",   U"\"引号\"", U"**重点**", U" ",
    U"说白了",   U"六十%"};
const char32_t* const MARKS[] = {U"，", U"。", U"；", U"、", U"！", U"？", U"，", U"。"};

std::u32string make_article(std::size_t chars, std::uint64_t seed) {
  // minstd_rand yields the same sequence everywhere, so every run measures the same texts.
  std::minstd_rand rng(static_cast<std::uint_fast32_t>(seed));
  auto pick = [&rng](std::size_t bound) { return static_cast<std::size_t>(rng() % bound); };
  std::u32string s;
  std::size_t para = 0;
  while (s.size() < chars) {
    if (para > 120 + pick(120)) {
      s += U"\n\n";
      para = 0;
    }
    const std::u32string_view w = WORDS[pick(sizeof WORDS / sizeof *WORDS)];
    s += w;
    para += w.size();
    if (pick(5) == 0) {
      s += MARKS[pick(sizeof MARKS / sizeof *MARKS)];
      ++para;
    }
  }
  s.resize(chars);
  return s;
}

// A rewrite that stays close to its source, so the light rewrite runs its
// sentence stages too (ratio above 0.8).
std::u32string near_copy(const std::u32string& source) {
  std::u32string s = source;
  for (std::size_t i = 7; i < s.size(); i += 37) {
    if (s[i] != U'\n') s[i] = U'很';
  }
  return s;
}

void BM_reduce_ai_post_process(benchmark::State& state) {
  const std::u32string article = make_article(static_cast<std::size_t>(state.range(0)), 1);
  for (auto _ : state)
    benchmark::DoNotOptimize(scriv::postprocess::reduce_ai_post_process(article, scriv::facts::no_guard()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The same chain given its source: every stage under the fact guard read
// once from it (the guard's reading of the source counted in). Against the
// run without a source this is the guard's whole cost, with the source's
// evidence tests.
void BM_reduce_ai_post_process_guarded(benchmark::State& state) {
  const std::u32string source = make_article(static_cast<std::size_t>(state.range(0)), 1);
  const std::u32string article = near_copy(source);
  for (auto _ : state)
    benchmark::DoNotOptimize(scriv::postprocess::reduce_ai_post_process(article, scriv::facts::fact_guard(source)));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_reduce_ai_post_process_near_copy(benchmark::State& state) {
  const std::u32string article = near_copy(make_article(static_cast<std::size_t>(state.range(0)), 1));
  for (auto _ : state)
    benchmark::DoNotOptimize(scriv::postprocess::reduce_ai_post_process(article, scriv::facts::no_guard()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_strip_echo_blocks(benchmark::State& state) {
  const std::u32string article = make_article(static_cast<std::size_t>(state.range(0)), 2);
  for (auto _ : state) benchmark::DoNotOptimize(scriv::postprocess::strip_echo_blocks(article, scriv::facts::no_guard()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The light rewrite's work without the guard: its stages run one after the
// other as the transform runs them (phrase stage, the two ratios, the split
// and the merge line by line), with no guard judging them.
std::u32string per_line(const std::u32string& text, std::u32string (*stage)(std::u32string_view)) {
  std::u32string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find(U'\n', start);
    if (nl == std::u32string::npos) nl = text.size();
    out += stage(std::u32string_view(text).substr(start, nl - start));
    if (nl < text.size()) out += U'\n';
    start = nl + 1;
  }
  return out;
}

void BM_light_postprocess_unguarded(benchmark::State& state) {
  namespace pp = scriv::postprocess;
  const std::u32string source = make_article(static_cast<std::size_t>(state.range(0)), 3);
  const std::u32string text = near_copy(source);
  for (auto _ : state) {
    std::u32string work = pp::_light_postprocess(text, scriv::facts::no_guard());
    if (pp::_sim(work, source) > 0.8) work = per_line(work, pp::_split_long_sentence);
    if (pp::_sim(work, source) > 0.8) work = per_line(work, pp::_merge_short_sentences);
    benchmark::DoNotOptimize(work);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_light_postprocess(benchmark::State& state) {
  const std::u32string source = make_article(static_cast<std::size_t>(state.range(0)), 3);
  const std::u32string text = near_copy(source);
  for (auto _ : state)
    benchmark::DoNotOptimize(scriv::postprocess::_light_postprocess(text, scriv::facts::fact_guard(source)));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_reduce_ai_post_process)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_reduce_ai_post_process_near_copy)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_reduce_ai_post_process_guarded)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_light_postprocess_unguarded)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_strip_echo_blocks)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_light_postprocess)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
