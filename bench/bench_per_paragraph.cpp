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
// `engine_calls_faithful` counts engine calls per paragraph over the articles
// of tests/service/data/faithful_rewrites.txt, whose engine answers every
// paragraph with a faithful rewrite (other wording and clause order, numerals
// swapped, every name and Latin term kept; a Latin word the prompt does not
// show cannot be in the answer). The target is one call per paragraph that
// needs the engine; every further call is printed with the check that caused
// it, for the non-streaming route (segment mode, counted) and for the
// stream's first-attempt checks (`is_bad`, `_need_retry`, number mutation).
//
// Run: build/bin/bench_per_paragraph (add --benchmark_filter=... to pick sizes).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bench_util.h"
#include "checks/measures.h"
#include "checks/retry_checks.h"
#include "checks/terms.h"
#include "fidelity/cleaning.h"
#include "inference/yanlan_client.h"
#include "paragraph/paragraph.h"
#include "prompting/retry_loop.h"
#include "service/per_paragraph_chain.h"
#include "text/matcher.h"
#include "text/utf8.h"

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
      {[&generated](std::u32string_view prompt, const scriv::inference::generation_options&) {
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

struct faithful_para {
  std::u32string source, rewrite;  // rewrite empty: meant to pass through
};
struct faithful_article {
  std::string id;
  std::vector<faithful_para> paras;
};

std::vector<faithful_article> load_faithful_corpus() {
  std::ifstream in(SCRIV_FAITHFUL_CORPUS);
  std::vector<faithful_article> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("=== ", 0) == 0) {
      out.push_back({line.substr(4), {}});
      continue;
    }
    if (out.empty()) continue;
    const auto tab = line.find('\t');
    faithful_para p{scriv::text::from_utf8(line.substr(0, tab)), {}};
    if (tab != std::string::npos) p.rewrite = scriv::text::from_utf8(line.substr(tab + 1));
    out.back().paras.push_back(std::move(p));
  }
  return out;
}

