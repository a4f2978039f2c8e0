// The per-paragraph route's own work (segment generation with its checks,
// cleaning and locks, the copy repair, the post-processing) on articles of
// 1,000, 10,000 and 100,000 characters. The engine is an in-process stand-in
// that answers at once with a faithful rewrite (the comma clauses of every
// sentence in reverse order), so only our own work is measured. The review
// step is skipped (it is a network call).
//
// Counters: `engine_s` is what a real engine would need for the same answers
// at 10 tokens per second (one token per generated character, a generous
// count for Chinese), `share` our own time as a fraction of it, and
// `us_per_para` our own time per paragraph (flat when the work is linear).
//
// Run: build/bin/bench_per_paragraph (add --benchmark_filter=... to pick sizes).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bench_util.h"
#include "inference/yanlan_client.h"
#include "paragraph/paragraph.h"
#include "service/per_paragraph_chain.h"

namespace {

using scriv::bench::lcg;
using scriv::bench::user_turn;

const std::u32string WORDS[] = {
    U"工厂", U"车间", U"工人", U"订单", U"城市", U"公园", U"绿地", U"市民", U"学校", U"老师",
    U"学生", U"医院", U"医生", U"道路", U"桥梁", U"项目", U"计划", U"资金", U"技术", U"产品",
    U"市场", U"价格", U"销量", U"成本", U"利润", U"政策", U"企业", U"数据", U"研究", U"方法",
};
const std::u32string VERBS[] = {U"扩建了", U"增加了", U"完成了", U"提升了", U"调整了",
                                 U"启动了", U"建成了", U"引进了", U"改造了", U"公布了"};

// Paragraphs of two to four sentences, each of three short clauses, one in
// three with a number, separated by single line breaks.
std::u32string make_article(std::size_t chars, std::uint64_t seed) {
  lcg rng{seed};
  std::u32string out;
  while (out.size() < chars) {
    if (!out.empty()) out += U"\n";
    const int sentences = 2 + static_cast<int>(rng.next() % 3);
    for (int s = 0; s < sentences; ++s) {
      for (int c = 0; c < 3; ++c) {
        out += WORDS[rng.next() % 30];
        out += VERBS[rng.next() % 10];
        if (rng.next() % 3 == 0) {
          std::string n = std::to_string(rng.next() % 900 + 10);
          out.append(n.begin(), n.end());
          out += U"个";
        }
        out += WORDS[rng.next() % 30];
        out += c < 2 ? U"，" : U"。";
      }
    }
  }
  return out;
}

// The paragraph is the last line of the user turn (after the rule and
// number-lock lines).
std::u32string paragraph_of(std::u32string_view prompt) {
  std::u32string user = user_turn(prompt);
  auto nl = user.rfind(U'\n');
  return nl == std::u32string::npos ? user : user.substr(nl + 1);
}

std::u32string reorder(std::u32string_view para) {
  std::u32string out;
  std::size_t start = 0;
  while (start < para.size()) {
    std::size_t end = para.find(U'。', start);
    if (end == std::u32string_view::npos) end = para.size();
    std::vector<std::u32string_view> clauses;
    std::u32string_view body = para.substr(start, end - start);
    for (std::size_t c = 0;;) {
      std::size_t comma = body.find(U'，', c);
      clauses.push_back(body.substr(c, comma == std::u32string_view::npos ? body.npos : comma - c));
      if (comma == std::u32string_view::npos) break;
      c = comma + 1;
    }
    for (std::size_t i = clauses.size(); i-- > 0;) {
      out += clauses[i];
      if (i > 0) out += U"，";
    }
    if (end < para.size()) out += U"。";
    start = end + 1;
  }
  return out;
}

void per_paragraph_route(benchmark::State& state) {
  const std::u32string article = make_article(static_cast<std::size_t>(state.range(0)), 42);
  const std::size_t paragraphs = scriv::paragraph::split_paragraphs(article).size();
  std::atomic<std::uint64_t> generated{0};
  scriv::inference::set_generation_backend_for_testing(
      {[&generated](std::u32string_view prompt, int, bool, double) {
         std::u32string answer = reorder(paragraph_of(prompt));
         generated += answer.size();
         return answer;
       },
       {}});
  std::uint64_t runs = 0;
  double own = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto result = scriv::service::per_paragraph_chain(article, true, 3, true, {});
    own += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(result);
    ++runs;
  }
  scriv::inference::set_generation_backend_for_testing({});
  const double own_s = own / static_cast<double>(runs);
  const double engine_s = static_cast<double>(generated.load()) / static_cast<double>(runs) / 10.0;
  state.counters["chars"] = static_cast<double>(article.size());
  state.counters["paragraphs"] = static_cast<double>(paragraphs);
  state.counters["engine_s"] = engine_s;
  state.counters["own_s"] = own_s;
  state.counters["share"] = own_s / engine_s;
  state.counters["us_per_para"] = own_s * 1e6 / static_cast<double>(paragraphs);
}

}  // namespace

BENCHMARK(per_paragraph_route)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
