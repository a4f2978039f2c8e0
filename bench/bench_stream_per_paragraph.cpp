// Eight per-paragraph streams at once against an in-process engine stand-in
// that streams its answer at a fixed pace (two characters every 25 ms, about
// what a local engine writes), with
// the real services behind every step (review skipped: it is a network
// call). Reports per stream the service's own CPU time (the process's CPU
// time: the stand-in only sleeps between its pieces) against the engine time
// it orchestrates, and the delay the service adds between the engine's first
// piece of a paragraph (a whole sentence) and the client's first event of it.
//
// Run: build/bin/bench_stream_per_paragraph
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "inference/yanlan_client.h"
#include "service/stream_per_paragraph.h"
#include "text/json.h"
#include "text/utf8.h"

namespace {

using namespace scriv;
using clock_type = std::chrono::steady_clock;

constexpr int STREAMS = 8;
constexpr auto PIECE_PACE = std::chrono::milliseconds(25);

const std::vector<std::u32string> BASE = {
    U"因此我们进行了第一次试验，记录了12组数据，结果非常稳定，团队都很满意。",
    U"但是第二次试验的条件不同，我们调整了温度，压力也提高了3倍，过程更复杂。",
    U"然而第三次试验显著提高了效率，耗时缩短到45分钟，达到了预期目标。",
    U"通过这些试验，我们可以得出结论，后续将进行更大规模的验证，预计投入8人。",
    U"最后，项目组整理了全部记录，形成了报告，提交给了评审委员会。",
};

// The paragraphs of stream k: each names its stream, so every engine call
// can be traced to its stream and paragraph.
std::u32string paragraph_of(int stream, std::size_t i) {
  return U"这是第" + text::from_utf8(std::to_string(stream + 1)) + U"组的记录。" + BASE[i];
}

// The stand-in's rewrite: clauses of each sentence in reverse order, so the
// checks see a rewrite that keeps every word and number.
std::u32string rewrite_of(const std::u32string& para) {
  std::u32string out, sentence;
  auto flush = [&](char32_t end) {
    std::vector<std::u32string> clauses;
    std::u32string cur;
    for (char32_t c : sentence) {
      if (c == U'，') {
        clauses.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    clauses.push_back(cur);
    std::reverse(clauses.begin(), clauses.end());
    for (std::size_t k = 0; k < clauses.size(); ++k) out += (k ? U"，" : U"") + clauses[k];
    out += end;
    sentence.clear();
  };
  for (char32_t c : para) {
    if (c == U'。') flush(c);
    else sentence += c;
  }
  if (!sentence.empty()) flush(U'。');
  return out;
}

struct timing {
  std::mutex m;
  std::map<std::u32string, clock_type::time_point> first_piece;  // by paragraph
  std::map<std::u32string, clock_type::duration> engine_time;     // by paragraph
};

timing* g_timing = nullptr;

const std::u32string* find_paragraph(std::u32string_view prompt) {
  static const std::vector<std::u32string> all = [] {
    std::vector<std::u32string> v;
    for (int k = 0; k < STREAMS; ++k)
      for (std::size_t i = 0; i < BASE.size(); ++i) v.push_back(paragraph_of(k, i));
    return v;
  }();
  for (const auto& p : all)
    if (prompt.find(p) != std::u32string_view::npos) return &p;
  return nullptr;
}

void install_stand_in() {
  inference::generation_backend b;
  b.generate = [](std::u32string_view prompt, const inference::generation_options&) {
    const std::u32string* p = find_paragraph(prompt);
    if (!p) return std::u32string();
    const std::u32string answer = rewrite_of(*p);
    // A blocking answer takes the engine as long as the streamed one.
    const auto took = PIECE_PACE * ((answer.size() + 1) / 2);
    std::this_thread::sleep_for(took);
    std::lock_guard<std::mutex> lock(g_timing->m);
    g_timing->engine_time[*p] += took;
    return answer;
  };
  b.generate_stream = [](std::u32string_view prompt, const inference::generation_options&,
                         const inference::stream_callback& cb) {
    const std::u32string* p = find_paragraph(prompt);
    if (!p) return std::u32string();
    const std::u32string answer = rewrite_of(*p);
    const auto t0 = clock_type::now();
    // The first piece is the first whole sentence, then two characters a piece.
    const std::size_t first_end = answer.find(U'。') + 1;
    std::vector<std::u32string> pieces = {answer.substr(0, first_end)};
    for (std::size_t at = first_end; at < answer.size(); at += 2)
      pieces.push_back(answer.substr(at, 2));
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      std::this_thread::sleep_for(PIECE_PACE);
      if (k == 0) {
        std::lock_guard<std::mutex> lock(g_timing->m);
        g_timing->first_piece.emplace(*p, clock_type::now());
      }
      if (cb) cb(pieces[k]);
    }
    std::lock_guard<std::mutex> lock(g_timing->m);
    g_timing->engine_time[*p] += clock_type::now() - t0;
    return answer;
  };
  inference::set_generation_backend_for_testing(std::move(b));
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_EightPerParagraphStreams(benchmark::State& state) {
  install_stand_in();
  std::vector<double> delays_ms;
  double cpu_per_stream = 0, engine_per_stream = 0;
  for (auto _ : state) {
    timing t;
    g_timing = &t;
    std::vector<std::map<std::u32string, clock_type::time_point>> first_event(STREAMS);
    const double cpu0 = cpu_seconds();
    std::vector<std::thread> clients;
    for (int k = 0; k < STREAMS; ++k) {
      clients.emplace_back([k, &first_event] {
        service::rewrite_options o;
        for (std::size_t i = 0; i < BASE.size(); ++i) o.content += paragraph_of(k, i) + U"\n";
        o.content.pop_back();
        o.level = 3;
        o.skip_review = true;
        auto gen = service::per_paragraph_stream(o);
        while (auto ev = gen.next()) {
          const auto now = clock_type::now();
          if (ev->rfind("data: {\"index\": ", 0) != 0) continue;
          auto j = text::parse_json(ev->substr(6, ev->size() - 8));
          if (!j) continue;
          const std::u32string para = paragraph_of(k, (*j)["index"].get<std::size_t>());
          first_event[k].emplace(para, now);
        }
      });
    }
    for (auto& c : clients) c.join();
    const double cpu = cpu_seconds() - cpu0;
    double engine = 0;
    for (const auto& [p, d] : t.engine_time) engine += std::chrono::duration<double>(d).count();
    cpu_per_stream = cpu / STREAMS;
    engine_per_stream = engine / STREAMS;
    for (int k = 0; k < STREAMS; ++k) {
      for (const auto& [p, when] : first_event[k]) {
        auto it = t.first_piece.find(p);
        if (it == t.first_piece.end()) continue;  // passed through without the engine
        delays_ms.push_back(std::chrono::duration<double, std::milli>(when - it->second).count());
      }
    }
    g_timing = nullptr;
  }
  inference::set_generation_backend_for_testing({});
  std::sort(delays_ms.begin(), delays_ms.end());
  const double median = delays_ms.empty() ? -1 : delays_ms[delays_ms.size() / 2];
  const double worst = delays_ms.empty() ? -1 : delays_ms.back();
  state.counters["service_cpu_ms_per_stream"] = cpu_per_stream * 1000;
  state.counters["engine_ms_per_stream"] = engine_per_stream * 1000;
  state.counters["service_share_pct"] = engine_per_stream > 0 ? 100 * cpu_per_stream / engine_per_stream : -1;
  state.counters["first_event_delay_median_ms"] = median;
  state.counters["first_event_delay_max_ms"] = worst;
}
BENCHMARK(BM_EightPerParagraphStreams)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
