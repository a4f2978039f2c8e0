// Regex substitution and scanning over a 10,000-character Chinese article:
// the shapes the cleaning and checking passes run on every paragraph.
#include <benchmark/benchmark.h>

#include "text/regex.h"

namespace {

using scriv::text::regex;
using scriv::text::regex_match;

// A deterministic article of exactly 10,000 code points: Chinese sentences
// with ASCII and full-width numbers, units, white space and line breaks.
const std::u32string& article() {
  static const std::u32string text = [] {
    const std::u32string pieces[] = {
        U"据统计，2023年全市生产总值达到１２５６.８亿元，同比增长5.2%。",
        U"项目共投入资金３０００万元，惠及居民\u3000约12万人！",
        U"专家指出， 这一趋势将持续到2030年前后？",
        U"\n\n",
        U"第三章 总则：本办法自发布之日起施行，原有规定同时废止。",
        U"AI 技术的发展使得写作方式发生了深刻变化，很多人开始使用工具辅助创作。",
    };
    std::u32string out;
    for (std::size_t i = 0; out.size() < 10000; ++i) out += pieces[(i * 7 + i / 3) % 6];
    out.resize(10000);
    return out;
  }();
  return text;
}

void BM_SubTemplate(benchmark::State& state) {
  static const regex numbers(U"(\\d+(?:\\.\\d+)?)\\s*(万|亿)?(元|人|年|%)");
  const auto& text = article();
  for (auto _ : state) {
    auto out = numbers.sub(U"[\\1\\2\\3]", text);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SubTemplate);

void BM_SubCallable(benchmark::State& state) {
  static const regex spaces(U"[ \\t\\u3000]+|\\s*\\n\\s*");
  const auto& text = article();
  for (auto _ : state) {
    auto out = spaces.sub(
        [](const regex_match& m) {
          return m.group().find(U'\n') == std::u32string::npos ? std::u32string() : std::u32string(U"\n");
        },
        text);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SubCallable);

void BM_SubEmptyMatches(benchmark::State& state) {
  // Zero-width matches at every sentence end exercise the empty-match rule.
  static const regex after_end(U"(?<=[。！？])");
  const auto& text = article();
  for (auto _ : state) {
    auto out = after_end.sub(U"\n", text);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SubEmptyMatches);

void BM_SplitSentences(benchmark::State& state) {
  static const regex after_end(U"(?<=[。！？])");
  const auto& text = article();
  for (auto _ : state) {
    auto pieces = after_end.split(text);
    benchmark::DoNotOptimize(pieces);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SplitSentences);

}  // namespace

BENCHMARK_MAIN();
