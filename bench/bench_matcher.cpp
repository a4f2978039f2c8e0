// Speed of the similarity ratio on a paragraph pair (300 characters) and on an
// article pair (10,000 characters), the two sizes the rewrite chain compares
// most. After the Google Benchmark table the program times CPython's difflib
// on the very same pairs (when python3 is on PATH) and prints the speed-up and
// whether both gave the same ratio, bit for bit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "text/json.h"
#include "text/matcher.h"
#include "text/utf8.h"

namespace {

using scriv::text::json;

// A small deterministic generator, so every run measures the same texts.
struct lcg {
  std::uint64_t state;
  std::uint32_t next(std::uint32_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>((state >> 33) % bound);
  }
};

const char32_t* const WORDS[] = {
    U"我们", U"研究", U"数据", U"显示", U"公司", U"增长", U"百分之", U"同比", U"市场", U"用户",
    U"产品", U"发展", U"技术", U"提升", U"然而", U"因此", U"此外", U"首先", U"其次", U"最后",
    U"报告", U"指出", U"万元", U"平台", U"服务", U"经济", U"社会", U"教育", U"城市", U"政策",
    U"影响", U"达到", U"超过", U"以及", U"并且", U"不仅", U"而且", U"的", U"了", U"在",
    U"是", U"和", U"与", U"对", U"将", U"2023年", U"第一季度", U"12.5%", U"3800", U"AI"};
const char32_t PUNCT[] = U"，。；、";

// Characters beyond the stock words: mostly frequent ones in rank order,
// drawn with a Zipf-like law, and some rarer ones, so a 10,000-character text
// uses about as many distinct characters as a real article does.
const char32_t COMMON[] = U"的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过子说产种面而方后多定行学法所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两体制机当使点从业本去把性好应开它合还因由其些然前外天政四日那社义事平形相全表间样与关各重新线内数正心反你明看原又么利比或但质气第向道命此变条只没结解问意建月公无系军很情者最立代想已通并提直题党程展五果料象员革位入常文总次品式活设及管特件长求老头基资边流路级少图山统接知较将组见计别她手角期根论运农指几九区强放决西被干做必战先回则任取据处队南给色光门即保治北造百规热领七海口东导器压志世金增争济阶油思术极交受联什认六共权收证改清己美再采转更单风切打白教速花带安场身车例真务具万每目至达走积示议声报斗完类八离华名确才科张信马节话米整空元况今集温传土许步群广石记需段研界拉林律叫且究观越织装影算低持音众书布复容儿须际商非验连断深难近矿千周委素技备半办青省列习响约支般史感劳便团往酸历市克何除消构府称太准精值号率族维划选标写存候毛亲快效斯院查江型眼王按格养易置派层片始却专状育厂京识适属圆包火住调满县局照参红细引听该铁价严";

char32_t ideograph(lcg& rng) {
  if (rng.next(5) == 0) return static_cast<char32_t>(0x4E00 + rng.next(20000));
  const std::uint32_t count = std::size(COMMON) - 1;
  for (;;) {
    const std::uint32_t rank = rng.next(count);
    if (rng.next(rank + 30) < 30) return COMMON[rank];
  }
}

std::u32string article(lcg& rng, std::size_t n, bool paragraphs) {
  std::u32string out;
  while (out.size() < n) {
    const std::uint32_t r = rng.next(100);
    if (r < 45) {
      out += WORDS[rng.next(std::size(WORDS))];
    } else {
      for (std::uint32_t k = 1 + rng.next(3); k > 0; --k) out += ideograph(rng);
    }
    if (r % 8 == 0) out += PUNCT[rng.next(4)];
    if (paragraphs && r == 99) out += U"\n\n";
  }
  out.resize(n);
  return out;
}

// A rewrite: roughly one character in eight deleted, replaced or followed by
// an insertion, like a light paraphrase.
std::u32string rewrite(lcg& rng, const std::u32string& text) {
  std::u32string out;
  for (char32_t c : text) {
    const std::uint32_t r = rng.next(24);
    if (r == 0) continue;
    if (r == 1) {
      out += rng.next(2) ? std::u32string(WORDS[rng.next(std::size(WORDS))]) : std::u32string(1, ideograph(rng));
      continue;
    }
    out += c;
    if (r == 2) out += PUNCT[rng.next(4)];
  }
  return out;
}

struct bench_pair {
  std::string name;
  std::u32string a, b;
};

const std::vector<bench_pair>& pairs() {
  static const std::vector<bench_pair> all = [] {
    lcg rng{42};
    std::vector<bench_pair> v;
    std::u32string p = article(rng, 300, false);
    v.push_back({"paragraph_300", p, rewrite(rng, p)});
    std::u32string art = article(rng, 10000, true);
    v.push_back({"article_10000", art, rewrite(rng, art)});
    return v;
  }();
  return all;
}

void BM_ratio(benchmark::State& state) {
  const bench_pair& p = pairs()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(p.name);
  for (auto _ : state) benchmark::DoNotOptimize(scriv::text::similarity(p.a, p.b));
}
BENCHMARK(BM_ratio)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Best of five rounds of at least 0.1 s each: on a busy machine the minimum
// is the figure least disturbed by other work. The reference side below
// measures the same way.
double seconds_per_ratio(const bench_pair& p) {
  using clock = std::chrono::steady_clock;
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    int calls = 0;
    const auto start = clock::now();
    double elapsed = 0;
    do {
      benchmark::DoNotOptimize(scriv::text::similarity(p.a, p.b));
      ++calls;
      elapsed = std::chrono::duration<double>(clock::now() - start).count();
    } while (elapsed < 0.1);
    best = std::min(best, elapsed / calls);
  }
  return best;
}

