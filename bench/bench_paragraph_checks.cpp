// Speed of the text work that every per-paragraph engine answer goes
// through before it is accepted: the cleaning (with the lock chain behind
// it), the retry test and the first-attempt check, on paragraphs of 300 and
// 3,000 characters with an article's global terms. The goal is under 1 ms
// per 300 characters and time linear in the length (compare the
// per-character rate of the two sizes).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "checks/retry_checks.h"
#include "checks/terms.h"
#include "facts/steps.h"
#include "fidelity/cleaning.h"

namespace {

// Words of a typical paragraph with numbers, units, Latin terms, traditional
// forms and a little markup, so that every cleaning step finds work.
const char32_t* const WORDS[] = {
    U"我们",   U"研究",   U"数据",     U"显示",    U"公司",   U"增长",   U"百分之五十", U"同比",
    U"市场",   U"用户",   U"产品",     U"发展",    U"技术",   U"提升",   U"然而",       U"因此",
    U"养廉银", U"总督",   U"俸禄",     U"银两",    U"万元",   U"平台",   U"服务",       U"经济",
    U"的",     U"了",     U"在",       U"是",      U"和",     U"2023年", U"第一季度",   U"12.5%",
    U"3.5万",  U"10:30",  U"AI",       U"GPT",     U"5G",     U"10km",   U"軟體",       U"網路",
    U"“引号”", U"（注）", U"<think>想</think>", U" ", U"１２３", U"三到五", U"七八个"};
const char32_t* const MARKS[] = {U"，", U"。", U"；", U"、", U"！", U"？", U"，", U"。"};

std::u32string make_paragraph(std::size_t chars, std::uint64_t seed) {
  // minstd_rand yields the same sequence everywhere, so every run measures the same texts.
  std::minstd_rand rng(static_cast<std::uint_fast32_t>(seed));
  auto pick = [&rng](std::size_t bound) { return static_cast<std::size_t>(rng() % bound); };
  std::u32string s;
  while (s.size() < chars) {
    s += WORDS[pick(std::size(WORDS))];
    if (pick(4) == 0) s += MARKS[pick(std::size(MARKS))];
  }
  s.resize(chars - 1);
  return s + U"。";
}

struct fixture {
  std::u32string orig, raw, cleaned;
  std::vector<std::u32string> global_terms;
  explicit fixture(std::size_t chars)
      : orig(make_paragraph(chars, 7)), raw(make_paragraph(chars, 11)) {
    global_terms = scriv::checks::extract_global_terms({orig, make_paragraph(chars, 13)});
    cleaned = scriv::fidelity::clean_english(raw, scriv::facts::fact_guard(orig), &global_terms);
  }
};

void set_rate(benchmark::State& state, std::size_t chars) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(chars));
}

void BM_CleanEnglish(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const fixture f(n);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        scriv::fidelity::clean_english(f.raw, scriv::facts::fact_guard(f.orig), &f.global_terms));
  set_rate(state, n);
}

void BM_NeedRetry(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const fixture f(n);
  for (auto _ : state) benchmark::DoNotOptimize(scriv::checks::_need_retry(f.cleaned, f.orig, &f.global_terms));
  set_rate(state, n);
}

void BM_IsBad(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const fixture f(n);
  for (auto _ : state)
    benchmark::DoNotOptimize(scriv::checks::is_bad(f.cleaned, f.orig, &f.global_terms, true));
  set_rate(state, n);
}

// What one accepted answer costs: cleaning, then both checks.
void BM_AllThree(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const fixture f(n);
  for (auto _ : state) {
    const std::u32string cleaned =
        scriv::fidelity::clean_english(f.raw, scriv::facts::fact_guard(f.orig), &f.global_terms);
    benchmark::DoNotOptimize(scriv::checks::is_bad(cleaned, f.orig, &f.global_terms, true));
    benchmark::DoNotOptimize(scriv::checks::_need_retry(cleaned, f.orig, &f.global_terms));
  }
  set_rate(state, n);
}


// The cleaning half alone, without a source (no lock chain).
void BM_CleanNoSource(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const fixture f(n);
  for (auto _ : state)
    benchmark::DoNotOptimize(scriv::fidelity::clean_english(f.raw, scriv::facts::no_guard()));
  set_rate(state, n);
}
}  // namespace

BENCHMARK(BM_CleanEnglish)->Arg(300)->Arg(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NeedRetry)->Arg(300)->Arg(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IsBad)->Arg(300)->Arg(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AllThree)->Arg(300)->Arg(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CleanNoSource)->Arg(300)->Arg(3000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