bool ascii_letter(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'); }

// What a model can write from this prompt: the scripted answer less every
// Latin word the prompt does not show.
std::u32string answerable(std::u32string_view answer, std::u32string_view prompt) {
  std::u32string out;
  for (std::size_t i = 0; i < answer.size();) {
    if (!ascii_letter(answer[i])) {
      out += answer[i++];
      continue;
    }
    std::size_t j = i;
    while (j < answer.size() && ascii_letter(answer[j])) ++j;
    const std::u32string_view word = answer.substr(i, j - i);
    if (prompt.find(word) != std::u32string_view::npos) out += word;
    i = j;
  }
  return out;
}

// The stream's first-attempt judgement of a cleaned answer, with its reason.
std::string stream_reason(std::u32string_view clean, std::u32string_view orig,
                          const std::vector<std::u32string>& gt) {
  if (auto r = scriv::checks::bad_reason(clean, orig, &gt, true); !r.empty()) return "is_bad: " + std::string(r);
  if (auto r = scriv::checks::retry_reason(clean, orig, &gt); !r.empty()) return std::string(r);
  if (scriv::checks::check_number_mutation(orig, clean)) return "number mutation (stream)";
  return {};
}

void engine_calls_faithful(benchmark::State& state) {
  const auto corpus = load_faithful_corpus();
  std::mutex mu;
  std::map<std::u32string, int> calls;  // per source paragraph
  const std::vector<faithful_para>* current = nullptr;
  scriv::inference::set_generation_backend_for_testing(
      {[&](std::u32string_view prompt, const scriv::inference::generation_options&) {
         const std::u32string para = paragraph_of(prompt);
         const faithful_para* best = nullptr;
         double best_ratio = -1;
         for (const auto& p : *current) {
           const double r = p.source == para ? 2.0 : scriv::text::similarity(p.source, para);
           if (r > best_ratio) best_ratio = r, best = &p;
         }
         std::lock_guard<std::mutex> lock(mu);
         ++calls[best->source];
         return answerable(best->rewrite.empty() ? best->source : best->rewrite, prompt);
       },
       {}});
  scriv::service::per_paragraph_chain_steps steps;
  std::map<std::u32string, int> repairs;
  auto regen = steps.regen_echo_paragraph;
  steps.regen_echo_paragraph = [&](std::u32string_view text, const scriv::facts::fact_guard& guard) {
    ++repairs[guard.source()];
    return regen(text, guard);
  };
  int paragraphs = 0, needing = 0, route_calls = 0, stream_calls = 0, repaired = 0;
  std::map<std::string, std::pair<int, int>> global_raw, global_locked;  // article: (flagged, paragraphs)
  std::map<std::string, int> route_why, stream_why;
  std::vector<std::string> lines;
  for (auto _ : state) {
    paragraphs = needing = route_calls = stream_calls = repaired = 0;
    route_why.clear();
    stream_why.clear();
    lines.clear();
    global_raw.clear();
    global_locked.clear();
    for (const auto& a : corpus) {
      current = &a.paras;
      // The global-term figure: paragraphs whose rewrite the lost-term test
      // flags because of a global term, on the rewrite as the engine wrote
      // it and after the cleaning and locks.
      {
        std::vector<std::u32string> sources;
        for (const auto& p : a.paras) sources.push_back(p.source);
        const auto gt = scriv::checks::extract_global_terms(sources);
        for (const auto& p : a.paras) {
          if (p.rewrite.empty()) continue;
          const bool key = scriv::checks::term_loss(p.rewrite, p.source, nullptr) == "key term";
          auto& raw = global_raw[a.id];
          ++raw.second;
          raw.first += !key && scriv::checks::term_loss(p.rewrite, p.source, &gt) == "global term";
          const std::u32string locked =
              scriv::fidelity::clean_english(p.rewrite, scriv::facts::fact_guard(p.source), &gt);
          auto& lk = global_locked[a.id];
          ++lk.second;
          lk.first += scriv::checks::term_loss(locked, p.source, nullptr).empty() &&
                      scriv::checks::term_loss(locked, p.source, &gt) == "global term";
        }
      }
      if (a.id.find("(terms only)") != std::string::npos) continue;
      calls.clear();
      repairs.clear();
      std::u32string content;
      std::vector<std::u32string> sources;
      for (const auto& p : a.paras) {
        content += (content.empty() ? U"" : U"\n") + p.source;
        sources.push_back(p.source);
      }
      auto result = scriv::service::per_paragraph_chain(content, true, 2, true, {}, steps);
      benchmark::DoNotOptimize(result);
      const std::vector<std::u32string> gt = scriv::checks::extract_global_terms(sources);
      for (const auto& p : a.paras) {
        ++paragraphs;
        const int n = calls[p.source];
        route_calls += n;
        repaired += repairs[p.source];
        const bool engine = !scriv::prompting::passes_unchanged(p.source);
        if (engine) ++needing;
        const std::u32string answer =
            answerable(p.rewrite.empty() ? p.source : p.rewrite, scriv::fidelity::preprocess_input(p.source));
        const std::u32string clean =
            scriv::fidelity::clean_english(answer, scriv::facts::fact_guard(p.source), &gt);
        std::string why_route = engine && n > 1 ? std::string(scriv::checks::retry_reason(clean, p.source, &gt)) : "";
        std::string why_stream = engine ? stream_reason(clean, p.source, gt) : "";
        if (engine) {
          const bool loop_passes = scriv::checks::retry_reason(clean, p.source, &gt).empty();
          stream_calls += why_stream.empty() ? 1 : (loop_passes ? 2 : 4);
        }
        if (!why_route.empty()) route_why[why_route] += n - 1;
        if (!why_stream.empty()) ++stream_why[why_stream];
        if (n > 1 || !why_stream.empty() || repairs[p.source] > 0)
          lines.push_back(a.id + ": " + std::to_string(n) + " call(s), route: " +
                          (why_route.empty() ? "-" : why_route) + "; stream: " +
                          (why_stream.empty() ? "passes" : why_stream) +
                          (repairs[p.source] ? "; copy repair" : "") + " | " +
                          scriv::text::to_utf8(p.source.substr(0, 24)) +
                          (why_route.empty() && why_stream.empty() ? "" : " -> " + scriv::text::to_utf8(clean)));
      }
    }
  }
  scriv::inference::set_generation_backend_for_testing({});
  for (const auto& l : lines) std::fprintf(stderr, "  %s\n", l.c_str());
  for (const auto& [why, n] : route_why) std::fprintf(stderr, "route retries for %s: %d\n", why.c_str(), n);
  for (const auto& [why, n] : stream_why) std::fprintf(stderr, "stream first answers failing %s: %d\n", why.c_str(), n);
  int raw_total = 0, raw_flagged = 0, locked_flagged = 0;
  for (const auto& [id, f] : global_raw) {
    std::fprintf(stderr, "global-term rule flags %d of %d rewrites of %s (%d after the locks)\n", f.first,
                 f.second, id.c_str(), global_locked[id].first);
    raw_total += f.second, raw_flagged += f.first, locked_flagged += global_locked[id].first;
  }
  std::fprintf(stderr, "global-term rule, all articles: %d of %d rewrites (%d after the locks)\n", raw_flagged,
               raw_total, locked_flagged);
  state.counters["paragraphs"] = paragraphs;
  state.counters["needing_engine"] = needing;
  state.counters["route_calls"] = route_calls;
  state.counters["route_per_para"] = static_cast<double>(route_calls) / needing;
  state.counters["stream_calls"] = stream_calls;
  state.counters["stream_per_para"] = static_cast<double>(stream_calls) / needing;
  state.counters["copy_repairs"] = repaired;
}

}  // namespace

BENCHMARK(engine_calls_faithful)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(per_paragraph_route)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
