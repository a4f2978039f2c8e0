// The whole-article chain's own work on articles of 1,000, 10,000 and
// 100,000 characters. The engine is an in-process stand-in that answers at
// once with a deterministic rewrite (about half of the characters changed,
// one number in twenty dropped), so only our own text work is measured: the
// block repairs, the gate, the write-back and the post-processing. The review
// step is skipped (it is a network call).
//
// Run: build/bin/bench_whole_article (add --benchmark_filter=... to pick sizes).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "bench_util.h"
#include "inference/yanlan_client.h"
#include "service/whole_article_chain.h"

namespace {

using scriv::bench::lcg;
using scriv::bench::user_turn;

// Common characters weighted roughly like running Chinese text: a few very
// frequent ones and a long tail.
const std::u32string FREQUENT =
    U"的一是了不在人有我他这中大来上个们到说和地也子时道出而要于就下得可你年生自会那后能对着事其里"
    U"所去行过家十用发天如然作方成者多日都三小军二无同么经法当起与好看学进种将还分此心前面又定见只"
    U"主没公从";
const std::u32string TAIL =
    U"春夏秋冬山水风雨花草树木江河湖海城市乡村道路桥梁工厂学校医院商店银行公司企业产品服务技术研究"
    U"发展经济社会文化历史政治法律教育科学艺术体育健康环境资源能源交通通信网络信息数据系统管理组织"
    U"计划项目任务目标问题方法结果影响作用意义价值";

std::u32string make_article(std::size_t chars, std::uint64_t seed) {
  lcg rng{seed};
  std::u32string out;
  std::size_t in_para = 0;
  while (out.size() < chars) {
    std::uint32_t r = rng.next() % 100;
    if (r < 3) {
      std::string n = std::to_string(rng.next() % 5000);
      out.append(n.begin(), n.end());
      out += (rng.next() % 2) ? U"人" : U"%";
    } else if (r < 50) {
      out += FREQUENT[rng.next() % FREQUENT.size()];
    } else {
      out += TAIL[rng.next() % TAIL.size()];
    }
    ++in_para;
    if (in_para % 23 == 0) out += (rng.next() % 3) ? U"，" : U"。";
    if (in_para >= 180 + rng.next() % 60) {
      out += U"。\n\n";
      in_para = 0;
    }
  }
  return out;
}

// Changes every other Chinese character and drops every twentieth number.
std::u32string stand_in_rewrite(std::u32string_view prompt) {
  std::u32string text = user_turn(prompt);
  std::u32string out;
  out.reserve(text.size());
  std::size_t numbers = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    bool digit = c >= U'0' && c <= U'9';
    if (digit && (i == 0 || !(text[i - 1] >= U'0' && text[i - 1] <= U'9'))) ++numbers;
    if (digit && numbers % 20 == 0) continue;
    if (c >= 0x4E00 && c <= 0x9FFF && i % 2 == 0) c = TAIL[(c + i) % TAIL.size()];
    out += c;
  }
  return out;
}

void run_chain(benchmark::State& state) {
  const std::u32string article = make_article(static_cast<std::size_t>(state.range(0)), 42);
  scriv::inference::set_generation_backend_for_testing(
      {[](std::u32string_view prompt, const scriv::inference::generation_options&) {
         return stand_in_rewrite(prompt);
       },
       {}});
  for (auto _ : state) {
    std::u32string result = scriv::service::whole_article_chain(article, 3, true, {}).value();
    benchmark::DoNotOptimize(result);
  }
  scriv::inference::set_generation_backend_for_testing({});
  state.counters["chars"] = static_cast<double>(article.size());
}

// The same chain with every step timed, reported as seconds per step.
void chain_by_step(benchmark::State& state) {
  using scriv::service::whole_article_chain_steps;
  const std::u32string article = make_article(static_cast<std::size_t>(state.range(0)), 42);
  scriv::inference::set_generation_backend_for_testing(
      {[](std::u32string_view prompt, const scriv::inference::generation_options&) {
         return stand_in_rewrite(prompt);
       },
       {}});
  std::map<std::string, double> seconds;
  auto timed = [&seconds](const char* name, auto fn) {
    return [&seconds, name, fn](auto&&... args) {
      auto start = std::chrono::steady_clock::now();
      auto result = fn(std::forward<decltype(args)>(args)...);
      seconds[name] +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      return result;
    };
  };
  // A timer around one of the product's own steps judges its edits as the
  // step does: the chain does not judge them once more.
  auto timed_step = [&timed](const char* name, const scriv::service::text_slot& step) {
    return step.judges_itself() ? scriv::service::text_slot::judging_itself(timed(name, step))
                                : scriv::service::text_slot(timed(name, step));
  };
  const whole_article_chain_steps real;
  whole_article_chain_steps steps = real;
  steps.rewrite_full_article = timed("1_full", real.rewrite_full_article);
  steps.fix_paragraph_order = timed("2_order", real.fix_paragraph_order);
  steps.repair_missing_paragraphs = timed("3_missing", real.repair_missing_paragraphs);
  steps.full_quality_ok = timed("4_gate", real.full_quality_ok);
  steps.rewrite_all_paras_force = timed("4_force", real.rewrite_all_paras_force);
  steps.similarity = timed("5_ratio", real.similarity);
  steps.light_postprocess = timed_step("5_light", real.light_postprocess);
  steps.fix_verbatim_paragraphs = timed("7_verbatim", real.fix_verbatim_paragraphs);
  steps.protect_nums = timed_step("8_nums", real.protect_nums);
  steps.reduce_ai_post_process = timed_step("9_post", real.reduce_ai_post_process);
  for (auto _ : state) {
    std::u32string result =
        scriv::service::whole_article_chain(article, 3, true, {}, steps).value();
    benchmark::DoNotOptimize(result);
  }
  scriv::inference::set_generation_backend_for_testing({});
  for (const auto& [name, total] : seconds)
    state.counters[name] = benchmark::Counter(total / static_cast<double>(state.iterations()));
}

}  // namespace

BENCHMARK(run_chain)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(chain_by_step)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

BENCHMARK_MAIN();
