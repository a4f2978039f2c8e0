// Speed of the fact guard alone: building it on a source, the protected spans
// of a whole text, and `keep` on one small edit, on an edit in every tenth
// sentence and on an edit that loses a fact (the undo path, measured through
// `lost` so that no console line is written), at 1,000, 10,000 and 100,000
// characters. `keep` on a small edit should cost microseconds whatever the
// text's length; the others stay linear (compare the per-character rates).
// Last, the lock chain with and without the guard around each lock.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench_util.h"
#include "facts/facts.h"
#include "fidelity/lock_chain.h"
#include "text/chars.h"

namespace {

// Sentences of many kinds: numbers with units, Latin runs, identifiers,
// quotations, marks the source writes.
const char32_t* const SENTENCES[] = {
    U"上半年公司赚了200万元，同比增长12.5%。",
    U"他既会F#，也会C++，还写过Python 3.12的脚本。",
    U"简历请发到hr@abc-tech.com.cn，截止时间是20:00。",
    U"成绩≥90分的同学共有35人，占全班的四成。",
    U"研究表明差异显著（p<0.05），拟合优度R²=0.87。",
    U"他说：“我们明天上午9点半在3号楼集合。”",
    U"邮编310012，电话0571-86021234，尾号0527。",
    U"根据〔2023〕15号文件，补贴标准提高到每人每月1500元。",
    U"修改/etc/nginx/nginx.conf后运行docker --version查看版本。",
    U"这一点十分重要，千万不要大意，大家统一行动。",
    U"一号楼有28户，二号楼有35户，共计63户。",
    U"气温-3℃到5℃，湿度约60%，北风3到4级。",
};

std::u32string make_text(std::size_t chars) {
  scriv::bench::lcg rng{7};
  std::u32string out;
  std::size_t in_paragraph = 0;
  while (out.size() < chars) {
    out += SENTENCES[rng.next() % std::size(SENTENCES)];
    if (++in_paragraph == 6) {
      out += U"\n";
      in_paragraph = 0;
    }
  }
  return out;
}

// The text with one word changed in every `every`-th sentence (1: only the
// middle one); `lose` changes a fact instead.
std::u32string edited(const std::u32string& text, std::size_t every, bool lose) {
  std::u32string out = text;
  std::vector<std::size_t> ends;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (out[i] == U'。') ends.push_back(i);
  auto touch = [&](std::size_t end) {
    // A word put before the sentence, or (lose) a digit of the sentence's
    // last number changed.
    if (lose) {
      for (std::size_t k = end; k-- > 0 && out[k] != U'。';)
        if (out[k] >= U'1' && out[k] <= U'9') {
          out[k] = out[k] == U'9' ? U'1' : out[k] + 1;
          return;
        }
    }
    std::size_t start = end;
    while (start > 0 && out[start - 1] != U'。' && out[start - 1] != U'\n') --start;
    out.insert(start, U"另外");
  };
  if (every <= 1) {
    touch(ends[ends.size() / 2]);
    return out;
  }
  for (std::size_t n = ends.size(); n-- > 0;)
    if (n % every == 0) touch(ends[n]);
  return out;
}

void BM_Construct(benchmark::State& state) {
  const std::u32string text = make_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(scriv::facts::fact_guard(text));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_ProtectedSpans(benchmark::State& state) {
  const std::u32string text = make_text(static_cast<std::size_t>(state.range(0)));
  const scriv::facts::fact_guard guard(text);
  for (auto _ : state) benchmark::DoNotOptimize(guard.protected_spans(text));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void keep_bench(benchmark::State& state, std::size_t every, bool lose) {
  const std::u32string text = make_text(static_cast<std::size_t>(state.range(0)));
  const std::u32string after = edited(text, every, lose);
  const scriv::facts::fact_guard guard(text);
  for (auto _ : state) {
    if (lose) benchmark::DoNotOptimize(guard.lost(text, after));
    else benchmark::DoNotOptimize(guard.keep("bench", text, after));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_KeepOneEdit(benchmark::State& state) { keep_bench(state, 1, false); }
void BM_KeepEditEveryTenthSentence(benchmark::State& state) { keep_bench(state, 10, false); }
void BM_KeepEveryTenthLoses(benchmark::State& state) { keep_bench(state, 10, true); }
void BM_KeepUnchanged(benchmark::State& state) {
  const std::u32string text = make_text(static_cast<std::size_t>(state.range(0)));
  const scriv::facts::fact_guard guard(text);
  for (auto _ : state) benchmark::DoNotOptimize(guard.keep("bench", text, text));
}

// The lock chain with and without the guard around each lock, on a text of
// the sentences above whose rewrite respelt numbers and units, so that the
// locks find work: the guard's own cost in the chain is the difference.
std::u32string respelt(std::u32string text) {
  const std::pair<std::u32string_view, std::u32string_view> rows[] = {
      {U"200万元", U"两百万元"}, {U"35人", U"三十五人"}, {U"1500元", U"一千五百块"},
      {U"28户", U"二十八户"},    {U"60%", U"百分之六十"}, {U"9点半", U"九点半"},
  };
  for (const auto& [from, to] : rows) text = scriv::text::replace_all(text, from, to);
  return text;
}

void lock_chain_bench(benchmark::State& state, bool guarded) {
  const std::u32string source = make_text(static_cast<std::size_t>(state.range(0)));
  const std::u32string rewrite = respelt(source);
  const auto steps = scriv::fidelity::lock_chain_steps(nullptr);
  // The unguarded chain reads its source from a guard read once, outside the loop.
  const scriv::facts::fact_guard source_only(source);
  for (auto _ : state) {
    if (guarded) {
      const scriv::facts::fact_guard guard(source);
      benchmark::DoNotOptimize(scriv::facts::run_steps(guard, rewrite, steps));
    } else {
      std::u32string cur = rewrite;
      for (const auto& step : steps) cur = step.run(cur, source_only);
      benchmark::DoNotOptimize(cur);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(source.size()));
}

void BM_LockChainUnguarded(benchmark::State& state) { lock_chain_bench(state, false); }
void BM_LockChainGuarded(benchmark::State& state) { lock_chain_bench(state, true); }

}  // namespace

BENCHMARK(BM_Construct)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProtectedSpans)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeepOneEdit)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeepEditEveryTenthSentence)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeepEveryTenthLoses)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeepUnchanged)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LockChainUnguarded)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LockChainGuarded)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