const char REFERENCE_SCRIPT[] = R"PY(
import difflib, json, sys, time
pairs = json.load(open(sys.argv[1], encoding="utf-8"))
for name, a, b in pairs:
    r = difflib.SequenceMatcher(None, a, b).ratio()
    best = float("inf")
    for _ in range(5):
        calls, start = 0, time.perf_counter()
        while True:
            difflib.SequenceMatcher(None, a, b).ratio()
            calls += 1
            elapsed = time.perf_counter() - start
            if elapsed >= 0.1 and calls >= 2:
                break
        best = min(best, elapsed / calls)
    print(name, r.hex(), best, flush=True)
)PY";

void compare_with_cpython() {
  namespace fs = std::filesystem;
  char pattern[] = "/tmp/bench_matcher_XXXXXX";
  if (!mkdtemp(pattern)) {
    std::printf("CPython comparison skipped: no temporary directory\n");
    return;
  }
  const fs::path dir = pattern;
  json list = json::array();
  for (const bench_pair& p : pairs()) {
    list.push_back(json::array({p.name, scriv::text::to_utf8(p.a), scriv::text::to_utf8(p.b)}));
  }
  std::ofstream(dir / "pairs.json") << scriv::text::write_json_file(list);
  std::ofstream(dir / "reference.py") << REFERENCE_SCRIPT;

  const std::string command =
      "python3 '" + (dir / "reference.py").string() + "' '" + (dir / "pairs.json").string() + "' 2>/dev/null";
  FILE* out = popen(command.c_str(), "r");
  std::vector<std::string> lines;
  if (out) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, out)) lines.emplace_back(buf);
    pclose(out);
  }
  fs::remove_all(dir);
  if (lines.size() != pairs().size()) {
    std::printf("CPython comparison skipped: python3 did not answer\n");
    return;
  }
  std::printf("\n%-16s %14s %14s %10s %s\n", "pair", "ours (us)", "CPython (us)", "speed-up", "same ratio");
  for (std::size_t k = 0; k < pairs().size(); ++k) {
    const bench_pair& p = pairs()[k];
    char name[64], hex[64];
    double reference_seconds = 0;
    if (std::sscanf(lines[k].c_str(), "%63s %63s %lf", name, hex, &reference_seconds) != 3) continue;
    const double ours = seconds_per_ratio(p);
    const bool same = std::strtod(hex, nullptr) == scriv::text::similarity(p.a, p.b);
    std::printf("%-16s %14.1f %14.1f %9.1fx %s\n", p.name.c_str(), ours * 1e6, reference_seconds * 1e6,
                reference_seconds / ours, same ? "yes" : "NO");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  compare_with_cpython();
  return 0;
}
